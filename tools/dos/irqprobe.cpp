// IRQPROBE.EXE: on which interrupt line does the emulator's COM1 really interrupt?
//
// The serial port's line is an emulator setting; whether a line of the second 8259 (8..15)
// is delivered there, through the cascade on the master's line 2 and vector 0x70 + line - 8,
// is what this shows. COM1 is programmed with its transmit interrupt; each time the interrupt
// is enabled the UART requests it at once (the transmitter is empty). Counting handlers sit on
// the vector of the line asked for and on IRQ 4's (COM1's usual line), both lines unmasked, the
// cascade too; the handlers end each interrupt as KIVO does (the second controller, then the
// master). Every mask and vector is put back before the program ends.
//   IRQPROBE.EXE LINE         (tools/dos/irq_probe.py runs it and checks the lines)
#include "platform/dos/dos.h"
#include "platform/pc.h"
#include "port/uart.h"

namespace {

constexpr uint16_t COM1 = 0x3F8;
constexpr int USUAL_LINE = 4;
constexpr int ROUNDS = 3;
constexpr uint32_t WAIT_TICKS = 3;  // BIOS ticks (55 ms each) for a round's interrupt

int line = 10;
// Written by the handlers, read by the main program after each round.
volatile int asked_count = 0, usual_count = 0;
volatile uint8_t last_iir = 0;

int vector_of(int irq) { return irq < 8 ? irq + 8 : PIC2_VECTOR_BASE + irq - 8; }

void end_interrupt(int irq) {
  if (irq >= 8) pc_outp(PIC2_COMMAND, PIC_EOI);
  pc_outp(PIC_COMMAND, PIC_EOI);
}

void asked_isr() {
  asked_count = asked_count + 1;
  last_iir = pc_inp(COM1 + UART_IIR);  // reading it clears the transmit report
  end_interrupt(line);
}

void usual_isr() {
  usual_count = usual_count + 1;
  last_iir = pc_inp(COM1 + UART_IIR);
  end_interrupt(USUAL_LINE);
}

uint32_t ticks() {
  return uint32_t(pc_peekb(far_ptr{0x6C, 0x40})) | uint32_t(pc_peekb(far_ptr{0x6D, 0x40})) << 8;
}

void wait_ticks(uint32_t n) {
  uint32_t start = ticks();
  while (((ticks() - start) & 0xFFFF) < n) {
  }
}

int parse_line(const char* text) {
  int value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

}  // namespace

extern "C" [[noreturn]] void dos_entry() {
  dos_init();
  if (dos_argc() > 1) line = parse_line(dos_argv()[1]);
  if (line < 3 || line > 15 || line == USUAL_LINE) {
    pc_printf("irqprobe: line %d not probed (3 to 15, not 4)\n", line);
    pc_exit(2);
  }
  int asked_vector = vector_of(line), usual_vector = vector_of(USUAL_LINE);
  uint8_t master = pc_inp(PIC_MASK), second = pc_inp(PIC2_MASK);
  far_ptr old_asked = pc_getvect(asked_vector), old_usual = pc_getvect(usual_vector);
  pc_printf("irqprobe: masks found 0x%x 0x%x\n", master, second);

  pc_disable();
  pc_setvect(asked_vector, pc_handler_address(asked_isr));
  pc_setvect(usual_vector, pc_handler_address(usual_isr));
  pc_enable();

  pc_outp(COM1 + UART_LCR, LCR_DLAB);
  pc_outp(COM1 + UART_DLL, 12);
  pc_outp(COM1 + UART_DLM, 0);
  pc_outp(COM1 + UART_LCR, LCR_8N1);
  pc_outp(COM1 + UART_FCR, 0);
  pc_outp(COM1 + UART_IER, 0);
  pc_outp(COM1 + UART_MCR, uint8_t(MCR_DTR | MCR_RTS | MCR_OUT2));
  (void)pc_inp(COM1 + UART_RBR);
  (void)pc_inp(COM1 + UART_LSR);
  (void)pc_inp(COM1 + UART_IIR);

  uint8_t open_master = uint8_t(master & ~(1u << USUAL_LINE));
  if (line >= 8) {
    open_master = uint8_t(open_master & ~(1u << PIC_CASCADE_IRQ));
    pc_outp(PIC2_MASK, uint8_t(second & ~(1u << (line - 8))));
  } else {
    open_master = uint8_t(open_master & ~(1u << line));
  }
  pc_outp(PIC_MASK, open_master);

  for (int round = 1; round <= ROUNDS; ++round) {
    pc_outp(COM1 + UART_IER, IER_THRE);
    wait_ticks(WAIT_TICKS);
    pc_outp(COM1 + UART_IER, 0);
    pc_printf("irqprobe: round %d: line %d (vector 0x%x) %d, line %d (vector 0x%x) %d\n", round,
              line, asked_vector, int(asked_count), USUAL_LINE, usual_vector, int(usual_count));
  }

  pc_outp(COM1 + UART_MCR, 0);
  pc_outp(PIC_MASK, master);
  pc_outp(PIC2_MASK, second);
  pc_disable();
  pc_setvect(asked_vector, old_asked);
  pc_setvect(usual_vector, old_usual);
  pc_enable();
  pc_printf("irqprobe: line %d took %d interrupts, line %d took %d; masks back 0x%x 0x%x\n", line,
            int(asked_count), USUAL_LINE, int(usual_count), pc_inp(PIC_MASK), pc_inp(PIC2_MASK));
  pc_exit(0);
}
