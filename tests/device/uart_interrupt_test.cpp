// UART interrupts through the 8259 and the virtual CPU: a small interrupt-driven driver on
// COM1 (IRQ 4, vector 0x0C), as the bench's device under test.
#include <sys/resource.h>

#include <cstring>
#include <string>

#include "bench.h"
#include "bench_driver.h"
#include "platform/host/devices/pic.h"

namespace bench {
namespace {

using vpc::uart_chip;

class interrupts_test : public machine_test {
 protected:
  // The setup of a driver: divisor, FIFO, vector, unmask, then the UART's interrupts.
  void hook(unsigned divisor, uint8_t fcr, uint8_t ier, uint8_t mcr = 0x0B) {
    hook_driver(divisor, fcr, ier, mcr);
  }
};

TEST_F(interrupts_test, ThrEmptyRaisedAtOnceWhenEnabled) {
  for (uart_chip chip : {uart_chip::uart8250, uart_chip::uart16550a}) {
    boot(chip);
    hook(1, 0x41, IER_THRI);
    ASSERT_TRUE(wait_until([] { return interrupts.load() >= 1; }));
    EXPECT_EQ(iir_log[0] & 0x0F, IIR_THRI);
    EXPECT_EQ(iir_log[0] & 0xC0, chip == uart_chip::uart16550a ? 0xC0 : 0x00);
    // Reading IIR acknowledged it: nothing more comes.
    settle_interrupts();
    EXPECT_EQ(interrupts.load(), 1);
    EXPECT_EQ(in(IIR)&0x0F, IIR_NONE);
    vpc::vpc_shutdown();
  }
}

TEST_F(interrupts_test, Out2GatesTheInterruptLine) {
  boot();
  hook(1, 0x41, IER_THRI, 0x03);  // DTR and RTS, but OUT2 off
  settle_interrupts();
  EXPECT_EQ(interrupts.load(), 0);
  EXPECT_EQ(in(IIR)&0x0F, IIR_THRI) << "pending, only the line is gated";
  EXPECT_EQ(in(IIR)&0x0F, IIR_NONE) << "reading IIR took the pending THRE";
  out(IER, 0);
  out(IER, IER_THRI);  // pending again, now with the line enabled
  out(MCR, 0x0B);
  EXPECT_TRUE(wait_until([] { return interrupts.load() == 1; }));
}

TEST_F(interrupts_test, IirReportsSourcesInPriorityOrderAndEachClearsItsOwnWay) {
  boot();
  program(1);
  out(FCR, 0x01);  // trigger level 1
  far().set_rules([] {
    vpc::fault_rules r;
    r.parity_at = {0};
    return r;
  }());
  far().far_send({0x5A});
  ASSERT_TRUE(wait_until([this] { return received() == 1; }));
  far().far_lines(true, false, false, false);  // a modem status change
  out(IER, IER_RDA | IER_THRI | IER_RLS | IER_MSI);
  struct step {
    uint8_t iir;
    uint16_t clear_by;  // the read that clears this source
  };
  const step steps[] = {{IIR_RLS, LSR}, {IIR_RDA, RBR}, {IIR_THRI, IIR}, {IIR_MSI, MSR}};
  for (const step& s : steps) {
    EXPECT_EQ(in(IIR), 0xC0 | s.iir);
    // The THR-empty source is cleared by the IIR read that reported it.
    if (s.clear_by != IIR) in(s.clear_by);
  }
  EXPECT_EQ(in(IIR), 0xC1);
}

TEST_F(interrupts_test, LoopbackHoldsTheInterruptLineOff) {
  boot();
  hook(1, 0x41, IER_THRI, 0x1B);  // OUT2 set, but in loopback
  settle_interrupts();
  EXPECT_EQ(interrupts.load(), 0);
  EXPECT_EQ(in(IIR), 0xC0 | IIR_THRI) << "the source is there for polling";
  out(IER, 0);
  out(IER, IER_THRI);
  out(MCR, 0x0B);  // out of loopback: the pending source reaches the 8259
  EXPECT_TRUE(wait_until([] { return interrupts.load() == 1; }));
}

TEST_F(interrupts_test, WritingThrClearsThrEmpty) {
  boot(uart_chip::uart8250);
  program(384);  // 300 bit/s: the first byte is still shifting out when the second comes,
                 // however slow this thread is (33 ms a character)
  out(IER, IER_THRI);
  EXPECT_EQ(in(IIR), IIR_THRI);
  out(IER, 0);
  out(IER, IER_THRI);
  out(THR, 0x31);  // into the shift register at once: THR is empty again
  EXPECT_EQ(in(IIR), IIR_THRI);
  out(THR, 0x32);  // waits in THR behind the first
  EXPECT_EQ(in(IIR), IIR_NONE);
  EXPECT_EQ(in(LSR) & (LSR_THRE | LSR_TEMT), 0);
  ASSERT_TRUE(far().wait_sent(2, 5000));
  EXPECT_EQ(far().take_sent(), (std::vector<uint8_t>{0x31, 0x32}));
}

TEST_F(interrupts_test, ReceiveTriggerLevelRaisesAtItsByte) {
  struct row {
    uint8_t fcr;
    int level;
  };
  const row rows[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}};
  for (const row& r : rows) {
    boot();
    // 300 baud: 33 ms per character, a time-out only after 133 ms, so the first interrupt
    // must be the trigger level's, and a slow host still takes it before the next byte.
    hook(384, r.fcr, IER_RDA);
    std::vector<uint8_t> bytes(size_t(r.level), 0);
    for (int i = 0; i < r.level; i++) bytes[size_t(i)] = uint8_t(0x30 + i);
    far().far_send(bytes);
    ASSERT_TRUE(wait_until([&] { return rx_count.load() == r.level; }));
    EXPECT_EQ(iir_log[0], 0xC0 | IIR_RDA) << "level " << r.level;
    EXPECT_EQ(received_at_irq[0], uint64_t(r.level)) << "level " << r.level;
    EXPECT_EQ(rx(), bytes);
    vpc::vpc_shutdown();
  }
}

TEST_F(interrupts_test, TimeOutDeliversTheLastBytesBelowTheTrigger) {
  for (int count : {1, 2, 3}) {
    boot();
    hook(12, 0x41, IER_RDA);  // trigger 4 at 9600 baud
    uint64_t c = com1().character_time_ns();
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; i++) bytes.push_back(uint8_t(0xF0 + i));
    auto start = std::chrono::steady_clock::now();
    far().far_send(bytes);
    ASSERT_TRUE(wait_until([&] { return rx_count.load() == count; }));
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    EXPECT_EQ(iir_log[0], 0xC0 | IIR_TIMEOUT) << count << " bytes";
    EXPECT_EQ(rx(), bytes);
    // Not before the characters arrived and four more character times passed.
    EXPECT_GE(uint64_t(elapsed), uint64_t(count + 4) * c * 95 / 100);
    EXPECT_EQ(in(IIR), 0xC1) << "reading the FIFO empty cleared the time-out";
    vpc::vpc_shutdown();
  }
}

