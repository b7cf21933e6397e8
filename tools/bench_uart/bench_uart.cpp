// Characters per second through the virtual 16550A at the driver's rates, against the line's
// limit (baud / 10 for 8N1), with an interrupt-driven driver of the real one's shape on COM1
// and the fault wire's far end feeding and draining the line. Prints; asserts nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/board/machine.h"
#include "platform/host/boot.h"
#include "platform/host/devices/uart_model.h"
#include "platform/host/wires/wire_fault.h"
#include "platform/host/wiring.h"
#include "platform/pc.h"

namespace {

using namespace vpc::uart;
constexpr uint16_t BASE = 0x3F8;

// Driver state: written by the handler, read by the main program.
std::atomic<uint64_t> handler_runs{0};
std::atomic<uint64_t> rx_total{0};
std::atomic<uint64_t> tx_sent{0};
std::atomic<uint64_t> tx_wanted{0};
int burst = 16;  // characters per THR-empty interrupt: 16 with the FIFO, 1 on an 8250

void isr() {
  handler_runs.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    uint8_t iir = pc_inp(BASE + IIR);
    if (iir & IIR_NONE) break;
    switch (iir & 0x07) {
      case IIR_THRI:
        for (int i = 0; i < burst && tx_sent < tx_wanted; i++) {
          pc_outp(BASE + THR, uint8_t(tx_sent.load()));
          tx_sent++;
        }
        break;
      case IIR_RDA:
        do {
          pc_inp(BASE + RBR);
          rx_total++;
        } while (pc_inp(BASE + LSR) & LSR_DR);
        break;
      case IIR_RLS: pc_inp(BASE + LSR); break;
      default: pc_inp(BASE + MSR); break;
    }
  }
  pc_outp(0x20, 0x20);
}

struct result {
  double rx_cps = 0, tx_cps = 0, irq_per_s = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One run: n characters in, n out, at once; the far end feeds from its own thread.
result run(unsigned divisor, uint64_t n, bool pacing, vpc::uart_chip chip) {
  vpc::machine_settings s;
  for (auto& c : s.com) {
    c.wire = "none";
    c.chip = chip;
  }
  s.com[0].fault = "seed=1";
  s.pacing = pacing;
  std::string error;
  if (!vpc::vpc_boot_with(s, error)) {
    std::fprintf(stderr, "bench_uart: %s\n", error.c_str());
    std::exit(1);
  }
  vpc::fault_wire* far = vpc::com_fault_wire(1);
  burst = chip == vpc::uart_chip::uart8250 ? 1 : 16;
  handler_runs = rx_total = tx_sent = 0;
  tx_wanted = n;
  pc_outp(BASE + LCR, LCR_DLAB);
  pc_outp(BASE + DLL, uint8_t(divisor));
  pc_outp(BASE + DLM, 0);
  pc_outp(BASE + LCR, 0x03);
  pc_outp(BASE + FCR, 0x41);
  pc_inp(BASE + RBR);
  pc_inp(BASE + IIR);
  pc_setvect(0x0C, pc_handler_address(isr));
  pc_outp(0x21, uint8_t(pc_inp(0x21) & ~0x10));
  pc_outp(BASE + MCR, 0x0B);

  std::vector<uint8_t> incoming(n);
  for (uint64_t i = 0; i < n; i++) incoming[i] = uint8_t(i * 13);
  size_t drained = 0;
  auto start = std::chrono::steady_clock::now();
  double tx_done = 0, rx_done = 0;
  std::thread feeder([&] { far->far_send(incoming); });  // blocks while the line is full
  pc_outp(BASE + IER, 0x07);  // the THR-empty interrupt starts the transmitter
  while (tx_done == 0 || rx_done == 0) {
    drained += far->take_sent().size();
    if (tx_done == 0 && drained >= n) tx_done = seconds_since(start);
    if (rx_done == 0 && rx_total >= n) rx_done = seconds_since(start);
    if (seconds_since(start) > 60) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  double elapsed = seconds_since(start);
  feeder.join();
  result r;
  r.rx_cps = rx_done > 0 ? double(n) / rx_done : 0;
  r.tx_cps = tx_done > 0 ? double(n) / tx_done : 0;
  r.irq_per_s = double(handler_runs) / elapsed;
  uint64_t overruns = vpc::vpc_uart(1)->counters().overruns;
  if (overruns) std::printf("    (%llu overruns)\n", static_cast<unsigned long long>(overruns));
  vpc::vpc_shutdown();
  return r;
}

}  // namespace

void table(vpc::uart_chip chip, const char* title) {
  std::printf("%s, full duplex, 8N1 (limit = baud / 10)\n\n", title);
  std::printf("%8s %10s %12s %8s %12s %8s %12s\n", "baud", "limit c/s", "received c/s", "ratio",
              "sent c/s", "ratio", "interrupts/s");
  const unsigned rates[] = {9600, 19200, 38400, 57600, 115200};
  for (unsigned baud : rates) {
    unsigned divisor = 115200 / baud;
    double limit = baud / 10.0;
    uint64_t n = uint64_t(limit * 0.75);  // three quarters of a second each way
    result r = run(divisor, n, true, chip);
    std::printf("%8u %10.0f %12.0f %8.3f %12.0f %8.3f %12.0f\n", baud, limit, r.rx_cps,
                r.rx_cps / limit, r.tx_cps, r.tx_cps / limit, r.irq_per_s);
  }
  std::printf("\n");
}

int main() {
  table(vpc::uart_chip::uart16550a, "Virtual 16550A, FIFO trigger 4");
  table(vpc::uart_chip::uart8250, "Virtual 8250, one character per interrupt");
  result fast = run(1, 200000, false, vpc::uart_chip::uart16550a);
  std::printf("Pacing off (soak mode), 16550A, 200000 characters each way:\n");
  std::printf("  received %.0f c/s, sent %.0f c/s (%.1fx the 115200 line), %.0f interrupts/s\n",
              fast.rx_cps, fast.tx_cps, fast.rx_cps / 11520.0, fast.irq_per_s);
  return 0;
}
