// The UART interrupt handlers: bytes between the line and the two queues, nothing else.
// Resident: they run while the game does.
//
// Both run with interrupts off from entry to return, so their queue steps need no more care
// than the order the main program relies on (port/queue_ops.h): put or take the byte, and
// only then publish or consume it.
#include "platform/pc.h"
#include "port/queue.h"
#include "port/queue_ops.h"
#include "port/uart.h"

// Written by the handlers only (the last line status reported); -1 until the first report.
std::atomic<int16_t> line_status PC_RESIDENT_DATA{-1};

namespace {

// Written and read by the receive handler only: set while bytes are being refused by a full
// inque, so that one overflow counts once however many bytes it costs.
bool inque_overflowing PC_RESIDENT_DATA = false;

constexpr int16_t TX_FIFO_DEPTH = 16;
// Each pass serves one source and the handler leaves when the UART shows none. A working UART
// needs a handful of passes; the bounds only stop a device that never clears its interrupt or
// its data-ready bit from holding the machine with interrupts off.
constexpr int16_t MAX_PASSES = 1024;
constexpr int16_t MAX_DRAIN = 4 * TX_FIFO_DEPTH;

[[gnu::always_inline]] inline void put_received(uint8_t byte) {
  inque_receive(byte, inque_overflowing);
}

[[gnu::always_inline]] inline void transmit_step(uint16_t base, int16_t burst) {
  numTxInterrupts.fetch_add(1, std::memory_order_relaxed);
  // An empty queue lets the transmitter go idle; write_buffer starts it again.
  for (int16_t sent = 0; sent < burst && queue_held(outque) != 0; ++sent) send_next(base);
}

// An 8250 gives one byte an interrupt and its line status is not read on that path; a 16550
// is drained while data-ready says more wait, up to the bound. The byte's store and the error
// count stand once in the handler's code for both types, as every byte passes through them,
// and the one count-down is both the 8250's stop and the 16550's bound.
[[gnu::always_inline]] inline void receive_step(uint16_t base, uint16_t lsr, bool with_fifo) {
  numRxInterrupts.fetch_add(1, std::memory_order_relaxed);
  // The interrupt itself says a byte is there; after that data-ready decides. Each of these
  // readings clears the error bits it shows, so they are counted here or never (the last
  // byte of a drain cut at the bound has its status read by the next pass's look).
  for (int16_t left = with_fifo ? MAX_DRAIN : int16_t(1);;) {
    put_received(pc_inp(uint16_t(base + UART_RBR)));
    if (--left == 0) return;
    uint8_t status = pc_inp(lsr);
    count_line_errors(status);
    if (!(status & LSR_DR)) return;
  }
}

[[gnu::always_inline]] inline void line_status_step(uint16_t lsr) {
  uint8_t status = pc_inp(lsr);
  line_status.store(int16_t(status), std::memory_order_relaxed);
  count_line_errors(status);
}

// On the lowest line of a controller (IRQ 7, IRQ 15) the vector also comes with no request
// behind it: the 8259's answer to one withdrawn before the CPU took it, with nothing put in
// service. A non-specific EOI then would end whatever is in service instead (under the order
// InitPort sets, the timer's and the keyboard's interrupts rank below IRQ 7), so the in-service
// bit tells the two apart. The read register is left as the BIOS leaves it, on IRR.
[[gnu::always_inline]] inline bool spurious_interrupt(bool second) {
  if ((irqintnum & 7) != PIC_SPURIOUS_LINE) return false;
  uint16_t command = second ? PIC2_COMMAND : PIC_COMMAND;
  pc_outp(command, PIC_READ_ISR);
  uint8_t in_service = pc_inp(command);
  pc_outp(command, PIC_READ_IRR);
  return (in_service & (1u << PIC_SPURIOUS_LINE)) == 0;
}

// One body for both UART types, so that it is held once: the type is looked at once for each
// source served, never for each byte, and the paths a byte takes are the ones each type had.
[[gnu::noinline]] PC_RESIDENT void serve_uart(bool with_fifo) {
  bool second = irqintnum >= PIC2_VECTOR_BASE;
  if (spurious_interrupt(second)) {
    // A spurious IRQ 15 still came through the master's cascade, which is in service there.
    if (second) pc_outp(PIC_COMMAND, PIC_EOI);
    return;
  }
  uint16_t base = uint16_t(uart);
  uint16_t lsr = uint16_t(base + UART_LSR);
  uint16_t iir = uint16_t(base + UART_IIR);
  for (int16_t pass = 0; pass < MAX_PASSES; ++pass) {
    uint8_t source = pc_inp(iir) & IIR_MASK;
    if (source == IIR_THRE) {
      transmit_step(base, with_fifo ? TX_FIFO_DEPTH : 1);
    } else if (source == IIR_RDA) {
      receive_step(base, lsr, with_fifo);
    } else if (source == IIR_RLS) {
      line_status_step(lsr);
    } else {
      break;  // nothing pending, or modem status, which is never enabled
    }
  }
  // A line of the second controller is in service on both: the second is told first, so
  // that by the time the master lets the cascade through again, nothing of ours is left in
  // service behind it.
  if (second) pc_outp(PIC2_COMMAND, PIC_EOI);
  pc_outp(PIC_COMMAND, PIC_EOI);
}

}  // namespace

PC_RESIDENT void isr_8250() { serve_uart(false); }

PC_RESIDENT void isr_16550() { serve_uart(true); }