// The game's wait polls with the devices' next event as its time-out, its signal held back
// outside the poll: six characters at 9600, trigger 4, come in while the driver's thread does
// nothing but that poll. The far end's bytes (another thread's request) cut the poll short,
// the fourth raises the trigger, and the last two come by the character time-out, an event of
// the machine's own that no other thread asks for. Each poll has half a minute's deadline and
// returns long before it; afterwards the timer's signal serves the machine again.
TEST_F(interrupts_test, TheGamesWaitTakesInterruptsInItsOwnPoll) {
  boot();
  hook(12, 0x41, IER_RDA);
  std::vector<uint8_t> bytes = {0x70, 0x31, 0x70, 0x33, 0x34, 0x70};
  vpc::cpu_poll_begin();
  far().far_send(bytes);
  constexpr uint64_t LONG = 30000000000u;
  int passes = 0;
  uint64_t late = 0;
  while (rx_count.load() < int(bytes.size()) && passes < 1000) {
    uint64_t deadline = vpc::now_ns() + LONG;
    vpc::cpu_wait_begin();
    vpc::cpu_poll(nullptr, 0, deadline);
    vpc::cpu_wait_end();
    if (vpc::now_ns() >= deadline) late++;
    passes++;
  }
  vpc::cpu_poll_end();
  EXPECT_EQ(late, 0u) << "a poll ran to its deadline";
  EXPECT_EQ(rx(), bytes);
  EXPECT_EQ(iir_log[sources_seen.load() - 1], 0xC0 | IIR_TIMEOUT);
  far().far_send({0x35, 0x36});
  EXPECT_TRUE(wait_until([&] { return rx_count.load() == int(bytes.size()) + 2; }));
}

