// A transmitter that went idle is started again by the next write, also when that write comes
// while the last byte is still leaving the shift register.
//
// That moment is the narrow one: the transmit interrupt for the last byte has come and found
// the queue empty, so no further interrupt is on its way, yet the UART does not read fully
// empty. Bytes queued then must still go out without waiting for some later write.
//
// Runs on one virtual PC (VPC_COM1 may be "none": the line timing is modelled all the same).
// Usage: restart_check BAUD ROUNDS. Exits 0 when every round's bytes left the queue.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "link/framing.h"
#include "modem/settings.h"
#include "platform/host/board/cpu.h"
#include "platform/host/board/hw.h"
#include "platform/host/boot.h"
#include "platform/pc.h"
#include "port/queue.h"
#include "port/uart.h"

namespace {

using vpc::now_ns;

uint64_t ns_of(double seconds) { return uint64_t(seconds * 1e9); }

uint8_t line_status_now() { return pc_inp(uint16_t(uart + UART_LSR)); }

// Waits until outque is empty and the holding register is free while the shift register is
// still busy. False if that moment was missed (the byte finished first).
//
// The moment begins with the transmit interrupt that finds outque empty, so the wait halts
// until an interrupt and looks then. Once outque is empty the UART may still hold bytes (a
// 16550's FIFO), and the interrupt that opens the moment is still to come. The look is a port
// access, which raises the activity count itself, so the count is read again after it; an
// interrupt slipping in between is caught by cutting the halt to a quarter of a character.
bool wait_for_last_byte_shifting(double timeout_s, uint64_t char_ns) {
  const uint64_t give_up = now_ns() + ns_of(timeout_s);
  for (;;) {
    uint64_t since = vpc::cpu_activity();
    uint64_t wake = give_up;
    if (outque.count.load() == 0) {
      uint8_t lsr = line_status_now();
      if ((lsr & LSR_THRE) && !(lsr & LSR_TEMT)) return true;
      if (lsr & LSR_TEMT) return false;
      since = vpc::cpu_activity();
      wake = std::min(wake, now_ns() + char_ns / 4);
    }
    if (now_ns() >= give_up) return false;
    vpc::cpu_halt(since, -1, wake);
  }
}

// outque empties by transmit interrupts: the wait halts until each.
bool drained_within(double timeout_s) {
  const uint64_t give_up = now_ns() + ns_of(timeout_s);
  for (;;) {
    uint64_t since = vpc::cpu_activity();
    if (outque.count.load() == 0) return true;
    if (now_ns() >= give_up) return false;
    vpc::cpu_halt(since, -1, give_up);
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t rate = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 9600;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  vpc::vpc_boot();
  baud = rate;
  comport = 1;
  irq = 4;
  uart = int16_t(0x3F8);
  InitPort();

  // A whole character time at this rate, and then some, for the queue to start moving.
  const double char_s = 10.0 / double(rate);
  const uint64_t char_ns = ns_of(char_s);
  int hit = 0, stuck = 0;
  for (int i = 0; i < rounds; ++i) {
    uint8_t first[3] = {'A', 'T', 'Z'};
    write_buffer(first, 3);
    if (!wait_for_last_byte_shifting(1.0, char_ns)) continue;
    ++hit;
    uint8_t next[2] = {'\r', 'X'};
    write_buffer(next, 2);
    if (!drained_within(200 * char_s + 0.05)) ++stuck;
    if (!drained_within(1.0)) break;  // nothing more to learn from a stuck queue
  }
  std::printf("RESULT rate=%lu uart_type=%d rounds=%d hit=%d stuck=%d\n", (unsigned long)rate,
              int(uart_type), rounds, hit, stuck);
  std::fflush(stdout);
  ShutdownPort();
  pc_exit(hit > 0 && stuck == 0 ? 0 : 1);
}
