// The device test bench: a fresh virtual PC per test, booted from explicit settings, with
// port helpers and a fault wire on COM1 as the far end of the line.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/board/hw.h"
#include "platform/host/board/machine.h"
#include "platform/host/boot.h"
#include "platform/host/devices/uart_model.h"
#include "platform/host/wires/wire_fault.h"
#include "platform/host/wiring.h"
#include "platform/pc.h"

namespace bench {

using namespace vpc::uart;

constexpr uint16_t COM1 = 0x3F8;

// Waits for a condition with a generous bound, taking interrupts meanwhile. Each look samples
// the 8259's INT line as a CPU does between instructions (the enable takes what it asserts):
// the signal that nudges the driver's thread is not the only way a request is seen, which
// matters under ThreadSanitizer, whose run-time was seen to swallow a nudge that arrived as
// the thread came out of a condition-variable wait (sent once, handled never, nothing left
// pending or blocked in the kernel).
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (vpc::cpu_on_driver_thread() && pc_irq_save()) pc_enable();
  }
  return true;
}

// A point where every interrupt that may be taken has been, for checks that something was
// not: the syscall's return delivers an interrupt signal already sent to this thread, and the
// enable takes whatever the 8259 is asserting. Call it on the driver's thread, interrupts on.
inline void settle_interrupts() {
  sched_yield();
  pc_disable();
  pc_enable();
}

inline vpc::machine_settings settings(vpc::uart_chip chip = vpc::uart_chip::uart16550a) {
  vpc::machine_settings s;
  for (auto& c : s.com) {
    c.chip = chip;
    c.wire = "none";
  }
  s.com[0].fault = "seed=1";  // a clean line with the bench's far end on it
  return s;
}

class machine_test : public ::testing::Test {
 protected:
  void boot(const vpc::machine_settings& s) {
    std::string error;
    ASSERT_TRUE(vpc::vpc_boot_with(s, error)) << error;
    far_ = vpc::com_fault_wire(1);
  }
  void boot(vpc::uart_chip chip = vpc::uart_chip::uart16550a) { boot(settings(chip)); }
  void TearDown() override {
    pc_enable();
    vpc::vpc_shutdown();
  }

  static uint8_t in(uint16_t offset) { return pc_inp(uint16_t(COM1 + offset)); }
  static void out(uint16_t offset, uint8_t value) { pc_outp(uint16_t(COM1 + offset), value); }
  // 8 data bits, the given parity/stop bits, at 115200 / divisor.
  static void program(unsigned divisor, uint8_t lcr = 0x03) {
    out(LCR, LCR_DLAB);
    out(DLL, uint8_t(divisor & 0xFF));
    out(DLM, uint8_t(divisor >> 8));
    out(LCR, lcr);
  }
  static vpc::uart_model& com1() { return *vpc::vpc_uart(1); }
  vpc::fault_wire& far() { return *far_; }
  uint64_t received() { return com1().counters().received; }

  vpc::fault_wire* far_ = nullptr;
};

// Spawn attributes for a child of a test: it must not inherit our blocked interrupt signal or a
// handler for it. The caller destroys attr.
inline void child_spawnattr(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGUSR1);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace bench