// The character time-out indication is cleared by a read of the receiver buffer, not by a
// character that arrives after it (that restarts the timer only). Polled, OUT2 clear, at 300
// bit/s (33 ms a character): the second character lands well inside the four character times
// after which the chip would indicate again anyway, however slow this thread is, so a model
// that let the arrival clear the indication shows IIR 0xC1 there. The 8250 and the 16550 with
// its FIFOs off have no time-out: a character is a request at once, and the second overruns it.
TEST_F(interrupts_test, TimeOutStaysUntilTheReceiverIsRead) {
  struct row {
    uart_chip chip;
    uint8_t fcr;
    uint8_t first, second, after_read, later;  // IIR's bits 0..3 at each step
  };
  const row rows[] = {
      {uart_chip::uart8250, 0x00, IIR_RDA, IIR_RDA, IIR_NONE, IIR_NONE},
      {uart_chip::uart16550a, 0x00, IIR_RDA, IIR_RDA, IIR_NONE, IIR_NONE},
      {uart_chip::uart16550a, 0x41, IIR_TIMEOUT, IIR_TIMEOUT, IIR_NONE, IIR_TIMEOUT},
      {uart_chip::uart16550a, 0x81, IIR_TIMEOUT, IIR_TIMEOUT, IIR_NONE, IIR_TIMEOUT},
  };
  for (const row& r : rows) {
    boot(r.chip);
    program(384);
    out(FCR, r.fcr);
    out(IER, IER_RDA);
    out(MCR, 0x03);
    std::string name = std::string(r.chip == uart_chip::uart8250 ? "8250" : "16550") + " FCR " +
                       std::to_string(r.fcr);
    far().far_send({0x11});
    ASSERT_TRUE(wait_until([] { return (in(IIR)&IIR_NONE) == 0; })) << name;
    EXPECT_EQ(in(IIR)&0x0F, r.first) << name;
    far().far_send({0x22});
    ASSERT_TRUE(wait_until([this] { return received() == 2; })) << name;
    EXPECT_EQ(in(IIR)&0x0F, r.second) << name << ": after the second character";
    in(RBR);
    EXPECT_EQ(in(IIR)&0x0F, r.after_read) << name << ": the read cleared it";
    if (r.later != IIR_NONE) {
      // One character left: the timer, restarted by the read, runs out again.
      EXPECT_TRUE(wait_until([] { return (in(IIR)&0x0F) == IIR_TIMEOUT; })) << name;
      EXPECT_EQ(in(RBR), 0x22) << name;
    } else {
      EXPECT_EQ(in(LSR)&LSR_DR, 0) << name << ": nothing left";
    }
    EXPECT_EQ(in(IIR)&0x0F, IIR_NONE) << name;
    vpc::vpc_shutdown();
  }
}

// Two UARTs on one line, as COM1 and COM3 share IRQ 4 on ISA. COM1 asks (THR empty, OUT2
// set); what the 8259 sees depends on COM3 and the bus. IRQ 4 is masked, so IRR shows the
// line's level (set by its rising edge, cleared when it falls) without a handler taking it.
TEST_F(interrupts_test, SharedLineFollowsTheBus) {
  struct row {
    const char* name;
    vpc::bus_kind bus;
    uint8_t com3_mcr, com3_ier;
    bool line;           // IRQ 4 with both set up
    bool line_released;  // after COM3's MCR goes to 0 (OUT2 off)
  };
  const row rows[] = {
      {"ISA, COM3 OUT2 clear", vpc::bus_kind::isa, 0x03, 0, true, true},
      {"ISA, COM3 OUT2 set, idle: it holds the line low", vpc::bus_kind::isa, 0x0B, 0, false, true},
      {"ISA, both asking", vpc::bus_kind::isa, 0x0B, IER_THRI, true, true},
      {"ISA, COM3 in loopback: its buffer is off", vpc::bus_kind::isa, 0x1B, 0, true, true},
      {"Micro Channel, COM3 OUT2 set, idle: shared", vpc::bus_kind::mca, 0x0B, 0, true, true},
  };
  constexpr uint16_t COM3 = 0x3E8;
  for (uart_chip chip : {uart_chip::uart8250, uart_chip::uart16550a}) {
    for (const row& r : rows) {
      vpc::machine_settings s = settings(chip);
      s.bus = r.bus;
      s.com[2].base = COM3;
      s.com[2].irq = 4;
      boot(s);
      pc_outp(0x21, 0x10);
      out(IER, IER_THRI);
      out(MCR, 0x0B);
      pc_outp(COM3 + MCR, r.com3_mcr);
      pc_outp(COM3 + IER, r.com3_ier);
      std::string name = std::string(r.name) + (chip == uart_chip::uart8250 ? ", 8250" : ", 16550");
      EXPECT_EQ((vpc::master_pic().irr() & 0x10) != 0, r.line) << name;
      pc_outp(COM3 + MCR, 0x00);
      EXPECT_EQ((vpc::master_pic().irr() & 0x10) != 0, r.line_released) << name;
      // Last: reading IIR while it shows THR empty takes that source.
      EXPECT_EQ(pc_inp(COM1 + IIR) & 0x0F, IIR_THRI) << name << ": COM1 asked throughout";
      vpc::vpc_shutdown();
    }
  }
}

