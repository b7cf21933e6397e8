// Finding, programming and releasing the UART.
#include "port/uart.h"

#include "platform/pc.h"
#include "port/exit.h"
#include "port/queue.h"

// Default base ports and IRQs by COM port number - 1, for the two bus kinds.
const uint16_t isa_uart_ports[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const int16_t isa_uart_irqs[4] = {4, 3, 4, 3};
const uint16_t mca_uart_ports[4] = {0x3F8, 0x2F8, 0x3220, 0x3228};
const int16_t mca_uart_irqs[4] = {4, 3, 3, 3};

// Main program only (InitPort). Resident: it tells the UART's state, which lasts while the game
// runs, and a reader after a game must not find it cleared with the transient part.
int16_t uart_type PC_RESIDENT_DATA = 0;
int16_t irqintnum PC_RESIDENT_DATA = 0;
far_ptr oldirqvect PC_RESIDENT_DATA = {0, 0};
mask_restore maskrestore[2] PC_RESIDENT_DATA = {};
// Main program only: the port as InitPort found it (for ShutdownPort, so resident) and as it
// left it (for the look after each game, which must not find them cleared with the rest).
port_state portfound PC_RESIDENT_DATA = {};
port_state portset PC_RESIDENT_DATA = {};
pc_regs regs;
pc_sregs sregs;

namespace {

// Lines 0 and 1 are the timer and the keyboard, on no bus slot; 2 to 15 reach a card. On an
// AT (every machine KIVO runs on: it needs a 386) the bus pin once called IRQ 2 is wired to
// line 9 of the second controller, while the master's line 2 carries the cascade: so a card
// set to IRQ 2 answers on line 9, and KIVO takes IRQ=2 as 9.
constexpr int16_t IRQ_FIRST = 2, IRQ_LAST = 15;
constexpr int16_t IRQ_BUS_2 = 9;
constexpr uint32_t UART_CLOCK = 1843200;
constexpr uint8_t BIOS_GET_CONFIG = 0xC0;
constexpr uint16_t CONFIG_FEATURE1 = 5;  // offset of the first feature byte in the table
constexpr uint8_t FEATURE1_MCA = 0x02;
constexpr uint8_t CASCADE_BIT = 1u << PIC_CASCADE_IRQ;

// Set once InitPort has taken the UART, its mask bit and its vector; ShutdownPort gives back
// only what was taken. Main program only.
bool port_taken PC_RESIDENT_DATA = false;

PC_RESIDENT uint16_t reg(uint16_t offset) { return uint16_t(uint16_t(uart) + offset); }

// The settings keep COM 1..4; anything else would index past the tables.
int com_index() { return (comport >= 1 && comport <= 4) ? comport - 1 : 0; }

void fill_defaults(const uint16_t* ports, const int16_t* irqs) {
  int i = com_index();
  if (irq == -1) irq = irqs[i];
  if (uart == -1) uart = int16_t(ports[i]);
}

uint32_t divisor_for(uint32_t rate) {
  if (rate == 14400) rate = 19200;  // no divisor of the 1.8432 MHz clock gives 14400
  if (rate == 0) rate = 9600;       // never admitted by the settings; keeps the division sound
  return UART_CLOCK / (rate * 16);
}

// A port where no UART sits reads 0xFF from every register (the bus floats high), so the
// line control register, which every 8250-class chip reads back, has lost what was written.
// Then there is no chip to name and no link to offer: KIVO leaves through the one exit before
// it takes a vector or a mask bit.
void refuse_if_no_uart() {
  if (pc_inp(reg(UART_LCR)) == LCR_8N1) return;
  Error("No UART answers at port 0x%x: check COM= and PORT= in MODEM.CFG.",
        unsigned(uint16_t(uart)));
}

// The line the UART's interrupt really arrives on.
int16_t irq_line() { return irq == PIC_CASCADE_IRQ ? IRQ_BUS_2 : irq; }

int16_t vector_of(int16_t line) {
  return line < 8 ? int16_t(line + 8) : int16_t(PIC2_VECTOR_BASE + line - 8);
}

// A line of the master: its bit. A line of the second controller: its bit there, and the
// cascade on the master if it was masked. Each goes back to what was found, and bits others
// change meanwhile are theirs. The second controller is not touched at all for a line of the
// master.
void unmask_line(int16_t line) {
  // Another program's handler may change the mask between our read and our write (a game's,
  // or a resident one's on the timer): nothing may run in between, or its change is undone.
  unsigned state = pc_irq_save();
  if (line < 8) {
    uint8_t bit = uint8_t(1u << line);
    uint8_t mask = pc_inp(PIC_MASK);
    maskrestore[0] = {PIC_MASK, uint8_t(mask & bit), uint8_t(~mask & bit)};
    maskrestore[1] = {0, 0, 0};
    pc_outp(PIC_MASK, uint8_t(mask & ~bit));
    pc_irq_restore(state);
    return;
  }
  uint8_t bit = uint8_t(1u << (line - 8));
  uint8_t mask2 = pc_inp(PIC2_MASK);
  maskrestore[0] = {PIC2_MASK, uint8_t(mask2 & bit), uint8_t(~mask2 & bit)};
  pc_outp(PIC2_MASK, uint8_t(mask2 & ~bit));
  uint8_t mask = pc_inp(PIC_MASK);
  maskrestore[1] = {0, 0, 0};
  if (mask & CASCADE_BIT) {
    maskrestore[1] = {PIC_MASK, CASCADE_BIT, 0};
    pc_outp(PIC_MASK, uint8_t(mask & ~CASCADE_BIT));
  }
  pc_irq_restore(state);
}

// The divisor latch, read with the latch open (LCR_DLAB); the line control is left open.
uint16_t read_divisor() { return uint16_t(pc_inp(reg(UART_DLL)) | (pc_inp(reg(UART_DLM)) << 8)); }

// A number in hexadecimal with an h after it, as the vectors' lines show theirs.
const char* hex_text(uint16_t value, int digits) {
  static char text[6];
  static const char numerals[] = "0123456789ABCDEF";
  for (int i = 0; i < digits; ++i) text[i] = numerals[(value >> (4 * (digits - 1 - i))) & 15];
  text[digits] = 'h';
  text[digits + 1] = '\0';
  return text;
}

}  // namespace

void GetUart() {
  regs.h.ah = BIOS_GET_CONFIG;
  pc_int86x(0x15, &regs, &regs, &sregs);
  if (regs.x.cflag) {
    fill_defaults(isa_uart_ports, isa_uart_irqs);
    return;
  }
  far_ptr feature1 = {uint16_t(regs.x.bx + CONFIG_FEATURE1), sregs.es};
  if (pc_peekb(feature1) & FEATURE1_MCA) fill_defaults(mca_uart_ports, mca_uart_irqs);
  else fill_defaults(isa_uart_ports, isa_uart_irqs);
  pc_printf("Looking for UART at port 0x%x, irq %d...\n\n", unsigned(uint16_t(uart)), int(irq));
}

void InitPort() {
  if (irq < IRQ_FIRST || irq > IRQ_LAST)
    Error("IRQ %d cannot be used: the serial port's IRQ must be 2 to 15 (IRQ= in MODEM.CFG).",
          int(irq));

  uint32_t divisor = divisor_for(baud);
  // The speed and line format as found, to be put back at the end: read with the latch open,
  // as the set-up opens it anyway. Nothing of ours is hooked yet, so no handler of ours can
  // read the latch for the receive buffer meanwhile.
  portfound.lcr = pc_inp(reg(UART_LCR));
  pc_outp(reg(UART_LCR), LCR_DLAB);
  portfound.divisor = read_divisor();
  pc_outp(reg(UART_DLM), 0x00);
  pc_outp(reg(UART_DLL), uint8_t(divisor & 0xFF));
  pc_outp(reg(UART_LCR), LCR_8N1);
  refuse_if_no_uart();
  portfound.ier = pc_inp(reg(UART_IER));
  portset.lcr = LCR_8N1;
  portset.divisor = uint16_t(divisor & 0xFF);

  // Receive trigger at four bytes: a burst's last one to three bytes (a packet's terminator)
  // arrive by the character time-out, about four character times after the line goes quiet.
  // DOSBox's 16550 raises it as well (tools/dos/rx_timeout.py shows it, 0.3 to 0.5 ms after
  // bursts of 1 to 3 bytes at 115200).
  pc_outp(reg(UART_FCR), uint8_t(FCR_ENABLE | FCR_TRIGGER_4));
  if ((pc_inp(reg(UART_IIR)) & IIR_FIFO_MASK) == IIR_FIFO_ON) {
    uart_type = 1;
    pc_printf("UART is a 16550\n\n");
  } else {
    // Without both FIFO bits the FIFOs are not trusted: run it one byte at a time.
    uart_type = 0;
    pc_outp(reg(UART_FCR), 0x00);
    pc_printf("UART is an 8250\n\n");
  }

  pc_outp(reg(UART_IER), 0x00);
  uint8_t mcr = pc_inp(reg(UART_MCR));
  portfound.mcr = mcr;
  portset.mcr = uint8_t((mcr | MCR_DTR | MCR_RTS | MCR_OUT2) & ~MCR_LOOP);
  pc_outp(reg(UART_MCR), portset.mcr);
  // Clear a byte or an interrupt left over from before we took the port.
  (void)pc_inp(reg(UART_RBR));
  (void)pc_inp(reg(UART_IIR));

  int16_t line = irq_line();
  irqintnum = vector_of(line);
  oldirqvect = pc_getvect(irqintnum);
  pc_setvect(irqintnum, pc_handler_address(uart_type == 1 ? isr_16550 : isr_8250));
  port_taken = true;
  unmask_line(line);

  // The priority command names the master's lowest line. 0xC2 puts IRQ 3 first, then 4..7,
  // so the serial lines come before the timer and the keyboard, and the cascade comes last:
  // a line of the second controller would wait behind every line of the master. For such a
  // line 0xC1 puts the cascade first instead, so that it, too, comes before the timer and
  // the keyboard; among the second controller's lines the order is left as found.
  uint8_t priority = line < 8 ? PIC_PRIORITY_IRQ3 : PIC_PRIORITY_CASCADE;
  // The UART raises its transmit interrupt as soon as it is enabled: hold it until the
  // priority order is set, so the first handler run already finds it in force.
  pc_disable();
  portset.ier = IER_RDA | IER_THRE | IER_RLS;
  pc_outp(reg(UART_IER), portset.ier);
  pc_outp(PIC_COMMAND, priority);
  pc_enable();
}

// Main program only (the modem's hang-up), with the port set up.
void set_dtr(bool on) {
  uint8_t value = pc_inp(reg(UART_MCR));
  pc_outp(reg(UART_MCR), on ? uint8_t(value | MCR_DTR) : uint8_t(value & ~MCR_DTR));
}

// Resident: it also runs when KIVO cannot be brought back after the game.
PC_RESIDENT void ShutdownPort() {
  // Reached from the one exit, possibly before InitPort ran: then uart, irq and oldirqvect
  // name nothing of ours.
  if (!port_taken) return;
  // A game may have left the latch open, and +1 would then be the divisor's high byte.
  pc_outp(reg(UART_LCR), LCR_8N1);
  pc_outp(reg(UART_IER), 0x00);
  pc_outp(reg(UART_MCR), 0x00);
  pc_outp(reg(UART_FCR), 0x00);
  // As in unmask_line: no other handler may change a mask between our read and our write.
  unsigned state = pc_irq_save();
  for (const mask_restore& r : maskrestore) {
    if (r.port == 0) continue;
    uint8_t mask = pc_inp(r.port);
    pc_outp(r.port, uint8_t((mask | r.set) & ~r.clear));
  }
  pc_irq_restore(state);
  pc_setvect(irqintnum, oldirqvect);
  // The port as it was found, now that the old handler has the line again: the modem control
  // lines (the drop above has already told a modem to hang up), the interrupt enable, then
  // the speed and line format, which the next program to take the port may rely on.
  pc_outp(reg(UART_MCR), portfound.mcr);
  pc_outp(reg(UART_IER), portfound.ier);
  pc_outp(reg(UART_LCR), LCR_DLAB);
  pc_outp(reg(UART_DLM), uint8_t(portfound.divisor >> 8));
  pc_outp(reg(UART_DLL), uint8_t(portfound.divisor & 0xFF));
  pc_outp(reg(UART_LCR), portfound.lcr);
  port_taken = false;
}

namespace {

// What the look after a game found changed, for its lines on the screen.
struct port_changes {
  bool line, cascade, fifo;
  bool lcr, divisor, ier, mcr;
  port_state found;
};

// A mask bit our line needs clear: cleared, and true if it was set.
bool reopen(uint16_t port, uint8_t bit) {
  uint8_t mask = pc_inp(port);
  if (!(mask & bit)) return false;
  pc_outp(port, uint8_t(mask & ~bit));
  return true;
}

// The looks and writes, all with interrupts off (the caller's): a handler of ours run between
// opening the latch and closing it would read the divisor for a received byte, and another
// program's handler could change a mask between our read and our write.
port_changes look_at_port() {
  port_changes c = {};
  int16_t line = irq_line();
  if (line < 8) {
    c.line = reopen(PIC_MASK, uint8_t(1u << line));
  } else {
    c.line = reopen(PIC2_MASK, uint8_t(1u << (line - 8)));
    c.cascade = reopen(PIC_MASK, CASCADE_BIT);
  }
  // The line control first: with the latch left open, +1 would read the divisor's high byte
  // for the interrupt enable.
  c.found.lcr = pc_inp(reg(UART_LCR));
  pc_outp(reg(UART_LCR), LCR_DLAB);
  c.found.divisor = read_divisor();
  if (c.found.divisor != portset.divisor) {
    c.divisor = true;
    pc_outp(reg(UART_DLM), uint8_t(portset.divisor >> 8));
    pc_outp(reg(UART_DLL), uint8_t(portset.divisor & 0xFF));
  }
  pc_outp(reg(UART_LCR), portset.lcr);
  c.lcr = c.found.lcr != portset.lcr;
  c.found.mcr = pc_inp(reg(UART_MCR));
  constexpr uint8_t mcr_ours = MCR_DTR | MCR_RTS | MCR_OUT2 | MCR_LOOP;
  if ((c.found.mcr & mcr_ours) != (portset.mcr & mcr_ours)) {
    c.mcr = true;
    pc_outp(reg(UART_MCR), uint8_t((c.found.mcr & ~mcr_ours) | (portset.mcr & mcr_ours)));
  }
  if (uart_type == 1) {
    // The FIFO control register cannot be read: the identification register shows whether
    // the FIFOs are on, and the trigger level is set again whatever it is now. Rewriting the
    // enable bit unchanged keeps what the FIFOs hold.
    c.fifo = (pc_inp(reg(UART_IIR)) & IIR_FIFO_ON) != IIR_FIFO_ON;
    pc_outp(reg(UART_FCR), uint8_t(FCR_ENABLE | FCR_TRIGGER_4));
  }
  c.found.ier = pc_inp(reg(UART_IER));
  c.ier = c.found.ier != portset.ier;
  if (c.line || c.cascade || c.fifo || c.lcr || c.divisor || c.ier || c.mcr) {
    // A source that went up while the path was shut may hold the UART's output high with no
    // edge the 8259 saw: the enable dropped and raised gives it one.
    pc_outp(reg(UART_IER), 0x00);
    pc_outp(reg(UART_IER), portset.ier);
  }
  return c;
}

void say_put_back(bool changed, const char* what, const char* value) {
  if (changed) pc_printf("ZORL left %s%s; put back.\n", what, value);
}

}  // namespace

void check_port_after_game() {
  if (!port_taken) return;
  pc_disable();
  port_changes c = look_at_port();
  // What the game queued before it ended goes out: with the transmit interrupt lost or held
  // back meanwhile, nothing else would send it.
  if (read_line_status() & LSR_THRE) jump_start();
  pc_enable();
  int16_t line = irq_line();
  if (c.line) pc_printf("ZORL left IRQ %d masked; put back.\n", int(line));
  say_put_back(c.cascade, "the cascade (IRQ 2) masked", "");
  say_put_back(c.ier, "the UART's interrupt enable at ", hex_text(c.found.ier, 2));
  say_put_back(c.mcr, "the UART's modem control at ", hex_text(c.found.mcr, 2));
  say_put_back(c.lcr, "the UART's line control at ", hex_text(c.found.lcr, 2));
  say_put_back(c.divisor, "the UART's divisor at ", hex_text(c.found.divisor, 4));
  say_put_back(c.fifo, "the UART's FIFOs off", "");
}
