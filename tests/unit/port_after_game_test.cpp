// After each game: what the game left changed of the port is put back and named, one line each,
// and what it left queued goes out.
#include <string>
#include <vector>

#include "tests/unit/test_driver_fixture.h"

namespace drv {
namespace {

// What a game can do to the port on its way out (all at once in a row, or none).
struct game_leaves {
  const char* name;
  int16_t irq;
  bool fifo;          // a 16550 with its FIFOs on
  uint8_t mask_set;   // bits it sets at 0x21
  uint8_t mask2_set;  // and at 0xA1
  int ier, mcr, lcr;  // what it leaves there (-1: as KIVO set it)
  int divisor;        // the divisor it leaves (-1: KIVO's)
  bool fifo_off;      // it wrote FCR 0
  std::vector<std::string> lines;
};

class PortAfterGameTest : public DriverTest, public ::testing::WithParamInterface<game_leaves> {
 protected:
  scripted_uart com;
  uint8_t pic_mask = 0xFF, pic2_mask = 0xFF;
  uint8_t mcr_now = 0;
  std::vector<uint8_t> fcr_writes;
  void SetUp() override {
    DriverTest::SetUp();
    com.install();
    install_pic_masks(&pic_mask, &pic2_mask);
    fake::on_read(uint16_t(COM1 + UART_MCR), [this] { return mcr_now; });
    fake::on_write(uint16_t(COM1 + UART_MCR), [this](uint8_t v) { mcr_now = v; });
    fake::on_write(uint16_t(COM1 + UART_FCR), [this](uint8_t v) { fcr_writes.push_back(v); });
  }
  void take_port(int16_t line, bool fifo) {
    irq = line;
    com.iir = {uint8_t(fifo ? 0xC1 : 0x01), 0x01};
    InitPort();
    fake::console.clear();
    fake::port_log.clear();
    fcr_writes.clear();
  }
  std::vector<uint8_t> ier_writes() { return fake::written_to(uint16_t(COM1 + UART_IER)); }
};

TEST_P(PortAfterGameTest, EachChangeIsPutBackAndNamed) {
  const game_leaves& g = GetParam();
  take_port(g.irq, g.fifo);
  ASSERT_EQ(com.ier, 0x07);
  ASSERT_EQ(mcr_now, 0x0B);
  // The game's doings, straight on the registers as its own OUT instructions would leave them.
  pic_mask = uint8_t(pic_mask | g.mask_set);
  pic2_mask = uint8_t(pic2_mask | g.mask2_set);
  if (g.ier >= 0) com.ier = uint8_t(g.ier);
  if (g.mcr >= 0) mcr_now = uint8_t(g.mcr);
  if (g.divisor >= 0) {
    com.dll = uint8_t(g.divisor & 0xFF);
    com.dlm = uint8_t(g.divisor >> 8);
  }
  if (g.lcr >= 0) com.lcr = uint8_t(g.lcr);
  if (g.fifo) com.iir = {uint8_t(g.fifo_off ? 0x01 : 0xC1)};

  check_port_after_game();

  std::string expected;
  for (const std::string& line : g.lines) expected += line + "\n";
  EXPECT_EQ(fake::console, expected);
  // Everything as InitPort left it.
  const int line = g.irq == 2 ? 9 : g.irq;
  if (line < 8) {
    EXPECT_EQ(pic_mask & (1u << line), 0u);
  } else {
    EXPECT_EQ(pic2_mask & (1u << (line - 8)), 0u);
    EXPECT_EQ(pic_mask & 0x04, 0u) << "the cascade open";
  }
  EXPECT_EQ(com.ier, 0x07);
  EXPECT_EQ(mcr_now, 0x0B);
  EXPECT_EQ(com.lcr, 0x03);
  EXPECT_EQ(com.dll, 12);
  EXPECT_EQ(com.dlm, 0);
  if (g.fifo) {
    EXPECT_EQ(fcr_writes, bytes_of({0x41})) << "the write-only FIFO control set again";
  } else {
    EXPECT_TRUE(fcr_writes.empty()) << "an 8250 has no FIFO control";
  }
  // A change gets the enable dropped and raised again (an edge for a source held up while the
  // path was shut); a port left alone is not touched beyond the looks.
  if (g.lines.empty()) EXPECT_TRUE(ier_writes().empty());
  else EXPECT_EQ(ier_writes().back(), 0x07);
  EXPECT_TRUE(fake::interrupts_enabled);
}

const game_leaves cases[] = {
    {"NothingChanged", 4, true, 0, 0, -1, -1, -1, -1, false, {}},
    {"NothingChanged8250", 4, false, 0, 0, -1, -1, -1, -1, false, {}},
    {"MaskedIrq4", 4, true, 0x10, 0, -1, -1, -1, -1, false, {"ZORL left IRQ 4 masked; put back."}},
    {"OtherMasksAreTheirs", 3, true, 0xF0, 0xFF, -1, -1, -1, -1, false, {}},
    {"MaskedIrq10",
     10,
     true,
     0,
     0x04,
     -1,
     -1,
     -1,
     -1,
     false,
     {"ZORL left IRQ 10 masked; put back."}},
    {"MaskedIrq10AndCascade",
     10,
     true,
     0x04,
     0x04,
     -1,
     -1,
     -1,
     -1,
     false,
     {"ZORL left IRQ 10 masked; put back.", "ZORL left the cascade (IRQ 2) masked; put back."}},
    {"MaskedIrq2IsLine9",
     2,
     false,
     0,
     0x02,
     -1,
     -1,
     -1,
     -1,
     false,
     {"ZORL left IRQ 9 masked; put back."}},
    {"InterruptsOff",
     4,
     true,
     0,
     0,
     0x00,
     -1,
     -1,
     -1,
     false,
     {"ZORL left the UART's interrupt enable at 00h; put back."}},
    {"ModemStatusOn",
     4,
     true,
     0,
     0,
     0x0F,
     -1,
     -1,
     -1,
     false,
     {"ZORL left the UART's interrupt enable at 0Fh; put back."}},
    {"ModemControlCleared",
     4,
     true,
     0,
     0,
     -1,
     0x00,
     -1,
     -1,
     false,
     {"ZORL left the UART's modem control at 00h; put back."}},
    {"Out2Dropped",
     4,
     false,
     0,
     0,
     -1,
     0x03,
     -1,
     -1,
     false,
     {"ZORL left the UART's modem control at 03h; put back."}},
    {"LoopbackOn",
     4,
     true,
     0,
     0,
     -1,
     0x1B,
     -1,
     -1,
     false,
     {"ZORL left the UART's modem control at 1Bh; put back."}},
    {"LineFormatChanged",
     4,
     true,
     0,
     0,
     -1,
     -1,
     0x1A,
     -1,
     false,
     {"ZORL left the UART's line control at 1Ah; put back."}},
    {"DivisorChanged",
     4,
     true,
     0,
     0,
     -1,
     -1,
     -1,
     0x0030,
     false,
     {"ZORL left the UART's divisor at 0030h; put back."}},
    // With the latch open, +1 is the divisor's high byte: the interrupt enable is read after.
    {"LatchLeftOpen",
     4,
     true,
     0,
     0,
     0x00,
     -1,
     0x83,
     0x0180,
     false,
     {"ZORL left the UART's interrupt enable at 00h; put back.",
      "ZORL left the UART's line control at 83h; put back.",
      "ZORL left the UART's divisor at 0180h; put back."}},
    {"FifosOff",
     4,
     true,
     0,
     0,
     -1,
     -1,
     -1,
     -1,
     true,
     {"ZORL left the UART's FIFOs off; put back."}},
    {"Everything",
     10,
     true,
     0x04,
     0x04,
     0x00,
     0x00,
     0x1B,
     0x0060,
     true,
     {"ZORL left IRQ 10 masked; put back.", "ZORL left the cascade (IRQ 2) masked; put back.",
      "ZORL left the UART's interrupt enable at 00h; put back.",
      "ZORL left the UART's modem control at 00h; put back.",
      "ZORL left the UART's line control at 1Bh; put back.",
      "ZORL left the UART's divisor at 0060h; put back.",
      "ZORL left the UART's FIFOs off; put back."}},
};

INSTANTIATE_TEST_SUITE_P(Games, PortAfterGameTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The game's last packet was still queued when it shut the UART's interrupts off: the
// transmitter is started for it once the port is back.
TEST_F(PortAfterGameTest, WhatTheGameQueuedGoesOut) {
  take_port(4, true);
  const uint8_t last[] = {0x5A, 0x01, 0x70, 0x00};
  write_bytes(last, 4);
  com.ier = 0x00;
  com.iir = {0xC1};
  check_port_after_game();
  EXPECT_EQ(com.sent, bytes_of({0x5A})) << "the first byte; the transmit interrupt sends the rest";
  EXPECT_EQ(queued(outque), bytes_of({0x01, 0x70, 0x00}));
}

// A transmitter still busy with a byte is left to its own interrupt.
TEST_F(PortAfterGameTest, ABusyTransmitterIsLeftAlone) {
  take_port(4, true);
  const uint8_t more[] = {1, 2};
  write_bytes(more, 2);
  com.lsr_extra = 0x00;  // holding register full
  com.iir = {0xC1};
  check_port_after_game();
  EXPECT_TRUE(com.sent.empty());
  EXPECT_EQ(queued(outque), bytes_of({1, 2}));
}

// Every look and write with interrupts off: a handler of ours between opening the latch and
// closing it would take the divisor for a received byte.
TEST_F(PortAfterGameTest, LooksWithInterruptsOff) {
  take_port(4, true);
  com.lcr = 0x1B;
  com.iir = {0xC1};
  std::vector<bool> flag_at_access;
  fake::on_write(uint16_t(COM1 + UART_LCR), [&](uint8_t v) {
    com.lcr = v;
    flag_at_access.push_back(fake::interrupts_enabled);
  });
  fake::on_write(PIC_MASK, [&](uint8_t v) {
    pic_mask = v;
    flag_at_access.push_back(fake::interrupts_enabled);
  });
  pic_mask = 0xFF;
  check_port_after_game();
  EXPECT_EQ(flag_at_access, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(fake::interrupts_enabled);
  ShutdownPort();  // while the handlers' log above still exists
}

// Before InitPort (a game is never started then) there is nothing of ours to look at.
TEST_F(PortAfterGameTest, NothingBeforeThePortIsTaken) {
  check_port_after_game();
  EXPECT_TRUE(fake::port_log.empty());
  EXPECT_EQ(fake::console, "");
}

}  // namespace
}  // namespace drv