// The request a neighbour held low reaches the CPU when it lets go (its OUT2 off: the edge),
// and is served then; the unused port never disturbed anything.
TEST_F(interrupts_test, RequestHeldLowByANeighbourComesWhenItLetsGo) {
  constexpr uint16_t COM3 = 0x3E8;
  for (uart_chip chip : {uart_chip::uart8250, uart_chip::uart16550a}) {
    vpc::machine_settings s = settings(chip);
    s.com[2].base = COM3;
    s.com[2].irq = 4;
    boot(s);
    pc_outp(COM3 + MCR, 0x0B);  // COM3 drives IRQ 4, with nothing to ask
    hook(1, 0x41, IER_THRI);
    settle_interrupts();
    EXPECT_EQ(interrupts.load(), 0);
    pc_outp(COM3 + MCR, 0x00);
    ASSERT_TRUE(wait_until([] { return interrupts.load() == 1; }));
    EXPECT_EQ(iir_log[0] & 0x0F, IIR_THRI);
    EXPECT_EQ(vpc::master_pic().isr(), 0x00);
    vpc::vpc_shutdown();
  }
}

// What IRQ 7's vector found on entry; it ends nothing (nothing of its own is in service).
std::atomic<int> spurious_runs{0};
uint8_t isr_at_spurious = 0xFF;
void spurious_probe() {
  spurious_runs++;
  pc_outp(0x20, 0x0B);
  isr_at_spurious = pc_inp(0x20);
  pc_outp(0x20, 0x0A);
}

// A driver that takes back its UART's request with interrupts off (it reads the register that
// clears the source) leaves the 8259 nothing to answer when they come on again: the CPU takes
// IRQ 7's vector with nothing in service, and the UART's own handler does not run.
TEST_F(interrupts_test, RequestTakenBackWithInterruptsOffIsSpurious) {
  struct row {
    const char* name;
    uart_chip chip;
    uint8_t fcr, ier;
    const char* fault;
    uint16_t clear_by;  // the read that takes the source back
    uint8_t iir;        // the source, as IIR shows it before
  };
  const row rows[] = {
      {"8250 THR empty", uart_chip::uart8250, 0x00, IER_THRI, "seed=1", IIR, IIR_THRI},
      {"16550 THR empty", uart_chip::uart16550a, 0x01, IER_THRI, "seed=1", IIR, IIR_THRI},
      {"8250 received data", uart_chip::uart8250, 0x00, IER_RDA, "seed=1", RBR, IIR_RDA},
      {"16550 received data", uart_chip::uart16550a, 0x01, IER_RDA, "seed=1", RBR, IIR_RDA},
      {"8250 line status", uart_chip::uart8250, 0x00, IER_RLS, "parity@0", LSR, IIR_RLS},
      {"16550 line status", uart_chip::uart16550a, 0x01, IER_RLS, "parity@0", LSR, IIR_RLS},
  };
  for (const row& r : rows) {
    vpc::machine_settings s = settings(r.chip);
    s.com[0].fault = r.fault;
    boot(s);
    hook(1, r.fcr, 0);
    pc_setvect(0x0F, pc_handler_address(spurious_probe));
    spurious_runs = 0;
    pc_disable();
    out(IER, r.ier);  // THR empty asks at once
    if (r.ier != IER_THRI) {
      far().far_send({0x41});
      ASSERT_TRUE(wait_until([this] { return received() == 1; })) << r.name;
    }
    EXPECT_EQ(vpc::master_pic().irr() & 0x10, 0x10) << r.name << ": requested";
    EXPECT_TRUE(vpc::master_pic().output()) << r.name;
    if (r.clear_by == IIR) EXPECT_EQ(in(IIR)&0x0F, r.iir) << r.name;
    else in(r.clear_by);
    EXPECT_EQ(vpc::master_pic().irr() & 0x10, 0) << r.name << ": taken back";
    pc_enable();
    settle_interrupts();
    EXPECT_EQ(spurious_runs.load(), 1) << r.name;
    EXPECT_EQ(isr_at_spurious, 0x00) << r.name;
    EXPECT_EQ(interrupts.load(), 0) << r.name << ": the UART's handler did not run";
    EXPECT_EQ(vpc::master_pic().isr(), 0x00) << r.name;
    EXPECT_EQ(pc_inp(0x21) & 0x80, 0) << r.name << ": nothing masked";
    vpc::vpc_shutdown();
  }
}

