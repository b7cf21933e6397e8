// Finding, programming and releasing the UART, and its interrupt handlers.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pc.h"
#include "port/line_counters.h"
#include "port/line_settings.h"

// Register offsets from the base port.
constexpr uint16_t UART_RBR = 0;  // receive buffer (read)
constexpr uint16_t UART_THR = 0;  // transmit holding (write)
constexpr uint16_t UART_DLL = 0;  // divisor latch low (LCR_DLAB set)
constexpr uint16_t UART_IER = 1;
constexpr uint16_t UART_DLM = 1;  // divisor latch high (LCR_DLAB set)
constexpr uint16_t UART_IIR = 2;  // interrupt identification (read)
constexpr uint16_t UART_FCR = 2;  // FIFO control (write)
constexpr uint16_t UART_LCR = 3;
constexpr uint16_t UART_MCR = 4;
constexpr uint16_t UART_LSR = 5;
constexpr uint16_t UART_MSR = 6;
constexpr uint16_t UART_SCR = 7;

constexpr uint8_t IER_RDA = 0x01, IER_THRE = 0x02, IER_RLS = 0x04, IER_MS = 0x08;
constexpr uint8_t IIR_NONE = 0x01, IIR_MASK = 0x07, IIR_MS = 0x00, IIR_THRE = 0x02, IIR_RDA = 0x04,
                  IIR_RLS = 0x06, IIR_FIFO_MASK = 0xF8, IIR_FIFO_ON = 0xC0;
constexpr uint8_t FCR_ENABLE = 0x01, FCR_TRIGGER_4 = 0x40;
constexpr uint8_t LCR_8N1 = 0x03, LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10;
constexpr uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                  LSR_THRE = 0x20, LSR_TEMT = 0x40;
constexpr uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;

// Every reading of the line status register clears the error bits it shows, so whoever reads
// it (the handlers' line-status step and FIFO drain, write_buffer) counts them, once each.
// Called with interrupts off; each counter is one atomic increment.
[[gnu::always_inline]] inline void count_line_errors(uint8_t status) {
  if (!(status & LSR_ERRORS)) return;
  if (status & LSR_OE) numOverrunError.fetch_add(1, std::memory_order_relaxed);
  if (status & LSR_PE) numParityError.fetch_add(1, std::memory_order_relaxed);
  if (status & LSR_FE) numFramingError.fetch_add(1, std::memory_order_relaxed);
  if (status & LSR_BI) numBreak.fetch_add(1, std::memory_order_relaxed);
}

// Master 8259, and the second one an AT cascades on the master's line 2 (IRQs 8..15).
constexpr uint16_t PIC_COMMAND = 0x20, PIC_MASK = 0x21;
constexpr uint16_t PIC2_COMMAND = 0xA0, PIC2_MASK = 0xA1;
constexpr uint8_t PIC_EOI = 0x20, PIC_PRIORITY_IRQ3 = 0xC2, PIC_PRIORITY_CASCADE = 0xC1;
constexpr uint8_t PIC_READ_IRR = 0x0A, PIC_READ_ISR = 0x0B;  // OCW3: what the command port reads
constexpr int PIC_CASCADE_IRQ = 2;
constexpr int PIC_SPURIOUS_LINE = 7;  // each controller's answer to a request withdrawn too late
constexpr int16_t PIC2_VECTOR_BASE = 0x70;  // IRQ 8's vector; 9..15 follow

extern const uint16_t isa_uart_ports[4];
extern const int16_t isa_uart_irqs[4];
extern const uint16_t mca_uart_ports[4];
extern const int16_t mca_uart_irqs[4];

extern int16_t uart_type;   // 1 = 16550 with FIFOs, 0 = 8250 class
extern int16_t irqintnum;   // irq + 8 for 0..7, 0x70 + irq - 8 for 8..15 (2 is taken as 9)
extern far_ptr oldirqvect;  // the IRQ vector before InitPort
// How ShutdownPort gives the interrupt masks back, from what InitPort found: each mask port
// it changed (0: none), with the bits to set and to clear there. Worked out by InitPort so
// that the resident ShutdownPort stays one small loop. Main program only.
struct mask_restore {
  uint8_t port;  // 0x21 or 0xA1: both fit a byte
  uint8_t set, clear;
};
extern mask_restore maskrestore[2];
// The registers KIVO puts back: as InitPort found them (given back by ShutdownPort) and as it
// set them (put back after each game). Main program only.
struct port_state {
  uint8_t lcr, ier, mcr;
  uint16_t divisor;
};
extern port_state portfound;
extern port_state portset;
extern pc_regs regs;
extern pc_sregs sregs;
extern std::atomic<int16_t> line_status;  // written by the handlers only; -1 at start

void GetUart();
void InitPort();
void ShutdownPort();    // touches nothing when InitPort has not run
void set_dtr(bool on);  // raises or drops DTR, the other modem control lines as they are
// After each game: the UART's registers and the mask bits its interrupt needs, each put back
// if the game changed it, with one line on the screen for each; then the transmitter is
// started for what the game queued.
void check_port_after_game();

// The line status register, read as the transmit start looks at it. Every reading clears the
// error bits it shows, so they are counted here or never.
[[gnu::always_inline]] inline uint8_t read_line_status() {
  uint8_t status = pc_inp(uint16_t(uint16_t(uart) + UART_LSR));
  count_line_errors(status);
  return status;
}

void isr_8250();
void isr_16550();
