#include "bench_driver.h"

#include "bench.h"
#include "platform/host/board/cpu.h"

namespace bench {

std::atomic<int> interrupts{0};
std::atomic<int> sources_seen{0};
uint8_t iir_log[LOG];
uint64_t received_at_irq[LOG];
std::atomic<int> rx_count{0};
uint8_t rx_bytes[RX_SIZE];
uint8_t lsr_log[LOG];
std::atomic<int> lsr_count{0};
std::atomic<int> tx_bursts{0};
int tx_burst_sizes[LOG];
uint8_t tx_bytes[TX_SIZE];
std::atomic<int> tx_head{0}, tx_total{0};
std::atomic<bool> echo_mode{false};

void reset_driver() {
  interrupts = 0;
  sources_seen = 0;
  rx_count = 0;
  lsr_count = 0;
  tx_bursts = 0;
  tx_head = 0;
  tx_total = 0;
  echo_mode = false;
}

void driver_isr() {
  interrupts++;
  for (int guard = 0; guard < 64; guard++) {
    uint8_t iir = pc_inp(COM1 + IIR);
    if (iir & IIR_NONE) break;
    int n = sources_seen.load();
    if (n < LOG) {
      iir_log[n] = iir;
      received_at_irq[n] = vpc::vpc_uart(1)->counters().received;
      sources_seen = n + 1;
    }
    switch (iir & 0x07) {
      case IIR_THRI: {
        int burst = 0;
        while (burst < 16 && tx_head < tx_total) {
          pc_outp(COM1 + THR, tx_bytes[tx_head % TX_SIZE]);
          tx_head++;
          burst++;
        }
        int b = tx_bursts.load();
        if (b < LOG) tx_burst_sizes[b] = burst;
        tx_bursts = b + 1;
        break;
      }
      case IIR_RDA:  // also the time-out (0x0C)
        do {
          int i = rx_count.load();
          uint8_t b = pc_inp(COM1 + RBR);
          rx_bytes[i % RX_SIZE] = b;
          rx_count = i + 1;
          if (echo_mode) tx_bytes[tx_total++ % TX_SIZE] = b;
        } while (pc_inp(COM1 + LSR) & LSR_DR);
        // Holding register empty, as in driver_send: the last echo may still be shifting
        // out, and once the transmit interrupt has found nothing to send no other comes.
        if (echo_mode && (pc_inp(COM1 + LSR) & LSR_THRE) && tx_head < tx_total) {
          pc_outp(COM1 + THR, tx_bytes[tx_head % TX_SIZE]);
          tx_head++;
        }
        break;
      case IIR_RLS: {
        int i = lsr_count.load();
        if (i < LOG) lsr_log[i] = pc_inp(COM1 + LSR);
        lsr_count = i + 1;
        break;
      }
      default: pc_inp(COM1 + MSR); break;
    }
  }
  pc_outp(0x20, 0x20);
}

void hook_driver(unsigned divisor, uint8_t fcr, uint8_t ier, uint8_t mcr) {
  reset_driver();
  pc_outp(COM1 + LCR, LCR_DLAB);
  pc_outp(COM1 + DLL, uint8_t(divisor & 0xFF));
  pc_outp(COM1 + DLM, uint8_t(divisor >> 8));
  pc_outp(COM1 + LCR, 0x03);
  pc_outp(COM1 + FCR, fcr);
  pc_inp(COM1 + RBR);
  pc_inp(COM1 + IIR);
  pc_setvect(0x0C, pc_handler_address(driver_isr));
  pc_outp(0x21, uint8_t(pc_inp(0x21) & ~0x10));
  pc_outp(COM1 + MCR, mcr);
  pc_outp(COM1 + IER, ier);
}

void driver_send(const std::vector<uint8_t>& bytes) {
  // The queue is the handler's too: extend it with interrupts off, as the real driver's
  // producer does, then start an idle transmitter.
  pc_disable();
  int total = tx_total.load();
  for (uint8_t b : bytes) tx_bytes[total++ % TX_SIZE] = b;
  tx_total = total;
  // Holding register empty, not transmitter empty: after the last transmit interrupt found
  // nothing to send, the final character may still be shifting out (a far end that takes
  // each run as it starts has it already), and no interrupt would come for these bytes.
  bool idle = (pc_inp(COM1 + LSR) & LSR_THRE) && tx_head < tx_total;
  if (idle) {
    pc_outp(COM1 + THR, tx_bytes[tx_head % TX_SIZE]);
    tx_head++;
  }
  pc_enable();
}

std::vector<uint8_t> rx() {
  int n = rx_count.load();
  std::vector<uint8_t> out;
  for (int i = 0; i < n; i++) out.push_back(rx_bytes[i % RX_SIZE]);
  return out;
}

std::vector<uint8_t> rx_after_probes(uint8_t probe) {
  std::vector<uint8_t> got = rx();
  size_t probes = 0;
  while (probes < got.size() && got[probes] == probe) ++probes;
  return std::vector<uint8_t>(got.begin() + long(probes), got.end());
}

}  // namespace bench