TEST_F(interrupts_test, TwentyBytesGoOutAsSixteenThenFour) {
  boot();
  for (int i = 0; i < 20; i++) tx_bytes[i] = uint8_t(i == 5 ? 0x70 : i == 6 ? 0x00 : 0xE0 + i);
  hook(1, 0x41, 0);
  tx_total = 20;
  out(IER, IER_THRI);
  ASSERT_TRUE(far().wait_sent(20, 5000));
  ASSERT_TRUE(wait_until([] { return tx_bursts.load() >= 3; }));
  EXPECT_EQ(tx_burst_sizes[0], 16);
  EXPECT_EQ(tx_burst_sizes[1], 4);
  EXPECT_EQ(tx_burst_sizes[2], 0) << "the last THR-empty finds nothing to send";
  EXPECT_EQ(far().take_sent(), std::vector<uint8_t>(tx_bytes, tx_bytes + 20));
}

TEST_F(interrupts_test, FullTransmitFifoLosesFurtherWrites) {
  boot();
  program(12);
  out(FCR, 0x01);
  for (int i = 0; i < 20; i++) out(THR, uint8_t(i));
  // One character went straight into the shift register, sixteen wait in the FIFO.
  EXPECT_EQ(com1().counters().tx_lost, 3u);
  ASSERT_TRUE(far().wait_sent(17, 5000));
  std::vector<uint8_t> expected;
  for (int i = 0; i < 17; i++) expected.push_back(uint8_t(i));
  EXPECT_EQ(far().take_sent(), expected);
}

TEST_F(interrupts_test, EchoThroughTheLineIsByteExact) {
  boot();
  hook(1, 0x41, IER_RDA);
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; i++) all.push_back(uint8_t(i));
  all.insert(all.end(), {0x70, 0x70, 0x00, 0xFF, 0x00});
  far().far_send(all);
  ASSERT_TRUE(wait_until([&] { return rx_count.load() == int(all.size()); }));
  EXPECT_EQ(rx(), all);
  EXPECT_EQ(com1().counters().overruns, 0u);
}

TEST_F(interrupts_test, OverrunWhenTheReceiverIsFull) {
  struct row {
    uart_chip chip;
    uint8_t fcr;
    int sent;
    std::vector<uint8_t> kept;  // what the receiver holds afterwards
  };
  std::vector<uint8_t> sixteen;
  for (int i = 0; i < 16; i++) sixteen.push_back(uint8_t(0x40 + i));
  const row rows[] = {
      {uart_chip::uart8250, 0x00, 2, {0x41}},      // the holding register is overwritten
      {uart_chip::uart16550a, 0x00, 2, {0x41}},    // FIFOs off: the same
      {uart_chip::uart16550a, 0x01, 18, sixteen},  // FIFO keeps its 16, the rest are lost
  };
  for (const row& r : rows) {
    boot(r.chip);
    program(1);
    out(FCR, r.fcr);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < r.sent; i++) bytes.push_back(uint8_t(0x40 + i));
    far().far_send(bytes);
    ASSERT_TRUE(wait_until([&] { return received() == uint64_t(r.sent); }));
    uint8_t lsr = in(LSR);
    EXPECT_EQ(lsr & (LSR_OE | LSR_DR), LSR_OE | LSR_DR);
    EXPECT_EQ(in(LSR)&LSR_OE, 0) << "reading LSR clears OE";
    std::vector<uint8_t> kept;
    while (in(LSR)&LSR_DR) kept.push_back(in(RBR));
    EXPECT_EQ(kept, r.kept);
    EXPECT_EQ(com1().counters().overruns, uint64_t(r.sent) - r.kept.size());
    vpc::vpc_shutdown();
  }
}

// Interrupts off for N character times while the far end sends 40 bytes back to back at
// 38400: a program that keeps them off itself (busy on the driver's thread) loses what the
// chip loses, counted as overruns; the host taking the thread away (it sleeps in the host,
// neither running nor in HLT) costs nothing, the line held back meanwhile. The hold ends
// half a character from the nearest arrival, which host noise of tens of microseconds must
// not cross (at 115200 half a character is 43 us).
TEST_F(interrupts_test, InterruptsHeldOffLoseWhatTheChipLoses) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // There only a share of the thread's run time is the program's (the rest is the
  // instrumentation's), so a hold cannot be put at half a character from an arrival.
  GTEST_SKIP() << "the plain build counts the chip's losses";
