// RXPROBE.EXE: does the emulated 16550 deliver bytes below its receive trigger level?
//
// With the trigger at 4 bytes, a burst of 1, 2 or 3 bytes followed by silence raises a
// receive interrupt only through the chip's character time-out (about four character times
// after the last byte). This program sets COM1 to 115200 8N1 with FIFOs on and the trigger at
// 4, enables the receive interrupt at the UART but keeps IRQ 4 masked at the 8259, and polls:
// for each burst the peer sends it notes when data-ready first shows in the line status, then
// how long until the identification register reports an interrupt (and which), drains the
// FIFO and answers one byte so that the peer sends the next burst. Times come from the PIT's
// channel 2 (1.193182 MHz), in emulated time.
//   RXPROBE.EXE BURSTS        (tools/dos/rx_timeout.py runs it and checks the lines)
#include "platform/dos/dos.h"
#include "platform/pc.h"
#include "port/uart.h"

namespace {

constexpr uint16_t COM1 = 0x3F8;
constexpr int COM1_IRQ = 4;
constexpr uint8_t FCR_CLEAR_FIFOS = 0x06;
constexpr uint16_t PIT_CH2 = 0x42, PIT_MODE = 0x43, SPEAKER_GATE = 0x61;
constexpr uint32_t PIT_HZ = 1193182;
constexpr uint32_t WAIT_FOR_BURST = 5 * PIT_HZ;  // the peer sends within this
constexpr uint32_t WAIT_FOR_IRQ = PIT_HZ / 5;    // a time-out of 200 ms counts as none

uint16_t pit_last = 0;

uint16_t pit_read() {
  pc_outp(PIT_MODE, 0x80);  // latch channel 2
  uint8_t low = pc_inp(PIT_CH2);
  uint8_t high = pc_inp(PIT_CH2);
  return static_cast<uint16_t>(high << 8 | low);
}

// PIT ticks since the last call; polled far more often than the counter's 55 ms wrap.
uint32_t pit_elapsed() {
  uint16_t now = pit_read();
  uint16_t ticks = static_cast<uint16_t>(pit_last - now);  // the counter runs down
  pit_last = now;
  return ticks;
}

unsigned long microseconds(uint32_t ticks) {
  return static_cast<unsigned long>(ticks / 1193u * 1000u + ticks % 1193u * 1000u / 1193u);
}

uint8_t reg(uint16_t offset) { return pc_inp(static_cast<uint16_t>(COM1 + offset)); }
void set(uint16_t offset, uint8_t value) { pc_outp(static_cast<uint16_t>(COM1 + offset), value); }

}  // namespace

extern "C" [[noreturn]] void dos_entry() {
  dos_init();
  int bursts = dos_argc() > 1 ? dos_argv()[1][0] - '0' : 3;
  if (bursts < 1 || bursts > 9) bursts = 3;

  uint8_t gate = pc_inp(SPEAKER_GATE);
  pc_outp(SPEAKER_GATE, static_cast<uint8_t>((gate & ~0x02) | 0x01));  // counter on, speaker off
  pc_outp(PIT_MODE, 0xB4);  // channel 2, both bytes, mode 2 (rate generator), binary
  pc_outp(PIT_CH2, 0);
  pc_outp(PIT_CH2, 0);  // 65536: the longest period
  uint8_t mask = pc_inp(PIC_MASK);
  pc_outp(PIC_MASK, static_cast<uint8_t>(mask | 1u << COM1_IRQ));

  set(UART_LCR, LCR_DLAB);
  set(UART_DLL, 1);
  set(UART_DLM, 0);
  set(UART_LCR, LCR_8N1);
  set(UART_FCR, static_cast<uint8_t>(FCR_ENABLE | FCR_TRIGGER_4 | FCR_CLEAR_FIFOS));
  set(UART_IER, IER_RDA);
  set(UART_MCR, static_cast<uint8_t>(MCR_DTR | MCR_RTS | MCR_OUT2));
  (void)reg(UART_LSR);
  (void)reg(UART_RBR);
  pc_printf("rxprobe: iir 0x%x with the trigger at 4\n", reg(UART_IIR));

  pit_last = pit_read();
  set(UART_THR, 'R');  // ready: the peer starts
  for (int burst = 1; burst <= bursts; ++burst) {
    uint32_t waited = 0;
    while (!(reg(UART_LSR) & LSR_DR) && waited < WAIT_FOR_BURST) waited += pit_elapsed();
    if (!(reg(UART_LSR) & LSR_DR)) {
      pc_printf("rxprobe: burst %d: nothing came\n", burst);
      break;
    }
    (void)pit_elapsed();
    uint32_t until_irq = 0;
    uint8_t iir = reg(UART_IIR);
    while ((iir & 0x01) && until_irq < WAIT_FOR_IRQ) {
      until_irq += pit_elapsed();
      iir = reg(UART_IIR);
    }
    int bytes = 0;
    while ((reg(UART_LSR) & LSR_DR) && bytes < 64) {
      (void)reg(UART_RBR);
      ++bytes;
    }
    if (iir & 0x01)
      pc_printf("rxprobe: burst %d: %d bytes, no interrupt within %lu us\n", burst, bytes,
                microseconds(until_irq));
    else
      pc_printf("rxprobe: burst %d: %d bytes, iir 0x%x after %lu us\n", burst, bytes, iir,
                microseconds(until_irq));
    set(UART_THR, 'A');
  }

  set(UART_IER, 0);
  set(UART_MCR, 0);
  set(UART_FCR, 0);
  pc_outp(PIC_MASK, mask);
  pc_outp(SPEAKER_GATE, gate);
  pc_printf("rxprobe: done\n");
  pc_exit(0);
}
