// Finding the port, programming the UART and giving it back.
#include <cstdio>

#include "tests/common/case_names.h"
#include "tests/unit/test_driver_fixture.h"

namespace drv {
namespace {

class UartTest : public DriverTest {
 protected:
  scripted_uart com;
  uint8_t pic_mask = 0xFF;
  uint8_t pic2_mask = 0xFF;
  std::vector<bool> interrupts_at_ier;  // the flag at each IER write
  void SetUp() override {
    DriverTest::SetUp();
    com.install();
    install_pic_masks(&pic_mask, &pic2_mask);
    fake::on_write(uint16_t(COM1 + UART_IER), [this](uint8_t v) {
      interrupts_at_ier.push_back(fake::interrupts_enabled);
      if (com.lcr & LCR_DLAB) com.dlm = v;
      else com.ier = v;
    });
  }
  // The FIFO test reads IIR right after FIFOs are switched on (FCR 0x41: trigger at four bytes);
  // the read after the RBR read is discarded.
  void fifo_answer(uint8_t iir) { com.iir = {iir, 0x01}; }
  std::vector<fake::port_access> writes() {
    std::vector<fake::port_access> w;
    for (const auto& a : fake::port_log)
      if (a.write) w.push_back(a);
    return w;
  }
  // The command port of a controller: IRR or, after OCW3 0x0B, this in-service register.
  void answer_in_service(uint16_t command, uint8_t isr) {
    bool* reads_isr = command == PIC_COMMAND ? &master_reads_isr : &second_reads_isr;
    *reads_isr = false;
    fake::on_write(command, [reads_isr](uint8_t v) {
      if ((v & 0x1A) == 0x0A) *reads_isr = (v & 1) != 0;
    });
    fake::on_read(command, [reads_isr, isr] { return *reads_isr ? isr : uint8_t(0x00); });
  }
  bool master_reads_isr = false, second_reads_isr = false;
  size_t second_controller_accesses() {
    size_t n = 0;
    for (const auto& a : fake::port_log)
      if (a.port == PIC2_COMMAND || a.port == PIC2_MASK) ++n;
    return n;
  }
};

struct divisor_case {
  uint32_t baud;
  uint8_t divisor;
};

class DivisorTest : public UartTest, public ::testing::WithParamInterface<divisor_case> {};

TEST_P(DivisorTest, ProgramsLatchAndFrame) {
  baud = GetParam().baud;
  fifo_answer(0xC1);
  InitPort();
  std::vector<uint8_t> lcr = fake::written_to(COM1 + UART_LCR);
  EXPECT_EQ(lcr, bytes_of({0x80, 0x03}));
  // With the latch open, +1 gets the high byte and +0 the low byte.
  std::vector<fake::port_access> w = writes();
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(w[1].port, COM1 + UART_DLM);
  EXPECT_EQ(w[1].value, 0x00);
  EXPECT_EQ(w[2].port, COM1 + UART_DLL);
  EXPECT_EQ(w[2].value, GetParam().divisor);
}

INSTANTIATE_TEST_SUITE_P(Rates, DivisorTest,
                         ::testing::Values(divisor_case{9600, 12}, divisor_case{14400, 6},
                                           divisor_case{19200, 6}, divisor_case{38400, 3},
                                           divisor_case{57600, 2}, divisor_case{115200, 1}),
                         [](const auto& info) { return "Baud" + kivo_test::num(info.param.baud); });

// The whole programming sequence, in order, for a 16550 on COM1 with IRQ 4.
TEST_F(UartTest, InitPortWritesTheFifteenStepsInOrder) {
  fifo_answer(0xC1);
  com.mcr = 0x00;
  pic_mask = 0xB8;
  InitPort();
  std::vector<std::pair<uint16_t, uint8_t>> expected = {
      {COM1 + 3, 0x80}, {COM1 + 1, 0x00}, {COM1 + 0, 12},   {COM1 + 3, 0x03}, {COM1 + 2, 0x41},
      {COM1 + 1, 0x00}, {COM1 + 4, 0x0B}, {PIC_MASK, 0xA8}, {COM1 + 1, 0x07}, {0x20, 0xC2}};
  std::vector<std::pair<uint16_t, uint8_t>> got;
  for (const auto& a : writes()) got.emplace_back(a.port, a.value);
  EXPECT_EQ(got, expected);
  // Reads: the line control and the divisor latch as found (to be given back), LCR to see that
  // a UART answers (before anything else is set up), the interrupt enable as found, IIR for
  // the FIFO test, MCR, RBR and IIR discarded, the mask.
  std::vector<uint16_t> reads;
  for (const auto& a : fake::port_log)
    if (!a.write) reads.push_back(a.port);
  EXPECT_EQ(reads, (std::vector<uint16_t>{COM1 + 3, COM1 + 0, COM1 + 1, COM1 + 3, COM1 + 1,
                                          COM1 + 2, COM1 + 4, COM1 + 0, COM1 + 2, PIC_MASK}));
  EXPECT_EQ(irqintnum, 12);
  EXPECT_TRUE(fake::interrupts_enabled);
  // Port +1 is written three times: the latch high byte and IER 0x00 with interrupts on, then
  // IER 0x07 with them off.
  EXPECT_EQ(interrupts_at_ier, (std::vector<bool>{true, true, false}));
}

struct fifo_case {
  uint8_t iir;
  int16_t type;
};

class FifoTest : public UartTest, public ::testing::WithParamInterface<fifo_case> {};

TEST_P(FifoTest, ChoosesHandlerByBothFifoBits) {
  const fifo_case c = GetParam();
  fifo_answer(c.iir);
  fake::vectors[12] = far_ptr{0x1234, 0xF000};
  InitPort();
  EXPECT_EQ(uart_type, c.type);
  EXPECT_EQ(fake::handler_at(fake::vectors[12]), c.type == 1 ? &isr_16550 : &isr_8250);
  if (c.type == 1) {
    EXPECT_EQ(fake::written_to(COM1 + UART_FCR), bytes_of({0x41}));
    EXPECT_NE(fake::console.find("UART is a 16550\n\n"), std::string::npos);
  } else {
    EXPECT_EQ(fake::written_to(COM1 + UART_FCR), bytes_of({0x41, 0x00}));
    EXPECT_NE(fake::console.find("UART is an 8250\n\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, FifoTest,
                         ::testing::Values(fifo_case{0xC1, 1}, fifo_case{0xC0, 1},
                                           fifo_case{0xC2, 1}, fifo_case{0xC4, 1},
                                           fifo_case{0xCC, 0},  // bit 3 set: not clear
                                           fifo_case{0x01, 0}, fifo_case{0x81, 0},
                                           fifo_case{0x41, 0}, fifo_case{0xFF, 0},
                                           fifo_case{0xE1, 0}),
                         [](const auto& info) { return "Iir" + kivo_test::hex(info.param.iir); });

// A port where nothing answers: the "No UART answers" line in place of the chip line, and
// KIVO leaves through the one exit before it takes a vector or a mask bit; a UART that is
// there gets its chip line alone.
struct answer_case {
  const char* name;
  bool present;      // a UART at the port (its LCR reads back), or nothing: every read 0xFF
  uint8_t iir;       // what the FIFO test reads when a UART is there
  uint16_t base;     // the port MODEM.CFG or the defaults gave
  const char* chip;  // the line InitPort prints when a UART is there
};

class NoUartTest : public UartTest, public ::testing::WithParamInterface<answer_case> {};

TEST_P(NoUartTest, SaysSoInPlaceOfTheChipLineAndStops) {
  const answer_case c = GetParam();
  fake::reset();
  scripted_uart there;
  there.base = c.base;
  if (c.present) there.install();
  there.iir = {c.iir, 0x01};
  fake::on_read(PIC_MASK, [this] { return pic_mask; });
  fake::on_write(PIC_MASK, [this](uint8_t v) { pic_mask = v; });
  uart = int16_t(c.base);
  irq = 3;
  far_ptr before[256];
  std::memcpy(before, fake::vectors, sizeof before);
  int status = -1;
  try {
    InitPort();
  } catch (const fake::exit_called& e) {
    status = e.status;
  }
  if (c.present) {
    EXPECT_EQ(status, -1);
    EXPECT_EQ(fake::console, c.chip);
    EXPECT_EQ(fake::handler_at(fake::vectors[11]), c.iir == 0xC1 ? &isr_16550 : &isr_8250);
    EXPECT_EQ(pic_mask, 0xF7);
    return;
  }
  char none[96];
  std::snprintf(none, sizeof none,
                "No UART answers at port 0x%x: check COM= and PORT= in MODEM.CFG.\n\n", c.base);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(fake::console, none);
  EXPECT_EQ(std::memcmp(before, fake::vectors, sizeof before), 0);
  EXPECT_EQ(pic_mask, 0xFF);
  // Only the rate and the line format were written (+1 as the latch's high byte).
  EXPECT_EQ(fake::written_to(uint16_t(c.base + UART_IER)), bytes_of({0x00}));
  EXPECT_EQ(fake::written_to(uint16_t(c.base + UART_LCR)), bytes_of({0x80, 0x03}));
  EXPECT_TRUE(fake::written_to(uint16_t(c.base + UART_MCR)).empty());
  EXPECT_TRUE(fake::written_to(uint16_t(c.base + UART_FCR)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, NoUartTest,
    ::testing::Values(answer_case{"A16550", true, 0xC1, 0x2F8, "UART is a 16550\n\n"},
                      answer_case{"An8250", true, 0x01, 0x2F8, "UART is an 8250\n\n"},
                      answer_case{"NothingAtCom2", false, 0, 0x2F8, ""},
                      answer_case{"NothingAtMcaCom3", false, 0, 0x3220, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A UART whose line control register does not hold what was written is taken for no UART;
// one that holds it is a UART, whatever its other registers show.
TEST_F(UartTest, OnlyTheLineControlReadBackDecides) {
  for (uint8_t answer : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x83), uint8_t(0x03)}) {
    fake::console.clear();
    fake::on_read(uint16_t(COM1 + UART_LCR), [answer] { return answer; });
    fifo_answer(0xC1);
    bool stopped = false;
    try {
      InitPort();
    } catch (const fake::exit_called&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, answer != 0x03) << "LCR reads " << int(answer);
    EXPECT_EQ(fake::console.find("No UART answers") != std::string::npos, answer != 0x03)
        << "LCR reads " << int(answer);
    EXPECT_EQ(fake::console.find("UART is a") != std::string::npos, answer == 0x03)
        << "LCR reads " << int(answer);
    ShutdownPort();
  }
}

struct mcr_case {
  uint8_t read;
  uint8_t written;
};

class ModemControlTest : public UartTest, public ::testing::WithParamInterface<mcr_case> {};

TEST_P(ModemControlTest, SetsDtrRtsOut2ClearsLoopKeepsTheRest) {
  com.mcr = GetParam().read;
  fifo_answer(0x01);
  InitPort();
  EXPECT_EQ(fake::written_to(COM1 + UART_MCR), bytes_of({GetParam().written}));
}

INSTANTIATE_TEST_SUITE_P(Bits, ModemControlTest,
                         ::testing::Values(mcr_case{0x00, 0x0B}, mcr_case{0x04, 0x0F},
                                           mcr_case{0x10, 0x0B}, mcr_case{0x14, 0x0F},
                                           mcr_case{0xFF, 0xEF}, mcr_case{0x0B, 0x0B}),
                         [](const auto& info) { return "Mcr" + kivo_test::hex(info.param.read); });

struct mask_case {
  int16_t irq;
  uint8_t before;
  uint8_t after;
};

class MaskTest : public UartTest, public ::testing::WithParamInterface<mask_case> {};

TEST_P(MaskTest, UnmasksOnlyItsIrqAndShutdownGivesItsBitBack) {
  const mask_case c = GetParam();
  irq = c.irq;
  pic_mask = c.before;
  const int vec = c.irq + 8;
  const far_ptr old{0x0123, 0xF000};
  fake::vectors[vec] = old;
  fifo_answer(0xC1);
  InitPort();
  EXPECT_EQ(pic_mask, c.after);
  EXPECT_EQ(irqintnum, vec);
  EXPECT_EQ(oldirqvect, old);
  EXPECT_EQ(fake::handler_at(fake::vectors[vec]), &isr_16550);

  ShutdownPort();
  const uint8_t bit = uint8_t(1u << c.irq);
  EXPECT_EQ(pic_mask, uint8_t((c.after & ~bit) | (c.before & bit))) << "its bit as found";
  EXPECT_EQ(fake::vectors[vec], old);
  EXPECT_EQ(second_controller_accesses(), 0u) << "a line of the master leaves the second alone";
}

INSTANTIATE_TEST_SUITE_P(Lines, MaskTest,
                         ::testing::Values(mask_case{4, 0xFF, 0xEF}, mask_case{3, 0xFF, 0xF7},
                                           mask_case{6, 0x41, 0x01}, mask_case{7, 0x80, 0x00},
                                           mask_case{4, 0x00, 0x00}, mask_case{5, 0xBC, 0x9C}),
                         [](const auto& info) {
                           return "Irq" + kivo_test::num(info.param.irq) + "Mask" +
                                  kivo_test::hex(info.param.before);
                         });

TEST_F(UartTest, ShutdownSilencesTheUartThenMasksThenRestoresTheVector) {
  fifo_answer(0x01);
  const far_ptr old{0x00A0, 0x0070};
  fake::vectors[12] = old;
  InitPort();
  fake::port_log.clear();
  std::vector<std::string> order;
  fake::on_write(PIC_MASK, [&](uint8_t v) {
    pic_mask = v;
    order.push_back(fake::vectors[12] == old ? "mask after vector" : "mask before vector");
  });
  ShutdownPort();
  std::vector<std::pair<uint16_t, uint8_t>> got;
  for (const auto& a : writes()) got.emplace_back(a.port, a.value);
  // The latch closed (a game may have left it open), silenced, masked; after the vector, the
  // registers as found: MCR and IER 00, then the divisor 000C and the line control 00.
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint8_t>>{{COM1 + 3, 0x03},
                                                            {COM1 + 1, 0x00},
                                                            {COM1 + 4, 0x00},
                                                            {COM1 + 2, 0x00},
                                                            {PIC_MASK, 0xFF},
                                                            {COM1 + 4, 0x00},
                                                            {COM1 + 1, 0x00},
                                                            {COM1 + 3, 0x80},
                                                            {COM1 + 1, 0x00},
                                                            {COM1 + 0, 0x0C},
                                                            {COM1 + 3, 0x00}}));
  EXPECT_EQ(order, (std::vector<std::string>{"mask before vector"}));
  EXPECT_EQ(fake::vectors[12], old);
  EXPECT_TRUE(fake::interrupts_enabled);
}

TEST_F(UartTest, ShutdownBeforeInitPortTouchesNothing) {
  uart = -1;
  irq = -1;
  fake::vectors[8] = far_ptr{1, 2};
  fake::vectors[7] = far_ptr{3, 4};
  ShutdownPort();
  EXPECT_TRUE(fake::port_log.empty());
  EXPECT_EQ(fake::vectors[8], (far_ptr{1, 2}));
  EXPECT_EQ(fake::vectors[7], (far_ptr{3, 4}));
  EXPECT_EQ(fake::disable_calls, 0);
}

TEST_F(UartTest, SecondShutdownTouchesNothing) {
  fifo_answer(0x01);
  InitPort();
  ShutdownPort();
  fake::port_log.clear();
  fake::vectors[12] = far_ptr{9, 9};
  ShutdownPort();
  EXPECT_TRUE(fake::port_log.empty());
  EXPECT_EQ(fake::vectors[12], (far_ptr{9, 9}));
}

class BadIrqTest : public UartTest, public ::testing::WithParamInterface<int16_t> {};

// An IRQ no card can be on (the timer, the keyboard, beyond the second controller) is refused
// before anything is touched, through the one exit with a message.
TEST_P(BadIrqTest, IsRefusedBeforeAnyPortMaskOrVector) {
  irq = GetParam();
  far_ptr before[256];
  std::memcpy(before, fake::vectors, sizeof before);
  try {
    InitPort();
    FAIL() << "InitPort returned";
  } catch (const fake::exit_called& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_TRUE(fake::port_log.empty());
  EXPECT_EQ(std::memcmp(before, fake::vectors, sizeof before), 0);
  EXPECT_NE(fake::console.find("IRQ " + std::to_string(GetParam())), std::string::npos)
      << fake::console;
  EXPECT_NE(fake::console.find("2 to 15"), std::string::npos) << fake::console;
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, BadIrqTest,
                         ::testing::Values(int16_t(0), int16_t(1), int16_t(16), int16_t(-1),
                                           int16_t(-2), int16_t(1000), int16_t(-32768)),
                         [](const auto& info) { return "Irq" + kivo_test::num(info.param); });

// ---- Lines of the second controller --------------------------------------------------------

struct high_case {
  const char* name;
  int16_t irq;
  int vector;
  uint8_t master, slave;        // the masks InitPort finds
  uint8_t master_on, slave_on;  // and leaves while the port is taken
};

class HighLineTest : public UartTest, public ::testing::WithParamInterface<high_case> {};

// Both masks before, during and after, the vector hooked and given back, and no other vector
// touched (IRQ 2's own vector 0x0A included, as 2 is answered by line 9).
TEST_P(HighLineTest, HooksItsVectorOpensLineAndCascadeAndPutsBothBack) {
  const high_case& c = GetParam();
  irq = c.irq;
  pic_mask = c.master;
  pic2_mask = c.slave;
  for (int n = 0; n < 256; ++n) fake::vectors[n] = far_ptr{uint16_t(n), 0xF000};
  far_ptr before[256];
  std::memcpy(before, fake::vectors, sizeof before);
  fifo_answer(0xC1);
  InitPort();
  EXPECT_EQ(irqintnum, c.vector);
  EXPECT_EQ(oldirqvect, before[c.vector]);
  EXPECT_EQ(fake::handler_at(fake::vectors[c.vector]), &isr_16550);
  for (int n = 0; n < 256; ++n) {
    if (n == c.vector) continue;
    EXPECT_EQ(fake::vectors[n], before[n]) << "vector " << n;
  }
  EXPECT_EQ(pic_mask, c.master_on);
  EXPECT_EQ(pic2_mask, c.slave_on);
  EXPECT_EQ(fake::written_to(PIC_COMMAND), bytes_of({0xC1})) << "the cascade first";
  EXPECT_TRUE(fake::written_to(PIC2_COMMAND).empty());
  EXPECT_EQ(fake::written_to(PIC_MASK).size(), (c.master & 0x04) ? 1u : 0u)
      << "an open cascade is left alone";

  ShutdownPort();
  EXPECT_EQ(pic_mask, c.master);
  EXPECT_EQ(pic2_mask, c.slave);
  EXPECT_EQ(std::memcmp(before, fake::vectors, sizeof before), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HighLineTest,
    ::testing::Values(high_case{"Irq10BothMasked", 10, 0x72, 0xFF, 0xFF, 0xFB, 0xFB},
                      high_case{"Irq10CascadeOpen", 10, 0x72, 0xB8, 0xFF, 0xB8, 0xFB},
                      high_case{"Irq15FoundOpen", 15, 0x77, 0x04, 0x7F, 0x00, 0x7F},
                      high_case{"Irq8", 8, 0x70, 0xFF, 0x01, 0xFB, 0x00},
                      high_case{"Irq2IsLine9", 2, 0x71, 0xBC, 0xFF, 0xB8, 0xFD},
                      high_case{"Irq11OthersKept", 11, 0x73, 0x00, 0x5A, 0x00, 0x52},
                      high_case{"Irq12", 12, 0x74, 0xFE, 0x10, 0xFA, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole sequence for COM1 on IRQ 10: the line, then the cascade, then the UART's
// interrupts and the priority command; given back in the reverse order of need.
TEST_F(UartTest, HighLineInitAndShutdownInOrder) {
  irq = 10;
  fifo_answer(0xC1);
  com.mcr = 0x00;
  InitPort();
  std::vector<std::pair<uint16_t, uint8_t>> expected = {
      {COM1 + 3, 0x80}, {COM1 + 1, 0x00}, {COM1 + 0, 12},   {COM1 + 3, 0x03},
      {COM1 + 2, 0x41}, {COM1 + 1, 0x00}, {COM1 + 4, 0x0B}, {PIC2_MASK, 0xFB},
      {PIC_MASK, 0xFB}, {COM1 + 1, 0x07}, {0x20, 0xC1}};
  std::vector<std::pair<uint16_t, uint8_t>> got;
  for (const auto& a : writes()) got.emplace_back(a.port, a.value);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(interrupts_at_ier, (std::vector<bool>{true, true, false}));

  fake::port_log.clear();
  ShutdownPort();
  got.clear();
  for (const auto& a : writes()) got.emplace_back(a.port, a.value);
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint8_t>>{{COM1 + 3, 0x03},
                                                            {COM1 + 1, 0x00},
                                                            {COM1 + 4, 0x00},
                                                            {COM1 + 2, 0x00},
                                                            {PIC2_MASK, 0xFF},
                                                            {PIC_MASK, 0xFF},
                                                            {COM1 + 4, 0x00},
                                                            {COM1 + 1, 0x00},
                                                            {COM1 + 3, 0x80},
                                                            {COM1 + 1, 0x00},
                                                            {COM1 + 0, 0x0C},
                                                            {COM1 + 3, 0x00}}));
  EXPECT_TRUE(fake::interrupts_enabled);
}

// While the port is taken others may change the masks (the game opens a line of its own):
// ShutdownPort puts back only the two bits InitPort changed.
TEST_F(UartTest, HighLineShutdownKeepsOtherBitsChangedMeanwhile) {
  irq = 10;
  fifo_answer(0x01);
  InitPort();
  ASSERT_EQ(pic2_mask, 0xFB);
  ASSERT_EQ(pic_mask, 0xFB);
  pic2_mask = 0xFA;  // line 8 opened
  pic_mask = 0x7B;   // line 7 opened
  ShutdownPort();
  EXPECT_EQ(pic2_mask, 0xFE);
  EXPECT_EQ(pic_mask, 0x7F);
}

// Each read-modify-write of a mask runs with interrupts off from the read to the write: a
// handler run between them (a game's, a resident program's on the timer) could change the
// mask, and the write would undo it. On both controllers, at InitPort and at ShutdownPort.
TEST_F(UartTest, MaskChangesRunWithInterruptsOff) {
  for (int16_t line : {int16_t(4), int16_t(10)}) {
    irq = line;
    fifo_answer(0x01);
    std::vector<bool> flag_at_mask;  // the interrupt flag at each mask access
    for (uint16_t port : {PIC_MASK, PIC2_MASK}) {
      uint8_t* mask = port == PIC_MASK ? &pic_mask : &pic2_mask;
      fake::on_read(port, [&flag_at_mask, mask] {
        flag_at_mask.push_back(fake::interrupts_enabled);
        return *mask;
      });
      fake::on_write(port, [&flag_at_mask, mask](uint8_t v) {
        flag_at_mask.push_back(fake::interrupts_enabled);
        *mask = v;
      });
    }
    pic_mask = pic2_mask = 0xFF;
    InitPort();
    ShutdownPort();
    EXPECT_EQ(flag_at_mask.size(), line < 8 ? 4u : 8u) << "line " << line;
    for (bool on : flag_at_mask) EXPECT_FALSE(on) << "line " << line;
    EXPECT_TRUE(fake::interrupts_enabled);
  }
}

// The handler InitPort hooks on a line of the second controller ends each interrupt on both
// controllers, the second first; the handler on a line of the master never touches the second.
struct eoi_case {
  int16_t irq;
  std::vector<uint16_t> eoi_ports;
};

class HighLineEoiTest : public UartTest, public ::testing::WithParamInterface<eoi_case> {};

TEST_P(HighLineEoiTest, HookedHandlerEndsTheInterruptOnEachControllerInOrder) {
  irq = GetParam().irq;
  fifo_answer(0x01);
  InitPort();
  // Its line in service, as the acknowledge leaves it.
  int16_t line = irq == 2 ? 9 : irq;
  answer_in_service(line < 8 ? PIC_COMMAND : PIC2_COMMAND, uint8_t(1u << (line & 7)));
  pc_handler hooked = fake::handler_at(fake::vectors[irqintnum]);
  ASSERT_EQ(hooked, &isr_8250);
  uint8_t out[] = {0x55};
  write_bytes(out, 1);
  com.iir = {0x02};  // a transmit interrupt, then none
  com.sent.clear();  // the divisor latch shares the transmit register's port
  fake::port_log.clear();
  hooked();
  EXPECT_EQ(com.sent, bytes_of({0x55}));
  std::vector<uint16_t> eois;
  bool after_byte = false;
  for (const auto& a : fake::port_log) {
    if (a.write && a.port == COM1 + UART_THR) after_byte = true;
    bool ocw3 = (a.value & 0x18) == 0x08;  // selects what the command port reads
    if (a.write && !ocw3 && (a.port == PIC_COMMAND || a.port == PIC2_COMMAND)) {
      EXPECT_EQ(a.value, 0x20);
      EXPECT_TRUE(after_byte) << "the end of interrupt comes after the work";
      eois.push_back(a.port);
    }
  }
  EXPECT_EQ(eois, GetParam().eoi_ports);
}

INSTANTIATE_TEST_SUITE_P(Lines, HighLineEoiTest,
                         ::testing::Values(eoi_case{4, {PIC_COMMAND}}, eoi_case{7, {PIC_COMMAND}},
                                           eoi_case{2, {PIC2_COMMAND, PIC_COMMAND}},
                                           eoi_case{8, {PIC2_COMMAND, PIC_COMMAND}},
                                           eoi_case{10, {PIC2_COMMAND, PIC_COMMAND}},
                                           eoi_case{15, {PIC2_COMMAND, PIC_COMMAND}}),
                         [](const auto& info) { return "Irq" + kivo_test::num(info.param.irq); });

// On the lowest line of either controller the vector also comes with nothing in service
// there: the 8259's spurious interrupt. Then the handler serves nothing and ends nothing but
// the master's cascade (for IRQ 15), which the acknowledge did put in service; the command
// port reads IRR again afterwards. Other lines never read the in-service register.
struct spurious_case {
  const char* name;
  int16_t irq;
  uint8_t in_service;  // what the line's controller reports in service
  std::vector<uint16_t> eoi_ports;
  bool served;
};

class SpuriousTest : public UartTest, public ::testing::WithParamInterface<spurious_case> {};

TEST_P(SpuriousTest, HandlerTellsASpuriousInterruptFromItsOwn) {
  const spurious_case& c = GetParam();
  irq = c.irq;
  for (uint8_t fifo : {uint8_t(0xC1), uint8_t(0x01)}) {
    fake::port_log.clear();
    fifo_answer(fifo);
    InitPort();
    answer_in_service(c.irq < 8 ? PIC_COMMAND : PIC2_COMMAND, c.in_service);
    pc_handler hooked = fake::handler_at(fake::vectors[irqintnum]);
    com.iir = {0x02};  // a transmit interrupt, then none
    fake::port_log.clear();
    uint32_t tx = numTxInterrupts.load();
    hooked();
    std::vector<uint16_t> eois;
    std::vector<uint8_t> selects;
    bool uart_touched = false;
    for (const auto& a : fake::port_log) {
      if (a.port >= COM1 && a.port < COM1 + 8) uart_touched = true;
      if (!a.write || (a.port != PIC_COMMAND && a.port != PIC2_COMMAND)) continue;
      if ((a.value & 0x18) == 0x08) selects.push_back(a.value);
      else eois.push_back(a.port);
    }
    EXPECT_EQ(eois, c.eoi_ports) << c.name << " fifo " << int(fifo);
    EXPECT_EQ(uart_touched, c.served) << c.name;
    EXPECT_EQ(numTxInterrupts.load(), tx + (c.served ? 1u : 0u)) << c.name;
    bool lowest = (c.irq & 7) == 7;
    EXPECT_EQ(selects, lowest ? bytes_of({0x0B, 0x0A}) : std::vector<uint8_t>{}) << c.name;
    ShutdownPort();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SpuriousTest,
    ::testing::Values(spurious_case{"Irq7Own", 7, 0x80, {PIC_COMMAND}, true},
                      spurious_case{"Irq7Spurious", 7, 0x01, {}, false},
                      spurious_case{"Irq15Own", 15, 0x80, {PIC2_COMMAND, PIC_COMMAND}, true},
                      spurious_case{"Irq15Spurious", 15, 0x20, {PIC_COMMAND}, false},
                      spurious_case{"Irq4NeverLooks", 4, 0x00, {PIC_COMMAND}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- GetUart ---------------------------------------------------------------------------------

enum class bios_kind { none, isa, mca };

struct getuart_case {
  const char* name;
  bios_kind bios;
  int16_t comport;
  int16_t irq_given;
  int16_t uart_given;
  int16_t irq;
  uint16_t uart;
  bool looks;  // says where it looks (with the port and irq it ends with), or prints nothing
};

// What GetUart prints when the bus table is asked: the port and irq it settled on.
std::string looking_for(uint16_t port, int16_t irq) {
  char text[64];
  std::snprintf(text, sizeof text, "Looking for UART at port 0x%x, irq %d...\n\n", unsigned(port),
                irq);
  return text;
}

class GetUartTest : public DriverTest, public ::testing::WithParamInterface<getuart_case> {};

TEST_P(GetUartTest, FillsOnlyWhatIsMissingFromTheBusTable) {
  const getuart_case& c = GetParam();
  if (c.bios != bios_kind::none) fake::bios_config_table(c.bios == bios_kind::mca);
  int called = 0;
  int number = 0;
  uint8_t ah = 0;
  auto table = fake::bios;
  fake::bios = [&](int n, const pc_regs* in, pc_regs* out, pc_sregs* s) {
    ++called;
    number = n;
    ah = in->h.ah;
    if (table) {
      table(n, in, out, s);
    } else {
      *out = *in;
      out->x.cflag = 1;
    }
  };
  comport = c.comport;
  irq = c.irq_given;
  uart = c.uart_given;
  GetUart();
  EXPECT_EQ(called, 1);
  EXPECT_EQ(number, 0x15);
  EXPECT_EQ(ah, 0xC0);
  EXPECT_EQ(irq, c.irq);
  EXPECT_EQ(uint16_t(uart), c.uart);
  EXPECT_EQ(fake::console, c.looks ? looking_for(c.uart, c.irq) : "");
  EXPECT_TRUE(fake::port_log.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Buses, GetUartTest,
    ::testing::Values(getuart_case{"isa_com1", bios_kind::isa, 1, -1, -1, 4, 0x3F8, true},
                      getuart_case{"isa_com2", bios_kind::isa, 2, -1, -1, 3, 0x2F8, true},
                      getuart_case{"isa_com3", bios_kind::isa, 3, -1, -1, 4, 0x3E8, true},
                      getuart_case{"isa_com4", bios_kind::isa, 4, -1, -1, 3, 0x2E8, true},
                      getuart_case{"mca_com1", bios_kind::mca, 1, -1, -1, 4, 0x3F8, true},
                      getuart_case{"mca_com3", bios_kind::mca, 3, -1, -1, 3, 0x3220, true},
                      getuart_case{"mca_com4", bios_kind::mca, 4, -1, -1, 3, 0x3228, true},
                      getuart_case{"no_query_com3", bios_kind::none, 3, -1, -1, 4, 0x3E8, false},
                      getuart_case{"no_query_com2", bios_kind::none, 2, -1, -1, 3, 0x2F8, false},
                      getuart_case{"port_given", bios_kind::isa, 2, -1, 0x2A0, 3, 0x2A0, true},
                      getuart_case{"irq_given", bios_kind::mca, 3, 5, -1, 5, 0x3220, true},
                      getuart_case{"both_given", bios_kind::isa, 1, 7, 0x100, 7, 0x100, true},
                      getuart_case{"no_query_port_given", bios_kind::none, 4, -1, 0x3F8, 3, 0x3F8,
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Only bit 0x02 of the first feature byte says Micro Channel.
TEST_F(DriverTest, OtherFeatureBitsMeanIsa) {
  fake::bios_config_table(false);
  fake::poke(far_ptr{0xE6F5 + 5, 0xF000}, 0xFD);
  comport = 3;
  irq = -1;
  uart = -1;
  GetUart();
  EXPECT_EQ(uart, 0x3E8);
  EXPECT_EQ(irq, 4);
}

}  // namespace
}  // namespace drv