#endif
  enum hold_kind { busy, host_stall };
  struct row {
    uart_chip chip;
    uint8_t fcr;
    int held;  // character times, counted from the first character's arrival
    hold_kind kind;
    int lost;
  };
  const row rows[] = {
      // The 8250 keeps one character: each one after it overwrites the last.
      {uart_chip::uart8250, 0x00, 0, busy, 0},
      {uart_chip::uart8250, 0x00, 1, busy, 1},
      {uart_chip::uart8250, 0x00, 8, busy, 8},
      {uart_chip::uart8250, 0x00, 200, busy, 39},  // all 40 come while held: all but one
      {uart_chip::uart8250, 0x00, 200, host_stall, 0},
      // A 16550 at the driver's trigger of 4 keeps 16 in its FIFO; the rest are lost.
      {uart_chip::uart16550a, 0x41, 8, busy, 0},
      {uart_chip::uart16550a, 0x41, 15, busy, 0},
      {uart_chip::uart16550a, 0x41, 16, busy, 1},
      {uart_chip::uart16550a, 0x41, 30, busy, 15},
      {uart_chip::uart16550a, 0x41, 200, busy, 24},
      {uart_chip::uart16550a, 0x41, 200, host_stall, 0},
  };
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 40; i++) bytes.push_back(uint8_t(i == 7 ? 0x70 : 0x30 + i));
  // A try in which the host preempted the test's thread is tried again (the last one counts
  // all the same): the table holds for a program that had its processor; what the host
  // takes, the model forgives only as well as the host's clocks tell it.
  auto preempted = [] {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nivcsw;
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << (r.chip == uart_chip::uart8250 ? "8250" : "16550") << " held " << r.held
                 << (r.kind == busy ? " busy" : " stalled"));
    bool conclusive = false;
    for (int attempt = 0; attempt < 20 && !conclusive; attempt++) {
      boot(r.chip);
      hook(3, r.fcr, IER_RDA);
      uint64_t c = com1().character_time_ns();
      long switches = preempted();
      pc_disable();
      far().far_send(bytes);
      while (!(in(LSR)&LSR_DR)) {
      }
      // Half a character past the last one to arrive while held, half before the next.
      uint64_t hold = uint64_t(r.held) * c + c / 2;
      if (r.kind == busy) {
        // In this thread's CPU time: a host that takes the processor away meanwhile holds
        // the line back by as much, so even a preempted try mostly holds.
        auto cpu = [] {
          timespec t;
          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
          return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
        };
        uint64_t from = cpu();
        while (cpu() - from < hold) {
        }
      } else {
        timespec t = {time_t(hold / 1000000000u), long(hold % 1000000000u)};
        nanosleep(&t, nullptr);
      }
      pc_enable();
      conclusive = preempted() == switches || attempt == 19;
      ASSERT_TRUE(wait_until([] { return com1().counters().received == 40; }));
      ASSERT_TRUE(
          wait_until([] { return uint64_t(rx_count.load()) + com1().counters().overruns == 40; }));
      if (conclusive) {
        EXPECT_EQ(com1().counters().overruns, uint64_t(r.lost));
      }
      vpc::vpc_shutdown();
    }
  }
}

// The machine's own timeline over COM1, with the host taking the driver's thread away for a
// millisecond after each of the first events the machine serves: inside a wake, between a
// character's arrival and the handler or the look that takes it, where the time is not the
// program's. (A host that did so after every event would leave the machine no time at all.)
int stalls_left = 0;  // the test's thread, in its wakes
uint64_t timeline_next(bool& strict, bool in_batch) {
  return vpc::vpc_uart(1)->next_event(strict, in_batch);
}
void timeline_advance_then_stall(uint64_t at) {
  vpc::vpc_uart(1)->advance_to(at);
  if (stalls_left == 0) return;
  stalls_left--;
  timespec stall = {0, 1000000};
  nanosleep(&stall, nullptr);
}
void timeline_flush(uint64_t horizon) { vpc::vpc_uart(1)->flush(horizon); }
const vpc::device_timeline stalling_timeline = {timeline_next, timeline_advance_then_stall,
                                                timeline_flush, 2000000};

