// The 8259 and the virtual CPU's interrupt delivery, driven by a signal generator on the IRQ
// lines (the bench raises lines directly; no UART involved).
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench.h"
#include "platform/host/board/cpu.h"
#include "platform/host/board/hw.h"
#include "platform/host/devices/irq_lines.h"
#include "platform/host/devices/pic.h"

namespace bench {
namespace {

constexpr int GENERATOR = 15;  // the bench's source number on every line

// Waits until thread tid is blocked in the kernel (state S), so that an interrupt raised next
// finds it inside its wait, sleep or read. False after the bound.
bool blocked_in_kernel(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  return wait_until(
      [&] {
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return false;
        char buf[512];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        const char* close = std::strrchr(buf, ')');  // the name may hold blanks and brackets
        return close && close[1] == ' ' && close[2] == 'S';
      },
      10000);
}

// The board's lines 0..15, the generator driving each it touches (the bus pin IRQ 2 is line
// 9); line 2 here is the master's own input, for the master's own tests.
void line(int irq, bool level) {
  vpc::machine_guard guard;
  if (irq == 2) vpc::master_pic().set_irq(2, level);
  else vpc::irq_drive(irq, GENERATOR, true, level);
}

// Handlers for vectors 8..15 and 0x70..0x77: log the IRQ, drop its line, end the interrupt
// (for a line of the second controller there first, unless told not to).
std::atomic<int> taken{0};
int order[64];
std::atomic<int> depth{0}, deepest{0};
std::atomic<bool> send_eoi{true};
std::atomic<bool> send_second_eoi{true};
std::atomic<bool> flag_seen_on{false};
std::atomic<int> busy_us{0};

template <int IRQ>
void irq_handler() {
  int d = ++depth;
  if (d > deepest) deepest = d;
  if (vpc::cpu_interrupts_enabled()) flag_seen_on = true;
  line(IRQ, false);
  int n = taken.load();
  if (n < 64) order[n] = IRQ;
  taken = n + 1;
  if (busy_us > 0) {
    uint64_t end = vpc::now_ns() + uint64_t(busy_us.load()) * 1000;
    while (vpc::now_ns() < end) {
    }
  }
  if (IRQ >= 8 && send_second_eoi) pc_outp(0xA0, 0x20);
  if (send_eoi) pc_outp(0x20, 0x20);
  --depth;
}

class pic_test : public machine_test {
 protected:
  void SetUp() override {
    boot();
    taken = 0;
    depth = deepest = 0;
    send_eoi = true;
    send_second_eoi = true;
    flag_seen_on = false;
    busy_us = 0;
    const pc_handler handlers[8] = {irq_handler<0>, irq_handler<1>, irq_handler<2>, irq_handler<3>,
                                    irq_handler<4>, irq_handler<5>, irq_handler<6>, irq_handler<7>};
    for (int i = 0; i < 8; i++) pc_setvect(8 + i, pc_handler_address(handlers[i]));
    const pc_handler second[8] = {irq_handler<8>,  irq_handler<9>,  irq_handler<10>,
                                  irq_handler<11>, irq_handler<12>, irq_handler<13>,
                                  irq_handler<14>, irq_handler<15>};
    for (int i = 0; i < 8; i++) pc_setvect(0x70 + i, pc_handler_address(second[i]));
    pc_outp(0x21, 0x00);
    pc_outp(0xA1, 0x00);
  }
  void TearDown() override {
    for (int i = 0; i < 16; i++) line(i, false);
    machine_test::TearDown();
  }
  static std::vector<int> taken_order() { return std::vector<int>(order, order + taken.load()); }
};

TEST_F(pic_test, MaskRegisterReadsBack) {
  for (uint8_t v : {0x00, 0xFF, 0xEF, 0x10, 0xA5}) {
    pc_outp(0x21, v);
    EXPECT_EQ(pc_inp(0x21), v);
  }
}

TEST_F(pic_test, VectorIsIrqPlusEight) {
  for (int irq = 0; irq < 8; irq++) {
    if (irq == 2) continue;  // the cascade: the second controller answers its vectors
    taken = 0;
    line(irq, true);
    ASSERT_TRUE(wait_until([] { return taken.load() == 1; })) << irq;
    EXPECT_EQ(order[0], irq);
  }
}

TEST_F(pic_test, MaskedRequestWaitsForTheUnmask) {
  pc_outp(0x21, 0x10);
  line(4, true);
  settle_interrupts();
  EXPECT_EQ(taken.load(), 0);
  EXPECT_EQ(vpc::master_pic().irr() & 0x10, 0x10) << "requested, only masked";
  pc_outp(0x21, 0x00);  // delivered as the unmasking write completes
  EXPECT_EQ(taken.load(), 1);
}

TEST_F(pic_test, WithoutEoiTheLevelStaysInService) {
  send_eoi = false;
  line(4, true);
  ASSERT_TRUE(wait_until([] { return taken.load() == 1; }));
  EXPECT_EQ(vpc::master_pic().isr(), 0x10);
  line(4, true);  // a new request of the same level waits behind the one in service
  line(5, true);  // and so does a lower priority
  settle_interrupts();
  EXPECT_EQ(taken.load(), 1);
  line(3, true);  // a higher priority still gets through
  ASSERT_TRUE(wait_until([] { return taken.load() == 2; }));
  EXPECT_EQ(order[1], 3);
  send_eoi = true;
  pc_outp(0x20, 0x20);  // ends IRQ 3, the highest in service
  EXPECT_EQ(vpc::master_pic().isr(), 0x10);
  pc_outp(0x20, 0x20);  // ends IRQ 4: the waiting 4 and 5 follow in priority order
  ASSERT_TRUE(wait_until([] { return taken.load() == 4; }));
  EXPECT_EQ(taken_order(), (std::vector<int>{4, 3, 4, 5}));
  EXPECT_EQ(vpc::master_pic().isr(), 0x00);
}

TEST_F(pic_test, PriorityOrderAndRotation) {
  struct row {
    const char* name;
    std::vector<uint8_t> commands;  // to port 0x20 first
    std::vector<int> expected;      // service order with IRQs 0, 3, 4, 7 all requested
  };
  const row rows[] = {
      {"fixed", {}, {0, 3, 4, 7}},
      {"set priority, lowest 2 (IRQ 3 first)", {0xC2}, {3, 4, 7, 0}},
      {"set priority, lowest 3 (IRQ 4 first)", {0xC3}, {4, 7, 0, 3}},
      {"set priority, lowest 7", {0xC7}, {0, 3, 4, 7}},
  };
  for (const row& r : rows) {
    pc_outp(0x20, 0x11);  // ICW1 .. ICW4: the BIOS's initialisation, priorities reset
    pc_outp(0x21, 0x08);
    pc_outp(0x21, 0x04);
    pc_outp(0x21, 0x01);
    pc_outp(0x21, 0x00);
    for (uint8_t c : r.commands) pc_outp(0x20, c);
    taken = 0;
    pc_disable();
    for (int irq : {7, 4, 3, 0}) line(irq, true);
    pc_enable();  // all four are taken before pc_enable returns
    EXPECT_EQ(taken_order(), r.expected) << r.name;
  }
}

TEST_F(pic_test, RotateOnEoiMakesTheServedLevelLowest) {
  pc_outp(0x20, 0xC2);  // IRQ 3 highest
  send_eoi = false;
  line(3, true);
  ASSERT_TRUE(wait_until([] { return taken.load() == 1; }));
  pc_outp(0x20, 0xA0);  // rotate on non-specific EOI: IRQ 3 becomes the lowest
  EXPECT_EQ(vpc::master_pic().lowest_priority(), 3);
  send_eoi = true;
  taken = 0;
  pc_disable();
  for (int irq : {3, 4, 0}) line(irq, true);
  pc_enable();
  EXPECT_EQ(taken_order(), (std::vector<int>{4, 0, 3}));
}

TEST_F(pic_test, ReadsIrrOrIsrAsOcw3Selects) {
  send_eoi = false;
  pc_outp(0x21, 0x20);  // IRQ 5 masked: requested, never served
  line(5, true);
  line(4, true);
  ASSERT_TRUE(wait_until([] { return taken.load() == 1; }));
  pc_outp(0x20, 0x0A);
  EXPECT_EQ(pc_inp(0x20), 0x20);  // IRR: IRQ 5
  pc_outp(0x20, 0x0B);
  EXPECT_EQ(pc_inp(0x20), 0x10);  // ISR: IRQ 4
  pc_outp(0x20, 0x20);
}

TEST_F(pic_test, RequestHeldWhileInterruptsAreOffAndTakenOnEnable) {
  pc_disable();
  std::thread device([] { line(4, true); });  // from another thread, as a device does
  device.join();
  sched_yield();  // the device's interrupt signal has reached this thread and been put off
  EXPECT_EQ(taken.load(), 0);
  pc_enable();
  EXPECT_EQ(taken.load(), 1) << "delivered by the enable itself";
}

TEST_F(pic_test, SavedFlagNestsAndRestores) {
  unsigned outer = pc_irq_save();
  unsigned inner = pc_irq_save();
  line(4, true);
  pc_irq_restore(inner);  // still off: the outer section is open
  sched_yield();
  EXPECT_EQ(taken.load(), 0);
  pc_irq_restore(outer);
  EXPECT_EQ(taken.load(), 1);
}

TEST_F(pic_test, InterruptPreemptsABusyLoop) {
  std::atomic<bool> looping{false};
  std::thread device([&looping] {
    wait_until([&looping] { return looping.load(); }, 10000);
    line(4, true);
  });
  // A loop that never calls the platform: only a real preemption can run the handler.
  looping = true;
  uint64_t end = vpc::now_ns() + 10'000'000'000ull;
  while (taken.load(std::memory_order_relaxed) == 0 && vpc::now_ns() < end) {
  }
  device.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_FALSE(flag_seen_on.load()) << "handlers run with interrupts off";
}

TEST_F(pic_test, SleepingGoesOnTakingInterrupts) {
  pid_t driver = gettid();
  std::thread device([driver] {
    for (int i = 0; i < 5; i++) {
      blocked_in_kernel(driver);
      line(4, true);
      wait_until([i] { return taken.load() > i; }, 5000);
    }
  });
  pc_delay(300);
  int during_delay = taken.load();
  device.join();
  EXPECT_GE(during_delay, 1);
  EXPECT_EQ(taken.load(), 5);
}

TEST_F(pic_test, WaitingForAChildGoesOnTakingInterrupts) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    ssize_t r = read(go[0], &c, 1);  // until the interrupt has been taken
    _exit(r == 1 ? 7 : 8);
  }
  pid_t driver = gettid();
  std::thread device([driver, &go] {
    blocked_in_kernel(driver);
    line(4, true);
    wait_until([] { return taken.load() == 1; }, 5000);
    EXPECT_EQ(write(go[1], "x", 1), 1);
  });
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child) << "the wait goes on after the handler";
  int during_wait = taken.load();
  device.join();
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(during_wait, 1);
  close(go[0]);
  close(go[1]);
}

