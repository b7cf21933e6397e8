// Internals shared by the virtual PC's devices: the one lock over all device state, the
// CPU's hold on interrupt delivery while the driver's thread is inside a device, time, and
// waking a waiting thread from any context (signal handlers included).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace vpc {

// The interrupt signal: aimed at the driver's thread only, blocked on every other thread.
constexpr int INTERRUPT_SIGNAL = SIGUSR1;

// Delivery of interrupts is held back on the driver's thread while it holds device state, so
// an interrupt handler never spins on a lock its own thread holds.
bool cpu_on_driver_thread();
void cpu_hold_begin();
void cpu_hold_end();  // delivers what came in meanwhile
// Around the driver's thread's wait for the machine lock (another thread holds it, perhaps
// descheduled by the host): spinning, yet not the program's time (cpu_run_ns, board/cpu.h).
void cpu_machine_work_begin();
void cpu_machine_work_end();

inline uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// What is left from now to deadline_ns (CLOCK_MONOTONIC), nothing once it has passed: a time-out
// for ppoll.
inline timespec time_until(uint64_t deadline_ns) {
  uint64_t now = now_ns();
  uint64_t left = deadline_ns > now ? deadline_ns - now : 0;
  return {time_t(left / 1000000000u), long(left % 1000000000u)};
}

class spinlock {
 public:
  void lock() {
    unsigned spins = 0;
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins > 64) {
          sched_yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
      }
    }
  }
  bool try_lock() { return !flag_.exchange(true, std::memory_order_acquire); }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// One lock over the 8259, the UARTs and the bus: an access is one indivisible step.
spinlock& machine_lock();

// The machine lock taken on the driver's thread, delivery already held.
inline void lock_machine_on_driver() {
  if (machine_lock().try_lock()) return;
  cpu_machine_work_begin();
  machine_lock().lock();
  cpu_machine_work_end();
}

class machine_guard {
 public:
  machine_guard() : driver_(cpu_on_driver_thread()) {
    if (driver_) {
      cpu_hold_begin();
      lock_machine_on_driver();
    } else {
      machine_lock().lock();
    }
  }
  ~machine_guard() {
    machine_lock().unlock();
    if (driver_) cpu_hold_end();
  }
  machine_guard(const machine_guard&) = delete;
  machine_guard& operator=(const machine_guard&) = delete;

 private:
  bool driver_;
};

// A wake-up counter: waiters sleep until it changes or a deadline passes. wake() is one
// atomic add and one system call, so signal handlers may call it.
class waker {
 public:
  uint32_t ticket() const { return seq_.load(std::memory_order_acquire); }
  void wake() {
    seq_.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
  }
  // Sleeps while the counter still equals ticket, until deadline (CLOCK_MONOTONIC ns, 0 =
  // none). Returns early on any wake or signal; callers re-check their condition.
  void wait(uint32_t ticket, uint64_t deadline_ns) {
    if (deadline_ns == 0) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAIT_PRIVATE, ticket, nullptr,
              nullptr, 0);
      return;
    }
    timespec t = {time_t(deadline_ns / 1000000000u), long(deadline_ns % 1000000000u)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAIT_BITSET_PRIVATE, ticket, &t,
            nullptr, FUTEX_BITSET_MATCH_ANY);
  }

 private:
  std::atomic<uint32_t> seq_{0};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

// Starts a device thread with the interrupt signal (and the terminal's signals) blocked, so
// that only the driver's thread ever runs interrupt handlers.
template <typename F>
std::thread start_device_thread(F&& body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread t(std::forward<F>(body));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace vpc