// The host takes the driver's thread away while the machine serves the line, between each
// of 20 characters' arrival and the handler that reads it, while 40 come back to back at
// 38400 to a driver that keeps its interrupts on: that time is the host's, and nothing is
// lost on either chip. The machine's own work is the processor time it takes on the
// thread, not the wall time it spans: counted in wall time, a stall inside it was taken off
// the program's run time, which then went back, and the loss was the program's again.
TEST_F(interrupts_test, HostStallWhileTheMachineServesTheLineLosesNothing) {
  const struct {
    uart_chip chip;
    uint8_t fcr;
  } rows[] = {{uart_chip::uart8250, 0x00}, {uart_chip::uart16550a, 0x41}};
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 40; i++) bytes.push_back(uint8_t(i % 5 == 4 ? 0x70 : 0x30 + i));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.chip == uart_chip::uart8250 ? "8250" : "16550");
    boot(r.chip);
    hook(3, r.fcr, IER_RDA);  // 38400: a character every 260 us
    stalls_left = 20;
    vpc::cpu_set_timeline(&stalling_timeline);
    far().far_send(bytes);
    ASSERT_TRUE(wait_until([] { return com1().counters().received == 40; }));
    ASSERT_TRUE(
        wait_until([] { return uint64_t(rx_count.load()) + com1().counters().overruns == 40; }));
    EXPECT_EQ(com1().counters().overruns, 0u);
    EXPECT_EQ(rx(), bytes);
    vpc::vpc_shutdown();
  }
}

// A handler the machine runs inside its batch of events is the program's time when it works,
// and not when the host takes the thread away from it. The first handler entry holds on for
// four character times of an 8250 at 38400 before the usual handler reads the byte: spinning,
// characters are lost; asleep (the host has the thread), none is. A chip loses three or four
// there; the model decides the first loss and holds the later characters back on the line
// until the read, so only "some" is asked of it here.
enum class delay { spin, sleep };
std::atomic<int> delays_left{0};
delay handler_delay = delay::spin;
uint64_t delay_ns = 0;

void delaying_isr() {
  if (delays_left.load() > 0) {
    delays_left--;
    timespec start, t;
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint64_t until = uint64_t(start.tv_sec) * 1000000000u + uint64_t(start.tv_nsec) + delay_ns;
    for (;;) {
      clock_gettime(CLOCK_MONOTONIC, &t);
      uint64_t now = uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
      if (now >= until) break;
      if (handler_delay == delay::sleep) {
        timespec rest = {0, long(std::min<uint64_t>(until - now, 999999999u))};
        nanosleep(&rest, nullptr);  // cut short by the machine's own signal: looked at again
      }
    }
  }
  driver_isr();
}

TEST_F(interrupts_test, AHandlerAtWorkLosesCharactersAHandlerPreemptedNone) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer only a share of the program's run time counts (board/cpu.cpp).
  GTEST_SKIP() << "the plain build counts the chip's losses";
#endif
  for (delay d : {delay::spin, delay::sleep}) {
    SCOPED_TRACE(d == delay::spin ? "spinning" : "asleep");
    boot(uart_chip::uart8250);
    hook(3, 0x00, IER_RDA);  // 38400: a character every 260 us
    pc_setvect(0x0C, pc_handler_address(delaying_isr));
    handler_delay = d;
    delay_ns = 4 * com1().character_time_ns();
    delays_left = 1;
    std::vector<uint8_t> bytes(12);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(0x41 + i);
    far().far_send(bytes);
    ASSERT_TRUE(wait_until([&] { return com1().counters().received == bytes.size(); }));
    ASSERT_TRUE(wait_until(
        [&] { return uint64_t(rx_count.load()) + com1().counters().overruns == bytes.size(); }));
    if (d == delay::spin) {
      EXPECT_GE(com1().counters().overruns, 1u);
      EXPECT_LE(com1().counters().overruns, 4u);
    } else {
      EXPECT_EQ(com1().counters().overruns, 0u);
      EXPECT_EQ(rx(), bytes);
    }
    vpc::vpc_shutdown();
  }
}

TEST_F(interrupts_test, LineErrorsFromTheFaultWireShowInLsr) {
  struct row {
    const char* rule;
    uint8_t bit;
    uint8_t byte;  // as received
  };
  const row rows[] = {{"parity@0", LSR_PE, 0x41},
                      {"framing@0", LSR_FE, 0x41},
                      {"break@0", LSR_BI, 0x00},
                      {"overrun@0", LSR_OE, 0x41}};
  for (const row& r : rows) {
    vpc::machine_settings s = settings();
    s.com[0].fault = r.rule;
    boot(s);
    hook(1, 0x41, IER_RLS);
    far().far_send({0x41});
    ASSERT_TRUE(wait_until([] { return lsr_count.load() == 1; })) << r.rule;
    EXPECT_EQ(lsr_log[0] & LSR_ERRORS, r.bit) << r.rule;
    EXPECT_EQ(iir_log[0], 0xC0 | IIR_RLS);
    EXPECT_EQ(in(LSR)&LSR_ERRORS, 0) << "the first read cleared it";
    EXPECT_EQ(in(RBR), r.byte);
    vpc::vpc_shutdown();
  }
}

