// UART registers and their side effects, read and written as a driver does.
#include "bench.h"

namespace bench {
namespace {

using vpc::uart_chip;

// Each test boots a machine, writes registers with out() and compares what in() reads back, while
// far() plays the other end of the line. Read-backs are compared at once, but effects that reach
// the far end or take character time are polled with wait_until. Tests that boot once per table
// row or chip shut the machine down at the end of each pass, before the next boot.
class registers : public machine_test {};

TEST_F(registers, PowerOnValues) {
  boot();
  struct row {
    uint16_t offset;
    uint8_t value;
  };
  const row rows[] = {{IER, 0x00}, {IIR, 0x01}, {LCR, 0x00}, {MCR, 0x00},
                      {LSR, 0x60}, {MSR, 0x00}, {SCR, 0x00}};
  for (const row& r : rows) EXPECT_EQ(in(r.offset), r.value) << "offset " << r.offset;
}

TEST_F(registers, ScratchHoldsAnyValue) {
  boot();
  for (uint8_t v : {0x00, 0x55, 0xAA, 0xFF, 0x70}) {
    out(SCR, v);
    EXPECT_EQ(in(SCR), v);
  }
}

TEST_F(registers, DivisorLatchSharesTheFirstTwoOffsets) {
  boot();
  // DLAB turns offsets 0 and 1 into the divisor latch, here 0x010C. The two bytes differ, so a
  // mix-up of low and high would show.
  out(LCR, LCR_DLAB);
  out(DLL, 0x0C);
  out(DLM, 0x01);
  EXPECT_EQ(in(DLL), 0x0C);
  EXPECT_EQ(in(DLM), 0x01);
  // 0x03 has DLAB clear; without this the next write would land in DLM instead of IER.
  out(LCR, 0x03);
  out(IER, 0x05);
  EXPECT_EQ(in(IER), 0x05);  // the real IER, not the latch
  out(LCR, LCR_DLAB);
  EXPECT_EQ(in(DLM), 0x01) << "IER writes must not reach the latch";
  out(LCR, 0x03);
}

TEST_F(registers, UnusedBitsReadAsZero) {
  boot();
  out(IER, 0xFF);
  EXPECT_EQ(in(IER), 0x0F);
  out(MCR, 0xFF);
  EXPECT_EQ(in(MCR), 0x1F);  // MCR keeps its low five bits only
  // 0xFF also switched loopback on (bit 4), so the port is taken out of it again.
  out(MCR, 0x00);
}

TEST_F(registers, CharacterTimeFollowsDivisorAndFrame) {
  boot();
  struct row {
    unsigned divisor;
    uint8_t lcr;
    double bits;  // start + data + parity + stop
    uint32_t baud;
    int data;
    char parity;
    int stop;
  };
  // LCR 0x1B means 8 data bits with even parity: 1 + 8 + 1 + 1 = 11 bits. With five data bits the
  // longer stop lasts 1.5 bit times, so 0x04 gives 1 + 5 + 1.5 = 7.5, though the frame reports 2
  // stop bits.
  const row rows[] = {
      {1, 0x03, 10, 115200, 8, 'N', 1},  {12, 0x03, 10, 9600, 8, 'N', 1},
      {6, 0x1B, 11, 19200, 8, 'E', 1},   {3, 0x0B, 11, 38400, 8, 'O', 1},
      {2, 0x07, 11, 57600, 8, 'N', 2},   {1, 0x00, 7, 115200, 5, 'N', 1},
      {1, 0x04, 7.5, 115200, 5, 'N', 2}, {96, 0x02, 9, 1200, 7, 'N', 1},
  };
  for (const row& r : rows) {
    program(r.divisor, r.lcr);
    // A bit lasts 16 * divisor ticks of the 1.8432 MHz clock: divisor 12 with 10 bits is 1920
    // ticks, about 1,041,667 ns.
    double expected = r.bits * 16.0 * r.divisor / 1843200.0 * 1e9;
    EXPECT_NEAR(double(com1().character_time_ns()), expected, 1.0) << "LCR " << int(r.lcr);
    // The wire hears of the frame (a serial device is set to it).
    auto same = [&] {
      vpc::line_frame f = far().frame();
      return f.baud == r.baud && f.data_bits == r.data && f.parity == r.parity &&
             f.stop_bits == r.stop;
    };
    EXPECT_TRUE(wait_until(same)) << "LCR " << int(r.lcr) << " divisor " << r.divisor;
  }
}

TEST_F(registers, FifoBitsShowInIirOnlyOnA16550) {
  struct row {
    uart_chip chip;
    uint8_t fcr;
    uint8_t iir;
  };
  // FCR bit 0 enables the FIFOs, which IIR reports in its top two bits; its low 1 means no
  // interrupt is pending. The 8250 rows show the same write changing nothing.
  const row rows[] = {
      {uart_chip::uart16550a, 0x41, 0xC1}, {uart_chip::uart16550a, 0x01, 0xC1},
      {uart_chip::uart16550a, 0x00, 0x01}, {uart_chip::uart8250, 0x41, 0x01},
      {uart_chip::uart8250, 0x00, 0x01},
  };
  for (const row& r : rows) {
    boot(r.chip);
    out(FCR, r.fcr);
    EXPECT_EQ(in(IIR), r.iir) << "FCR " << int(r.fcr);
    vpc::vpc_shutdown();
  }
}

TEST_F(registers, IdleLineStatusIsTransmitterEmpty) {
  boot();
  program(1);
  EXPECT_EQ(in(LSR), LSR_THRE | LSR_TEMT);
  out(THR, 0x41);
  // The character leaves: THR and shift register both empty again.
  EXPECT_TRUE(wait_until([] { return in(LSR) == (LSR_THRE | LSR_TEMT); }));
  ASSERT_TRUE(far().wait_sent(1, 5000));
  EXPECT_EQ(far().take_sent(), std::vector<uint8_t>{0x41});
}

TEST_F(registers, ModemControlReachesTheLine) {
  boot();
  struct row {
    uint8_t mcr;
    bool dtr, rts;
  };
  // 0x0B and 0x1B differ only in the loopback bit, so DTR and RTS are still set in MCR when the
  // line drops them.
  const row rows[] = {{0x00, false, false},
                      {0x01, true, false},
                      {0x02, false, true},
                      {0x0B, true, true},
                      {0x1B, false, false}};  // loopback: outputs off
  for (const row& r : rows) {
    out(MCR, r.mcr);
    EXPECT_TRUE(wait_until([&] { return far().dtr() == r.dtr && far().rts() == r.rts; }))
        << "MCR " << int(r.mcr);
  }
}

TEST_F(registers, ModemStatusShowsTheFarEndWithDeltas) {
  boot();
  EXPECT_EQ(in(MSR), 0x00);
  // The third argument is RI, still low here; each of the other three lines rises and sets its
  // level and its delta.
  far().far_lines(true, true, false, true);
  EXPECT_EQ(in(MSR), MSR_CTS | MSR_DSR | MSR_DCD | MSR_DCTS | MSR_DDSR | MSR_DDCD);
  EXPECT_EQ(in(MSR), MSR_CTS | MSR_DSR | MSR_DCD) << "reading MSR clears the deltas";
  far().far_lines(true, true, true, true);
  EXPECT_EQ(in(MSR), MSR_CTS | MSR_DSR | MSR_DCD | MSR_RI) << "RI's leading edge: no delta";
  far().far_lines(true, true, false, true);
  EXPECT_EQ(in(MSR), MSR_CTS | MSR_DSR | MSR_DCD | MSR_TERI) << "trailing edge of RI";
}

TEST_F(registers, LoopbackMirrorsControlLinesInModemStatus) {
  boot();
  struct row {
    uint8_t mcr;
    uint8_t status;
  };
  // Loopback wires DTR to DSR, RTS to CTS, OUT1 to RI and OUT2 to DCD, one row for each and then
  // all four together.
  const row rows[] = {{0x10, 0x00},    {0x11, MSR_DSR},
                      {0x12, MSR_CTS}, {0x14, MSR_RI},
                      {0x18, MSR_DCD}, {0x1F, MSR_CTS | MSR_DSR | MSR_RI | MSR_DCD}};
  for (const row& r : rows) {
    out(MCR, r.mcr);
    // The mask drops the delta bits, which depend on the row before: going from 0x11 to 0x12
    // changes both DSR and CTS.
    EXPECT_EQ(in(MSR)&0xF0, r.status) << "MCR " << int(r.mcr);
  }
}

TEST_F(registers, LoopbackReturnsTransmittedBytesAndKeepsThemOffTheLine) {
  for (uart_chip chip : {uart_chip::uart8250, uart_chip::uart16550a}) {
    boot(chip);
    program(1);
    out(FCR, 0x01);
    out(MCR, MCR_LOOP);
    far().far_send({0x99});  // the line's input is cut off in loopback
    const uint8_t bytes[] = {0x00, 0x70, 0xFF};
    // One byte at a time, read before the next is sent, because the 8250 has no FIFO to hold a
    // second one.
    for (uint8_t b : bytes) {
      out(THR, b);
      ASSERT_TRUE(wait_until([] { return in(LSR)&LSR_DR; }));
      EXPECT_EQ(in(RBR), b);
    }
    EXPECT_TRUE(far().take_sent().empty());
    vpc::vpc_shutdown();
  }
}

TEST_F(registers, UnclaimedPortsFloatHigh) {
  boot();
  // 0x3E8 - 1 lies just below COM3's ISA base and catches a port range that starts too early.
  for (uint16_t port : {0x0300, 0x0278, 0x3E8 - 1, 0xFFFF}) {
    pc_outp(port, 0x12);
    EXPECT_EQ(pc_inp(port), 0xFF) << port;
  }
}

// A port left without its UART is an empty stretch of the bus: every register of it reads
// 0xFF and keeps nothing written, while the other ports' UARTs go on as before.
TEST_F(registers, PortWithoutUartReadsAllOnes) {
  vpc::machine_settings s = settings();
  // com[] counts from 0 and vpc_uart() from 1, so com[1] is COM2, at 0x2F8.
  s.com[1].present = false;
  boot(s);
  EXPECT_EQ(vpc::vpc_uart(2), nullptr);
  for (uint16_t offset = 0; offset < 8; ++offset) {
    pc_outp(uint16_t(0x2F8 + offset), 0x03);
    EXPECT_EQ(pc_inp(uint16_t(0x2F8 + offset)), 0xFF) << "offset " << offset;
  }
  out(LCR, 0x03);
  EXPECT_EQ(in(LCR), 0x03) << "COM1's UART still reads back its line control";
}

}  // namespace
}  // namespace bench