TEST_F(pic_test, BlockingReadGoesOnTakingInterrupts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t driver = gettid();
  std::thread device([&fds, driver] {
    blocked_in_kernel(driver);
    line(4, true);
    wait_until([] { return taken.load() == 1; }, 5000);
    char c = 'k';
    EXPECT_EQ(write(fds[1], &c, 1), 1);
  });
  char got = 0;
  EXPECT_EQ(read(fds[0], &got, 1), 1) << "restarted after the handler, not failed";
  device.join();
  EXPECT_EQ(got, 'k');
  EXPECT_EQ(taken.load(), 1);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(pic_test, HandlersNeverOverlap) {
  busy_us = 2000;
  std::thread device([] {
    for (int i = 0; i < 40; i++) {
      line(3 + i % 2, true);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  device.join();
  ASSERT_TRUE(wait_until([] { return depth.load() == 0 && taken.load() >= 2; }));
  EXPECT_EQ(deepest.load(), 1);
}

TEST_F(pic_test, SoftwareInterruptRunsWithInterruptsOff) {
  pc_setvect(0x61, pc_handler_address(irq_handler<6>));
  send_eoi = false;
  EXPECT_TRUE(vpc::cpu_software_interrupt(0x61));
  EXPECT_EQ(taken.load(), 1);
  EXPECT_FALSE(flag_seen_on.load());
  EXPECT_TRUE(vpc::cpu_interrupts_enabled()) << "the flag comes back";
  pc_setvect(0x62, far_ptr{0xFF53, 0xF000});  // the BIOS's IRET
  EXPECT_FALSE(vpc::cpu_software_interrupt(0x62));
}

// ---- The second controller, cascaded on the master's line 2 ------------------------------

TEST_F(pic_test, SecondControllerVectorsStartAt0x70) {
  for (int irq = 8; irq < 16; irq++) {
    taken = 0;
    line(irq, true);
    ASSERT_TRUE(wait_until([] { return taken.load() == 1; })) << irq;
    EXPECT_EQ(order[0], irq);
    EXPECT_EQ(vpc::master_pic().isr(), 0x00) << irq;
    EXPECT_EQ(vpc::second_pic().isr(), 0x00) << irq;
  }
}

// Every line of the second controller as a device on the bus raises it (irq_drive, not the
// controller directly): it is requested there and reaches the CPU through the cascade, never
// as the master's line of the same number.
TEST_F(pic_test, BusLines8To15ReachTheSecondController) {
  for (int irq = 8; irq < 16; irq++) {
    taken = 0;
    pc_disable();
    {
      vpc::machine_guard guard;
      vpc::irq_drive(irq, GENERATOR, true, true);
      EXPECT_EQ(vpc::second_pic().irr(), uint8_t(1u << (irq - 8))) << irq;
      EXPECT_EQ(vpc::master_pic().irr(), 0x04) << irq << ": the cascade alone at the master";
    }
    pc_enable();
    ASSERT_TRUE(wait_until([] { return taken.load() == 1; })) << irq;
    EXPECT_EQ(taken_order(), (std::vector<int>{irq}));
    vpc::machine_guard guard;
    vpc::irq_drive(irq, GENERATOR, true, false);
  }
}

// Two lines of the second controller requested at once. With each line in service until its
// end of interrupt the second's output drops at the first acknowledge by itself; in automatic
// EOI mode nothing is in service there and the output stays up: only the drop and rise of the
// cascade at the acknowledge gives the master the edge it latches for the second request.
TEST_F(pic_test, TwoSecondLinesAtOnceAreBothTaken) {
  for (bool automatic_eoi : {false, true}) {
    if (automatic_eoi) {
      pc_outp(0xA0, 0x11);  // ICW1: edge, cascaded, ICW4 follows
      pc_outp(0xA1, 0x70);  // ICW2: vectors 0x70..0x77
      pc_outp(0xA1, 0x02);  // ICW3: on the master's line 2
      pc_outp(0xA1, 0x03);  // ICW4: 8086 mode, automatic EOI
      pc_outp(0xA1, 0x00);
    }
    for (int pair : {0, 1}) {
      taken = 0;
      int first = pair == 0 ? 9 : 12, second = pair == 0 ? 11 : 15;
      pc_disable();
      line(first, true);
      line(second, true);
      pc_enable();
      ASSERT_TRUE(wait_until([] { return taken.load() == 2; }))
          << first << " and " << second << (automatic_eoi ? ", automatic EOI" : "");
      EXPECT_EQ(taken_order(), (std::vector<int>{first, second}));
    }
  }
}

// A device on the bus pin IRQ 2 is wired to line 9, as on an AT.
TEST_F(pic_test, BusIrq2ArrivesOnLine9) {
  {
    vpc::machine_guard guard;
    vpc::irq_drive(2, GENERATOR, true, true);
  }
  ASSERT_TRUE(wait_until([] { return taken.load() == 1; }));
  EXPECT_EQ(taken_order(), (std::vector<int>{9}));
  vpc::machine_guard guard;
  vpc::irq_drive(2, GENERATOR, true, false);
}

// Either mask holds a line of the second controller: its own bit at 0xA1, or the cascade at
// 0x21. The request waits in the second controller's IRR and is taken on the unmask.
TEST_F(pic_test, SecondLineWaitsForItsMaskAndTheCascade) {
  struct row {
    const char* name;
    uint16_t port;
    uint8_t mask;
  };
  for (const row& r : {row{"own bit", 0xA1, 0x04}, row{"cascade", 0x21, 0x04}}) {
    taken = 0;
    pc_outp(r.port, r.mask);
    line(10, true);
    settle_interrupts();
    EXPECT_EQ(taken.load(), 0) << r.name;
    EXPECT_EQ(vpc::second_pic().irr() & 0x04, 0x04) << r.name;
    pc_outp(r.port, 0x00);  // delivered as the unmasking write completes
    EXPECT_EQ(taken.load(), 1) << r.name;
    EXPECT_EQ(order[0], 10) << r.name;
  }
}

// Why a handler ends the interrupt on both: the master keeps its cascade in service until it
// is told, which holds every lower master line and every other second line; the second keeps
// the line itself, which holds it and those below it there.
TEST_F(pic_test, EachControllerHoldsItsLevelUntilItsOwnEoi) {
  send_eoi = false;  // the second's EOI only
  line(10, true);
  ASSERT_TRUE(wait_until([] { return taken.load() == 1; }));
  EXPECT_EQ(vpc::master_pic().isr(), 0x04);
  EXPECT_EQ(vpc::second_pic().isr(), 0x00);
  line(9, true);  // higher on the second, but behind the cascade in service
  line(4, true);  // lower on the master (fixed order: 0, 1, 2, 3..7)
  settle_interrupts();
  EXPECT_EQ(taken.load(), 1);
  line(0, true);  // above the cascade on the master: still served
  ASSERT_TRUE(wait_until([] { return taken.load() == 2; }));
  send_eoi = true;
  pc_outp(0x20, 0x20);  // ends IRQ 0, the highest in service: the cascade still is
  settle_interrupts();
  EXPECT_EQ(taken.load(), 2);
  pc_outp(0x20, 0x20);  // ends the cascade: 9, then 4
  ASSERT_TRUE(wait_until([] { return taken.load() == 4; }));
  EXPECT_EQ(taken_order(), (std::vector<int>{10, 0, 9, 4}));

  // The master's EOI alone leaves the line in service at the second: it never comes again.
  taken = 0;
  send_second_eoi = false;
  line(11, true);
  ASSERT_TRUE(wait_until([] { return taken.load() == 1; }));
  EXPECT_EQ(vpc::second_pic().isr(), 0x08);
  line(11, true);
  settle_interrupts();
  EXPECT_EQ(taken.load(), 1);
  pc_outp(0xA0, 0x20);
  ASSERT_TRUE(wait_until([] { return taken.load() == 2; }));
  pc_outp(0xA0, 0x20);
  EXPECT_EQ(vpc::second_pic().isr(), 0x00);
  EXPECT_EQ(vpc::master_pic().isr(), 0x00);
}

// The master's priority command places the whole second controller where line 2 falls:
// 0xC2 (lowest 2) puts it behind every master line, 0xC1 (lowest 1) ahead of them.
TEST_F(pic_test, MasterPriorityPlacesTheCascade) {
  struct row {
    uint8_t command;
    std::vector<int> expected;  // service order with IRQs 0, 1, 4, 10 and 14 requested
  };
  const row rows[] = {
      {0xC7, {0, 1, 10, 14, 4}},
      {0xC2, {4, 0, 1, 10, 14}},
      {0xC1, {10, 14, 4, 0, 1}},
  };
  for (const row& r : rows) {
    pc_outp(0x20, r.command);
    taken = 0;
    pc_disable();
    for (int irq : {14, 10, 4, 1, 0}) line(irq, true);
    pc_enable();
    EXPECT_EQ(taken_order(), r.expected) << std::hex << int(r.command);
  }
}

TEST_F(pic_test, UnclaimedSecondVectorIsEndedOnBothAndMaskedThere) {
  pc_setvect(0x73, far_ptr{0xFF23, 0xF000});
  line(11, true);
  ASSERT_TRUE(wait_until([] { return (pc_inp(0xA1) & 0x08) != 0; }));
  EXPECT_EQ(vpc::second_pic().isr(), 0x00);
  EXPECT_EQ(vpc::master_pic().isr(), 0x00);
  EXPECT_EQ(pc_inp(0x21), 0x00) << "the cascade stays open";
  line(12, true);  // the rest of the second controller still gets through
  ASSERT_TRUE(wait_until([] { return taken.load() == 1; }));
  EXPECT_EQ(order[0], 12);
}

// A device whose first event, served with the wake's hold on the machine, leaves the next one
// due a millisecond on: only the board's timer can serve that one.
std::atomic<int> served{0};
std::atomic<uint64_t> due_at{vpc::NEVER_NS};
uint64_t next_of_test(bool& strict, bool) {
  strict = false;
  return due_at.load();
}
void advance_test(uint64_t at) {
  if (at < due_at.load()) return;
  due_at.store(++served == 1 ? vpc::now_ns() + 1000000 : vpc::NEVER_NS);
  vpc::cpu_wake_at(due_at.load());  // asked from inside the wake: set when it ends
}
void flush_test(uint64_t) {}
const vpc::device_timeline test_timeline = {next_of_test, advance_test, flush_test, 0};

TEST_F(pic_test, DeviceEventsRunOnTheTimerAloneWithInterruptsOff) {
  vpc::cpu_set_timeline(&test_timeline);
  served = 0;
  pc_disable();  // a device keeps its own time whatever the CPU's flag says
  {
    vpc::machine_guard guard;
    due_at = vpc::now_ns();
    vpc::cpu_wake_at(due_at);  // its signal comes now and is put off by the guard
  }
  // Nothing here serves the devices but the signal itself: no enable, no port access.
  for (int i = 0; i < 5000 && served.load() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(served.load(), 2) << "the event the first one left due never came";
  vpc::cpu_set_timeline(nullptr);
}

TEST_F(pic_test, UnclaimedHardwareVectorIsEndedAndMaskedAsByTheBios) {
  pc_setvect(0x0D, far_ptr{0xFF23, 0xF000});
  line(5, true);
  ASSERT_TRUE(wait_until([] { return (pc_inp(0x21) & 0x20) != 0; }));
  EXPECT_EQ(vpc::master_pic().isr(), 0x00);
  EXPECT_EQ(taken.load(), 0);
}

// ---- Requests withdrawn before the CPU takes them ------------------------------------------

// What a handler found on entry: its vector and both controllers' registers.
struct entry_seen {
  int vector;
  uint8_t master_isr, master_irr, second_isr;
};
std::atomic<int> entries{0};
entry_seen seen[8];

void note_entry(int vector) {
  int n = entries.load();
  if (n < 8) {
    vpc::machine_guard guard;
    seen[n] = {vector, vpc::master_pic().isr(), vpc::master_pic().irr(), vpc::second_pic().isr()};
  }
  entries = n + 1;
}

// A careful handler on a lowest line: nothing in service there means a spurious interrupt,
// which gets no EOI of its own (a spurious IRQ 15 still ends the master's cascade).
bool line_7_in_service(uint16_t command) {
  pc_outp(command, 0x0B);
  bool in_service = (pc_inp(command) & 0x80) != 0;
  pc_outp(command, 0x0A);
  return in_service;
}
void careful_7() {
  note_entry(0x0F);
  if (line_7_in_service(0x20)) pc_outp(0x20, 0x20);
}
void careful_15() {
  note_entry(0x77);
  if (line_7_in_service(0xA0)) pc_outp(0xA0, 0x20);
  pc_outp(0x20, 0x20);
}
void counted_5() {
  note_entry(0x0D);
  line(5, false);
  pc_outp(0x20, 0x20);
}
void counted_12() {
  note_entry(0x74);
  line(12, false);
  pc_outp(0xA0, 0x20);
  pc_outp(0x20, 0x20);
}

// INT, once up, stays up until the acknowledge: a request gone by then (its line dropped, or
// masked) gets the controller's lowest vector with nothing put in service, not silence; a
// line back up by then is an ordinary request.
TEST_F(pic_test, WithdrawnRequestGivesTheSpuriousVector) {
  struct row {
    const char* name;
    int irq;
    std::function<void()> withdraw;  // with interrupts off, after the line rose
    entry_seen expected;             // at the one handler entry
  };
  const row rows[] = {
      {"master line dropped", 5, [] { line(5, false); }, {0x0F, 0x00, 0x00, 0x00}},
      {"master line masked", 5, [] { pc_outp(0x21, 0x20); }, {0x0F, 0x00, 0x20, 0x00}},
      {"master line dropped and back",
       5,
       [] {
         line(5, false);
         line(5, true);
       },
       {0x0D, 0x20, 0x00, 0x00}},
      {"second line dropped", 12, [] { line(12, false); }, {0x77, 0x04, 0x00, 0x00}},
      {"second line masked there", 12, [] { pc_outp(0xA1, 0x10); }, {0x77, 0x04, 0x00, 0x00}},
  };
  for (const row& r : rows) {
    pc_outp(0x21, 0x00);
    pc_outp(0xA1, 0x00);
    pc_setvect(0x0F, pc_handler_address(careful_7));
    pc_setvect(0x77, pc_handler_address(careful_15));
    pc_setvect(0x0D, pc_handler_address(counted_5));
    pc_setvect(0x74, pc_handler_address(counted_12));
    entries = 0;
    pc_disable();
    line(r.irq, true);
    r.withdraw();
    EXPECT_TRUE(vpc::master_pic().output()) << r.name << ": INT stays up";
    pc_enable();
    settle_interrupts();
    ASSERT_EQ(entries.load(), 1) << r.name;
    EXPECT_EQ(seen[0].vector, r.expected.vector) << r.name;
    EXPECT_EQ(seen[0].master_isr, r.expected.master_isr) << r.name;
    EXPECT_EQ(seen[0].master_irr, r.expected.master_irr) << r.name;
    EXPECT_EQ(seen[0].second_isr, r.expected.second_isr) << r.name;
    EXPECT_EQ(vpc::master_pic().isr(), 0x00) << r.name << ": nothing left in service";
    EXPECT_EQ(vpc::second_pic().isr(), 0x00) << r.name;
    EXPECT_FALSE(vpc::master_pic().output()) << r.name;
    line(5, false);
    line(12, false);
  }
}

// A request that never got through (masked, or below the level in service) never raised INT:
// nothing at all is taken when it goes.
TEST_F(pic_test, RequestThatNeverRaisedIntGoesWithoutATrace) {
  pc_setvect(0x0F, pc_handler_address(careful_7));
  entries = 0;
  send_eoi = false;
  line(4, true);
  ASSERT_TRUE(wait_until([] { return taken.load() == 1; }));  // IRQ 4 in service
  pc_disable();
  line(6, true);  // below IRQ 4: held back
  line(6, false);
  pc_outp(0x21, 0x08);
  line(3, true);  // masked
  line(3, false);
  EXPECT_FALSE(vpc::master_pic().output());
  pc_enable();
  settle_interrupts();
  EXPECT_EQ(entries.load(), 0);
  EXPECT_EQ(taken.load(), 1);
  pc_outp(0x20, 0x20);
}

// What the BIOS leaves on IRQ 7's and IRQ 15's vectors looks at the in-service register: a
// spurious interrupt is neither masked nor ended, so the level a program left in service
// (here IRQ 4, whose handler has not ended it yet) stays so. On the second controller the
// master's cascade, put in service by the acknowledge, is ended.
TEST_F(pic_test, BiosLeavesASpuriousInterruptAlone) {
  struct row {
    int irq;  // raised and dropped with interrupts off
    uint8_t master_imr, second_imr, master_isr;
  };
  for (const row& r : {row{3, 0x00, 0x00, 0x10}, row{12, 0x00, 0x00, 0x10}}) {
    pc_outp(0x21, 0x00);
    pc_outp(0xA1, 0x00);
    pc_setvect(0x0F, far_ptr{0xFF23, 0xF000});
    pc_setvect(0x77, far_ptr{0xFF23, 0xF000});
    taken = 0;
    send_eoi = false;
    line(4, true);
    ASSERT_TRUE(wait_until([] { return taken.load() == 1; })) << r.irq;
    pc_disable();
    line(r.irq, true);  // above IRQ 4: gets through
    line(r.irq, false);
    pc_enable();
    settle_interrupts();
    EXPECT_EQ(taken.load(), 1) << r.irq;
    EXPECT_EQ(pc_inp(0x21), r.master_imr) << r.irq;
    EXPECT_EQ(pc_inp(0xA1), r.second_imr) << r.irq;
    EXPECT_EQ(vpc::master_pic().isr(), r.master_isr) << r.irq;
    EXPECT_EQ(vpc::second_pic().isr(), 0x00) << r.irq;
    pc_outp(0x20, 0x20);  // IRQ 4's own end
    EXPECT_EQ(vpc::master_pic().isr(), 0x00) << r.irq;
  }
}

// ICW1 restarts the edge sense: a line held high through the initialisation has no request
// after it, however often its device says it is high, until it falls and rises again.
TEST_F(pic_test, InitialisationNeedsAFreshEdge) {
  struct row {
    int irq;
    uint16_t command;
    uint8_t icw2, bit;
  };
  // The second's request had raised the master's INT through the cascade: initialising the
  // second withdraws it, and the master answers with its spurious IRQ 7, left to the BIOS.
  pc_setvect(0x0F, far_ptr{0xFF23, 0xF000});
  for (const row& r : {row{5, 0x20, 0x08, 0x20}, row{12, 0xA0, 0x70, 0x10}}) {
    taken = 0;
    pc_disable();
    line(r.irq, true);
    pc_outp(r.command, 0x11);  // ICW1 .. ICW4 as the BIOS does them
    pc_outp(uint16_t(r.command + 1), r.icw2);
    pc_outp(uint16_t(r.command + 1), r.command == 0x20 ? 0x04 : 0x02);
    pc_outp(uint16_t(r.command + 1), 0x01);
    pc_outp(uint16_t(r.command + 1), 0x00);
    pc_outp(r.command, 0x0A);
    EXPECT_EQ(pc_inp(r.command) & r.bit, 0) << r.irq << ": IRR cleared";
    line(r.irq, true);  // still high: no edge
    pc_enable();
    settle_interrupts();
    EXPECT_EQ(taken.load(), 0) << r.irq;
    line(r.irq, false);
    line(r.irq, true);
    ASSERT_TRUE(wait_until([] { return taken.load() == 1; })) << r.irq;
    EXPECT_EQ(order[0], r.irq);
  }
}

// A handler that ends its interrupt and leaves the line as it is, until its third run.
std::atomic<int> held_runs{0};
void holds_line_5() {
  if (++held_runs == 3) line(5, false);
  pc_outp(0x20, 0x20);
}

// Edge-triggered (an AT) a line still high after the EOI has asked once; level-triggered (a
// Micro Channel BIOS's setting, or ICW1 with LTIM) it asks again after every EOI while high,
// and initialising the controller keeps a high line's request.
TEST_F(pic_test, LevelTriggeredLineAsksWhileHigh) {
  struct row {
    const char* name;
    vpc::bus_kind bus;
    int icw1;  // -1: as the BIOS left it
    int runs;  // handler runs with line 5 raised once and dropped by the third
    bool asks_after_icw1;
  };
  const row rows[] = {
      {"ISA", vpc::bus_kind::isa, -1, 1, false},
      {"Micro Channel", vpc::bus_kind::mca, -1, 3, true},
      {"ISA, ICW1 with LTIM", vpc::bus_kind::isa, 0x19, 3, true},
      {"Micro Channel, ICW1 without LTIM", vpc::bus_kind::mca, 0x11, 1, false},
  };
  for (const row& r : rows) {
    vpc::vpc_shutdown();
    vpc::machine_settings s = settings();
    s.bus = r.bus;
    boot(s);
    if (r.icw1 >= 0) {
      pc_outp(0x20, uint8_t(r.icw1));
      pc_outp(0x21, 0x08);
      pc_outp(0x21, 0x04);
      pc_outp(0x21, 0x01);
    }
    pc_outp(0x21, 0x00);
    pc_setvect(0x0D, pc_handler_address(holds_line_5));
    held_runs = 0;
    line(5, true);
    settle_interrupts();
    if (r.runs == 1) {
      ASSERT_TRUE(wait_until([] { return held_runs.load() == 1; })) << r.name;
      settle_interrupts();
      EXPECT_EQ(held_runs.load(), 1) << r.name;
      EXPECT_EQ(vpc::master_pic().irr() & 0x20, 0) << r.name << ": taken once, line high";
    } else {
      ASSERT_TRUE(wait_until([] { return held_runs.load() == 3; })) << r.name;
      settle_interrupts();
      EXPECT_EQ(held_runs.load(), 3) << r.name;
    }
    // The line high through a new initialisation of the same kind.
    held_runs = 0;
    pc_disable();
    line(5, true);
    pc_outp(0x20, r.icw1 >= 0 ? uint8_t(r.icw1) : (r.bus == vpc::bus_kind::mca ? 0x19 : 0x11));
    pc_outp(0x21, 0x08);
    pc_outp(0x21, 0x04);
    pc_outp(0x21, 0x01);
    pc_outp(0x21, 0x00);
    pc_enable();
    settle_interrupts();
    if (r.asks_after_icw1) {
      EXPECT_TRUE(wait_until([] { return held_runs.load() == 3; })) << r.name;
    } else {
      EXPECT_EQ(held_runs.load(), 0) << r.name;
    }
    line(5, false);
  }
}

}  // namespace
}  // namespace bench