TEST_F(interrupts_test, FifoErrorsShowWhenTheirCharacterReachesTheTop) {
  vpc::machine_settings s = settings();
  s.com[0].fault = "parity@2";
  boot(s);
  program(1);
  out(FCR, 0x01);
  far().far_send({0x10, 0x11, 0x12, 0x13});
  ASSERT_TRUE(wait_until([this] { return received() == 4; }));
  EXPECT_EQ(in(LSR), LSR_DR | LSR_THRE | LSR_TEMT | LSR_FIFO_ERROR);
  EXPECT_EQ(in(RBR), 0x10);
  EXPECT_EQ(in(RBR), 0x11);
  EXPECT_EQ(in(LSR), LSR_DR | LSR_PE | LSR_THRE | LSR_TEMT | LSR_FIFO_ERROR);
  EXPECT_EQ(in(RBR), 0x12);
  EXPECT_EQ(in(LSR), LSR_DR | LSR_THRE | LSR_TEMT) << "no error left in the FIFO";
  EXPECT_EQ(in(RBR), 0x13);
}

TEST_F(interrupts_test, LineTimingFollowsTheDivisorBothWays) {
  boot();
  hook(12, 0x41, IER_RDA | IER_THRI);  // 9600 baud: about 1.04 ms a character
  const int n = 48;
  for (int i = 0; i < n; i++) tx_bytes[i] = uint8_t(i);
  uint64_t c = com1().character_time_ns();
  auto start = std::chrono::steady_clock::now();
  tx_total = n;
  out(IER, 0);
  out(IER, IER_RDA | IER_THRI);
  far().far_send(std::vector<uint8_t>(tx_bytes, tx_bytes + n));
  ASSERT_TRUE(far().wait_sent(n, 10000));
  ASSERT_TRUE(wait_until([&] { return rx_count.load() == n; }));
  double elapsed = double(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  // Both directions run at once, each at one character per character time.
  EXPECT_GE(elapsed, 0.95 * n * double(c));
  EXPECT_LT(elapsed, 10.0 * n * double(c) + 2e9) << "far slower than the line";
}

// Paced, a run may go to the wire up to 2 ms before its first character starts, by a machine
// clock that may itself run 2 ms ahead; with running ahead off, never before. Eight characters
// written at once at 9600 baud: the k-th starts k character times after the first, so a wire
// that saw it sooner than the bound allows was handed it too early. Lower bounds only: a slow
// host makes every figure later, never earlier.
TEST_F(interrupts_test, NoCharacterReachesTheWireBeforeThePacingAllows) {
  struct row {
    bool run_ahead;
    uint64_t early_ns;
  };
  for (row r : {row{true, 4000000}, row{false, 0}}) {
    vpc::machine_settings s = settings();
    s.run_ahead = r.run_ahead;
    boot(s);
    program(12);
    out(FCR, 0x07);
    uint64_t c = com1().character_time_ns();
    const int n = 8;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) out(THR, uint8_t(0x41 + i));
    for (int k = 1; k <= n; k++) {
      ASSERT_TRUE(far().wait_sent(size_t(k), 5000)) << k;
      uint64_t seen = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
      EXPECT_GE(seen + r.early_ns, uint64_t(k - 1) * c)
          << "character " << k << (r.run_ahead ? ", running ahead" : ", strict");
    }
    EXPECT_EQ(far().take_sent(), (std::vector<uint8_t>{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
    vpc::vpc_shutdown();
  }
}

TEST_F(interrupts_test, UnpacedLineIsOrderedAndLossless) {
  vpc::machine_settings s = settings();
  s.pacing = false;
  boot(s);
  hook(12, 0x41, IER_RDA);  // 9600 baud on paper: 3000 bytes would take 3 s
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 3000; i++) bytes.push_back(uint8_t(i * 7));
  far().far_send(bytes);
  ASSERT_TRUE(wait_until([&] { return rx_count.load() == 3000; }, 20000));
  EXPECT_EQ(std::vector<uint8_t>(rx_bytes, rx_bytes + 3000), bytes);
  EXPECT_EQ(com1().counters().overruns, 0u);
}

}  // namespace
}  // namespace bench