namespace bench {
namespace {

TEST_F(registers, FifoResetsEmptyEachFifoAlone) {
  boot();
  program(96);  // 1200 baud: the transmitter stays busy while we look
  out(FCR, 0x01);
  far().far_send({1, 2, 3});
  ASSERT_TRUE(wait_until([this] { return received() == 3; }));
  // 0x20 moves on to the shift register and 0x21 to 0x24 wait in the FIFO, which keeps THRE clear.
  for (int i = 0; i < 5; i++) out(THR, uint8_t(0x20 + i));
  EXPECT_EQ(in(LSR) & (LSR_DR | LSR_THRE), LSR_DR);
  // Bit 0 stays set in both resets, since clearing it would turn the FIFOs off.
  out(FCR, 0x03);  // receive FIFO reset: the data is gone, the transmitter untouched
  EXPECT_EQ(in(LSR) & (LSR_DR | LSR_THRE), 0);
  out(FCR, 0x05);  // transmit FIFO reset: THR empty at once, the shift register still busy
  EXPECT_EQ(in(LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE);
  ASSERT_TRUE(far().wait_sent(1, 5000));
  // Once TEMT is set nothing more can leave, so a queued byte that survived the reset would
  // already be sent.
  EXPECT_TRUE(wait_until([] { return in(LSR)&LSR_TEMT; }));
  EXPECT_EQ(far().take_sent(), std::vector<uint8_t>{0x20})
      << "only the character in the shift register";
}

TEST_F(registers, ComPortsSitWhereTheBusPutsThem) {
  struct row {
    vpc::bus_kind bus;
    uint16_t com3, com4;
    // The interrupt line of COM3, not IRQ 3.
    uint8_t irq3;
  };
  const row rows[] = {{vpc::bus_kind::isa, 0x3E8, 0x2E8, 4},
                      {vpc::bus_kind::mca, 0x3220, 0x3228, 3}};
  for (const row& r : rows) {
    vpc::machine_settings s = settings();
    s.bus = r.bus;
    boot(s);
    EXPECT_EQ(vpc::vpc_uart(3)->config().base, r.com3);
    EXPECT_EQ(vpc::vpc_uart(4)->config().base, r.com4);
    EXPECT_EQ(vpc::vpc_uart(3)->config().irq, r.irq3);
    // Goes through the bus as well, so the UART must answer at the address its config names.
    pc_outp(uint16_t(r.com3 + SCR), 0x3C);
    EXPECT_EQ(pc_inp(uint16_t(r.com3 + SCR)), 0x3C);
    vpc::vpc_shutdown();
  }
}

}  // namespace
}  // namespace bench
