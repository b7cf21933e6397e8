// What a thread's sleep and wake cost this host: the figure behind the virtual PC's CPU share.
// Each interrupt the virtual machine takes while its threads sleep is at least one such wake,
// so a host whose processors idle between them pays this much CPU per interrupt. Prints
// figures; asserts nothing.
//
// Usage: wake_cost [ROUNDS]
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

double thread_cpu_us() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double wall_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void futex_wait(std::atomic<int>& word, int value) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Two threads hand a token back and forth; each hand-off wakes the other from its sleep.
void ping_pong(int rounds) {
  std::atomic<int> token{0};
  std::thread other([&] {
    for (int i = 0; i < rounds; i++) {
      while (token.load() != 1) futex_wait(token, 0);
      token.store(0);
      futex_wake(token);
    }
  });
  double cpu = thread_cpu_us(), wall = wall_us();
  for (int i = 0; i < rounds; i++) {
    token.store(1);
    futex_wake(token);
    while (token.load() != 0) futex_wait(token, 1);
  }
  double cpu_each = (thread_cpu_us() - cpu) / rounds, wall_each = (wall_us() - wall) / rounds;
  other.join();
  std::printf(
      "  a wake of another thread and back: %7.1f us of wall time, %6.1f us of CPU on "
      "this side\n",
      wall_each, cpu_each);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (rounds < 1) rounds = 1;
  std::printf("Wake cost on this host, %d rounds each\n", rounds);
  double cpu = thread_cpu_us(), wall = wall_us();
  for (int i = 0; i < rounds; i++) syscall(SYS_getpid);
  std::printf("  a system call:                     %7.2f us\n", (wall_us() - wall) / rounds);
  cpu = thread_cpu_us();
  wall = wall_us();
  for (int i = 0; i < rounds; i++) {
    timespec pause = {0, 50000};
    nanosleep(&pause, nullptr);
  }
  std::printf("  a 50 us sleep:                     %7.1f us of wall time, %6.1f us of CPU\n",
              (wall_us() - wall) / rounds, (thread_cpu_us() - cpu) / rounds);
  ping_pong(rounds);
  std::printf("  (run it under taskset -c 0 for both threads on one processor: no idle between)\n");
  return 0;
}
