#include "platform/host/board/cpu.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host/board/hw.h"
#include "platform/host/board/lowmem.h"
#include "platform/host/board/trace.h"

namespace vpc {

namespace {

// The master 8259, as the CPU reaches it; set once by the start-up before interrupts run.
interrupt_controller* controller = nullptr;

// All of these belong to the driver's thread: it writes them in its own code and in the
// interrupt signal handler that runs on it, so sequentially consistent atomics are enough to
// keep the two in order; other threads only read them or send the signal.
std::atomic<bool> interrupt_flag{true};  // the virtual IF
std::atomic<int> hold{0};                // inside a device access: delivery waits
std::atomic<bool> in_handler{false};     // a hardware handler runs: nothing nests
std::atomic<bool> pending{false};        // a request came while delivery was held back
std::atomic<bool> initialised{false};
pid_t driver_pid = 0,
      driver_tid = 0;  // for the kick: one system call, where pthread_kill makes four
thread_local bool on_driver = false;

// What the program can see change; raised by the driver's thread (its handlers included).
std::atomic<uint64_t> activity{0};
// Characters the program has taken from its UARTs' receivers; raised by the device models.
std::atomic<uint64_t> received{0};
// Idle detection, the driver's main program only (key tests and clock reads).
uint64_t seen_activity = 0;
unsigned idle_polls = 0;
uint64_t received_at_halt = 0;  // the count above when the machine last slept
uint64_t clock_deadline = 0;    // the earliest change of a clock value the program has read

// Key tests in a row with nothing changing before the program counts as waiting. A polling
// loop may take one received byte a pass and show nothing until it has a whole line or
// packet, so it gets a pass for every byte that came in since the machine last slept (then
// its queue was empty, by the same rule), and some passes for its own steps. The most is
// twice the driver's 2048-byte queue; at a microsecond or so a pass, the spin costs little.
constexpr unsigned IDLE_POLLS_LEAST = 64;
constexpr unsigned IDLE_POLLS_MOST = 4096;

// The board's timer: the devices' next event, on the driver's thread. timer_at is what it is
// set to (NEVER: not set); both change under the machine lock only.
constexpr uint64_t NEVER = NEVER_NS;
timer_t board_timer;
bool timer_made = false;
std::atomic<uint64_t> timer_at{NEVER};
std::atomic<const device_timeline*> devices{nullptr};  // set by the start-up
// A wake serving its batch of device events: written by the driver's thread only.
std::atomic<bool> serving{false};
// The virtual time of the last event served: the machine's clock never reads less. Written
// by the driver's thread, read by any.
std::atomic<uint64_t> last_served{0};
// The driver thread's CPU clock, set by cpu_init.
clockid_t driver_clock;
std::atomic<bool> have_driver_clock{false};

// The processor time the driver's thread has had, from any thread.
uint64_t driver_cpu_ns() {
  timespec t;
  if (!have_driver_clock.load() || clock_gettime(driver_clock, &t) != 0) return now_ns();
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The processor time the driver's thread spent on the machine's work, not the program's:
// spinning for the machine lock, serving device events, handing runs to the wires. It is
// measured on the thread's CPU clock, as the run time it is taken from: wall time would
// count a host that takes the thread away meanwhile as negative program time. One word, so
// that a signal landing between two steps of a stretch's start or end (itself starting and
// ending one) and a reader on any thread see it whole: WORK_OPEN clear, the machine's work so
// far; set, a stretch is under way and the rest is the program's run time when it began,
// which stands still until it ends. Written by the driver's thread only.
constexpr uint64_t WORK_OPEN = uint64_t(1) << 63;
std::atomic<uint64_t> work_state{0};
std::atomic<int> work_depth{0};  // stretches begun and not ended, nested; the driver's thread

// The CPU clock when the open stretch began, and the handlers' time credited to the program
// since: what bounds a handler's share without a read of the clock for each. The driver's
// thread only.
uint64_t stretch_cpu = 0, stretch_credited = 0;
// When the handler under way inside the open stretch began, 0 when none: its time so far is
// the program's to whoever reads the run time meanwhile. Written by the driver's thread.
std::atomic<uint64_t> handler_from{0};

void work_open() {
  uint64_t state = work_state.load();
  if (state & WORK_OPEN) return;  // a signal's stretch opened while this one was starting
  uint64_t cpu = driver_cpu_ns();
  stretch_cpu = cpu;
  stretch_credited = 0;
  work_state.store((cpu > state ? cpu - state : 0) | WORK_OPEN);
}
void work_close() {
  uint64_t state = work_state.load();
  if (!(state & WORK_OPEN)) return;  // a signal's stretch closed it while this one was ending
  uint64_t program = state & ~WORK_OPEN, cpu = driver_cpu_ns();
  work_state.store(cpu > program ? cpu - program : 0);
}
void work_begin() {
  if (work_depth.fetch_add(1) == 0) work_open();
}
void work_end() {
  if (work_depth.fetch_sub(1) == 1) work_close();
}

// A handler run inside a stretch of the machine's work (a wake's batch) is the program's time.
// The thread's CPU clock costs a system call, and an 8250 at full speed takes over 20,000
// handlers a second, so a short handler's wall time is credited as it is: so short a stretch
// holds no host preemption worth the name. A longer one may have been preempted: it is
// credited no more than the CPU time the thread had since the stretch began, less what was
// credited since (the machine's own work before it in the batch is a few microseconds more).
constexpr uint64_t HANDLER_TRUST_NS = 20000;

// The handler's share of wall time `wall`, as above.
uint64_t handler_share(uint64_t wall) {
  if (wall <= HANDLER_TRUST_NS) return wall;
  uint64_t ran = driver_cpu_ns() - stretch_cpu;
  return std::min(wall, ran > stretch_credited ? ran - stretch_credited : 0);
}

// Runs a handler, inside a stretch or not: its time is the program's either way.
void run_handler(pc_handler handler) {
  if (work_depth.load() == 0) {
    handler();
    return;
  }
  uint64_t from = now_ns();
  handler_from.store(from);
  handler();
  uint64_t credit = handler_share(now_ns() - from);
  handler_from.store(0);
  uint64_t state = work_state.load();
  if (!(state & WORK_OPEN)) return;
  stretch_credited += credit;
  work_state.store(((state & ~WORK_OPEN) + credit) | WORK_OPEN);
}
// The program waits in HLT or for the game's next request: written by the driver's thread.
std::atomic<bool> waiting{false};

sigset_t interrupt_signal_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, INTERRUPT_SIGNAL);
  return set;
}

// Blocks the interrupt signal on this thread; returns the mask to wait with, which lets it in.
sigset_t hold_back_interrupt_signal() {
  sigset_t interrupt = interrupt_signal_only(), normal;
  pthread_sigmask(SIG_BLOCK, &interrupt, &normal);
  sigdelset(&normal, INTERRUPT_SIGNAL);
  return normal;
}

void let_interrupt_signal_in() {
  sigset_t interrupt = interrupt_signal_only();
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

// Sends the interrupt signal to the driver's thread.
void kick_driver() { syscall(SYS_tgkill, driver_pid, driver_tid, INTERRUPT_SIGNAL); }

// The driver's thread waits in cpu_poll, which times out by timer_at itself: the board's
// timer is set for other threads' requests only. Written by the driver's thread.
std::atomic<bool> timer_in_poll{false};
// The driver's signal mask inside cpu_poll (the interrupt signal let in); the driver's thread.
sigset_t poll_mask;

void set_board_timer(uint64_t when_ns) {
  itimerspec at = {};
  if (when_ns != NEVER) {
    uint64_t t = when_ns == 0 ? 1 : when_ns;  // zero would disarm it
    at.it_value = {time_t(t / 1000000000u), long(t % 1000000000u)};
  }
  timer_settime(board_timer, TIMER_ABSTIME, &at, nullptr);
}

void arm(uint64_t when_ns) {
  if (when_ns == timer_at.load(std::memory_order_relaxed)) return;
  timer_at.store(when_ns, std::memory_order_relaxed);
  // The poll's time-out is the timer: no system call, no signal. Another thread's earlier
  // moment still sets the timer, whose signal cuts the poll short.
  if (on_driver && timer_in_poll.load(std::memory_order_relaxed)) return;
  set_board_timer(when_ns);
}

// The wake's own hold of the machine: a request raised meanwhile is noted, not taken, until
// the wake takes it.
void lock_devices() {
  hold.fetch_add(1);
  lock_machine_on_driver();
}
void unlock_devices() {
  machine_lock().unlock();
  hold.fetch_sub(1);
}

// The timer set from the state the devices are in now: it may move later as well as earlier.
void rearm() {
  const device_timeline* d = devices.load();
  if (!d || !timer_made) return;
  lock_devices();
  bool strict = false;
  arm(d->next(strict, false));
  unlock_devices();
}

void take_interrupts();

// Every device event due by now + the look-ahead, in time order, each at its own moment, with
// the handlers its requests call for; then the runs for the wires, and the timer set again.
// for_wire: the wake is for a far end's bytes (cpu_serve_waiting).
void serve_devices(bool for_wire) {
  const device_timeline* d = devices.load();
  if (!d) return;
  work_begin();
  serving.store(true);
  lock_devices();
  timer_at.store(NEVER, std::memory_order_relaxed);  // it ran out; rearm() sets it again
  unlock_devices();
  // Running ahead only while the program waits: a program at work sees its machine at real
  // time, as every step of it would on a PC.
  uint64_t real = now_ns();
  uint64_t horizon = real;
  if (waiting.load(std::memory_order_relaxed) && d->lookahead_ns > 0) {
    horizon = real + d->lookahead_ns;
    // A wake for a far end's bytes goes only as far as a grid of half the look-ahead: such
    // wakes close together share one horizon, so each takes the machine a good step further
    // or none. Ran on a little at each, the transmitter would hand its wire a character or
    // two every time, and two machines on a cable would answer each other's every segment
    // with another. A wake for an event of the machine's own goes the whole way.
    if (for_wire) horizon -= horizon % std::max<uint64_t>(d->lookahead_ns / 2, 1);
  }
  uint64_t previous = NEVER;
  int repeats = 0;
  for (;;) {
    bool strict = false;
    lock_devices();
    uint64_t t = d->next(strict, true);
    bool due = t <= horizon && !(strict && t > now_ns());
    if (due) {
      t = std::max(t, last_served.load(std::memory_order_relaxed));
      last_served.store(t, std::memory_order_relaxed);
      d->advance(t);
    }
    unlock_devices();
    if (!due) break;
    take_interrupts();  // their port accesses see the machine at t
    // An event the devices keep reporting without serving it waits for something else (room,
    // the wire); the timer looks again.
    repeats = t == previous ? repeats + 1 : 0;
    if (repeats > 8) break;
    previous = t;
  }
  // Runs for the wire reach as far ahead of the machine's clock as a port access's do.
  d->flush(machine_now_ns() + d->lookahead_ns);
  rearm();
  serving.store(false);
  work_end();
}

bool may_take() { return interrupt_flag.load() && !in_handler.load() && hold.load() == 0; }

// Takes every interrupt the 8259 offers, one after another, while delivery is allowed.
void take_interrupts() {
  for (;;) {
    if (!may_take()) return;
    in_handler.store(true);  // from here a signal only serves the devices
    int vector;
    {
      machine_guard guard;
      vector = controller ? controller->acknowledge() : -1;
    }
    if (vector < 0) {
      in_handler.store(false);
      return;
    }
    interrupt_flag.store(false);
    pc_handler handler = handler_at(pc_getvect(vector));
    trace_interrupt(vector, true, handler != nullptr);
    if (handler) {
      run_handler(handler);
      activity.fetch_add(1, std::memory_order_relaxed);
    } else {
      // Not a handler of the driver's: what a BIOS leaves on an unclaimed hardware vector
      // (its catch-all masks the line and ends the interrupt), so nothing stays in service.
      machine_guard guard;
      controller->eoi_and_mask(vector);
    }
    trace_interrupt(vector, false, handler != nullptr);
    interrupt_flag.store(true);
    in_handler.store(false);
    if (handler && !serving.load()) {
      // Outside a wake: what the handler's accesses made due goes to the wires now, and the
      // timer follows the state it left.
      work_begin();
      if (const device_timeline* d = devices.load()) d->flush(machine_now_ns() + d->lookahead_ns);
      rearm();
      work_end();
    }
  }
}

// What the driver's thread does whenever it may: serve the devices if their moment has come,
// then take the interrupts they request. Delivery held, or a wake under way: noted for later.
// for_wire: a wake for a far end's bytes, in a wait, in which the timer counts as run out as
// far ahead as the look-ahead reaches.
void machine_step(bool for_wire = false) {
  uint64_t early_ns = 0;
  if (for_wire && waiting.load(std::memory_order_relaxed)) {
    const device_timeline* d = devices.load();
    early_ns = d ? d->lookahead_ns : 0;
  }
  do {
    if (hold.load() != 0 || serving.load()) {
      pending.store(true);
      return;
    }
    pending.store(false);
    if (timer_at.load(std::memory_order_relaxed) <= now_ns() + early_ns) serve_devices(for_wire);
    take_interrupts();
  } while (pending.load() && hold.load() == 0 && !serving.load());
}

void on_interrupt_signal(int) {
  int saved = errno;
  if (!on_driver) {
    // Sent to the process from outside and landed on some other thread: interrupts run on
    // the driver's thread only.
    kick_driver();
  } else {
    machine_step();
  }
  errno = saved;
}

}  // namespace

void cpu_init() {
  driver_pid = getpid();
  driver_tid = pid_t(syscall(SYS_gettid));
  on_driver = true;
  interrupt_flag.store(true);
  hold.store(0);
  in_handler.store(false);
  pending.store(false);
  if (!timer_made || driver_tid != pid_t(syscall(SYS_gettid))) {
    if (timer_made) timer_delete(board_timer);
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = INTERRUPT_SIGNAL;
#ifdef sigev_notify_thread_id
    event.sigev_notify_thread_id = pid_t(syscall(SYS_gettid));
#else
    // Older C libraries name the thread's field only by its internal name.
    event._sigev_un._tid = pid_t(syscall(SYS_gettid));
#endif
    timer_made = timer_create(CLOCK_MONOTONIC, &event, &board_timer) == 0;
  }
  timer_at.store(NEVER);
  last_served.store(0);
  have_driver_clock.store(pthread_getcpuclockid(pthread_self(), &driver_clock) == 0);
  // A poll's time-out is the board's timer in the game's wait (cpu_poll): on time, as the
  // timer is, not up to the host's default slack of 50 us late.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (!initialised.exchange(true)) {
    struct sigaction action = {};
    action.sa_handler = on_interrupt_signal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a read of the keyboard or a wait for the child goes on after a handler.
    action.sa_flags = SA_RESTART;
    if (sigaction(INTERRUPT_SIGNAL, &action, nullptr) != 0) {
      std::fprintf(stderr, "virtual PC: cannot install the interrupt signal\n");
      std::exit(1);
    }
  }
  let_interrupt_signal_in();
}

bool cpu_on_driver_thread() { return on_driver; }

void cpu_hold_begin() { hold.fetch_add(1); }

void cpu_hold_end() {
  if (hold.fetch_sub(1) == 1 && pending.load()) machine_step();
}

void cpu_kick() {
  if (!initialised.load()) return;
  if (on_driver) {
    // Raised by the driver's own access (an unmask, an EOI) or a device event it serves:
    // taken when the access or the event ends.
    pending.store(true);
    if (hold.load() == 0) machine_step();
    return;
  }
  kick_driver();
}

bool cpu_interrupts_enabled() { return interrupt_flag.load(); }

void cpu_cli() { interrupt_flag.store(false); }

void cpu_sti() {
  interrupt_flag.store(true);
  if (!on_driver) return;
  if (!pending.load()) {
    // The 8259's INT line, sampled as a CPU samples it after STI: a request raised by another
    // thread while the flag was clear is taken here even if its signal has not landed yet.
    machine_guard guard;
    if (controller && controller->output()) pending.store(true);
  }  // the guard's end takes what is pending
  if (pending.load() && hold.load() == 0) machine_step();
}

bool cpu_software_interrupt(uint8_t n) {
  pc_handler handler = handler_at(pc_getvect(n));
  if (!handler) return false;
  bool was_enabled = interrupt_flag.exchange(false);
  trace_interrupt(n, true, true);
  run_handler(handler);  // in the game's wait, one stretch of the machine's work
  activity.fetch_add(1, std::memory_order_relaxed);
  trace_interrupt(n, false, true);
  if (was_enabled) cpu_sti();
  return true;
}

void cpu_wake_at(uint64_t when_ns) {
  if (!timer_made || !initialised.load() || !devices.load()) return;
  // A wake under way or a handler's end sets the timer from the devices' state.
  if (on_driver && (serving.load() || in_handler.load())) return;
  if (when_ns < timer_at.load(std::memory_order_relaxed)) arm(when_ns);
}

bool cpu_in_handler() { return on_driver && (in_handler.load() || serving.load()); }

bool cpu_request_waiting() {
  return interrupt_flag.load() && !in_handler.load() && controller && controller->output();
}

void cpu_set_timeline(const device_timeline* timeline) {
  devices.store(timeline);
  if (!timeline && timer_made) {
    itimerspec off = {};
    timer_settime(board_timer, 0, &off, nullptr);
    timer_at.store(NEVER);
  }
}

uint64_t machine_now_ns() {
  return std::max(now_ns(), last_served.load(std::memory_order_relaxed));
}

void cpu_serve_waiting() {
  if (!on_driver || !initialised.load() || hold.load() != 0 || serving.load()) return;
  if (!devices.load()) return;
  machine_step(true);
}

void cpu_poll_begin() {
  if (!on_driver || timer_in_poll.load()) return;
  // The whole wait is one stretch of the machine's work, its handlers and the game's requests
  // credited to the program: the thread's CPU clock is read once a wake, not at every batch.
  work_begin();
  poll_mask = hold_back_interrupt_signal();
  timer_in_poll.store(true);
}

int cpu_poll(pollfd* fds, size_t count, uint64_t deadline_ns) {
  // Off the driver's thread, or outside cpu_poll_begin, the timer's signal serves the devices.
  bool timer_here = on_driver && timer_in_poll.load();
  uint64_t due =
      timer_here && timer_made && devices.load() ? timer_at.load(std::memory_order_relaxed) : NEVER;
  uint64_t until = std::min(deadline_ns, due);
  timespec wait = time_until(until);
  timespec* timeout = until != NEVER ? &wait : nullptr;
  int ready = ppoll(fds, count, timeout, timer_here ? &poll_mask : nullptr);
  if (!timer_here) return ready;
  if (work_state.load() & WORK_OPEN) {
    // What bounds a long handler's share in this wake: the CPU time from here on.
    stretch_cpu = driver_cpu_ns();
    stretch_credited = 0;
  }
  if (timer_at.load(std::memory_order_relaxed) <= now_ns()) machine_step();
  return ready;
}

void cpu_poll_end() {
  if (!on_driver || !timer_in_poll.load()) return;
  timer_in_poll.store(false);
  {
    // The board's timer set again to the devices' next event, whatever it was left at.
    machine_guard guard;
    if (timer_made && devices.load()) set_board_timer(timer_at.load(std::memory_order_relaxed));
  }
  let_interrupt_signal_in();
  work_end();
}

void cpu_wait_begin() {
  if (on_driver) waiting.store(true, std::memory_order_relaxed);
}

void cpu_wait_end() {
  if (on_driver) waiting.store(false, std::memory_order_relaxed);
}

void cpu_machine_work_begin() {
  if (on_driver) work_begin();
}

void cpu_machine_work_end() {
  if (on_driver) work_end();
}

// A sanitizer's instrumentation makes the driver's own steps several times slower than the
// program would run on any PC: that slowdown is the host's, so only this share of the thread's
// run time is the program's (a plain build counts it all).
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t RUN_TIME_DIVISOR = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t RUN_TIME_DIVISOR = 3;
#else
constexpr uint64_t RUN_TIME_DIVISOR = 1;
#endif

uint64_t cpu_run_ns() {
  uint64_t state = work_state.load();
  if (state & WORK_OPEN) {
    uint64_t program = state & ~WORK_OPEN, from = handler_from.load();
    // A handler under way in the stretch: its time so far, read only when a stamp or a loss
    // asks for it, which inside a handler is rare.
    if (from != 0 && on_driver) program += handler_share(now_ns() - from);
    return program / RUN_TIME_DIVISOR;
  }
  uint64_t cpu = driver_cpu_ns();
  return (cpu > state ? cpu - state : 0) / RUN_TIME_DIVISOR;
}

uint64_t cpu_activity() { return activity.load(std::memory_order_relaxed); }

void cpu_note_activity() { activity.fetch_add(1, std::memory_order_relaxed); }

void cpu_note_clock_read(uint64_t when_ns) {
  if (!on_driver) return;
  if (clock_deadline == 0 || when_ns < clock_deadline || clock_deadline <= now_ns())
    clock_deadline = when_ns;
}

bool cpu_polling_idle(uint64_t& deadline_ns) {
  uint64_t now_activity = activity.load(std::memory_order_relaxed);
  if (now_activity != seen_activity) {
    seen_activity = now_activity;
    idle_polls = 0;
    return false;
  }
  uint64_t taken = received.load(std::memory_order_relaxed) - received_at_halt;
  uint64_t needed =
      taken + IDLE_POLLS_LEAST < IDLE_POLLS_MOST ? taken + IDLE_POLLS_LEAST : IDLE_POLLS_MOST;
  if (idle_polls < needed) {
    ++idle_polls;
    return false;
  }
  if (clock_deadline != 0 && clock_deadline <= now_ns()) {
    // A clock the program reads shows a new value it has not seen: one more pass for it. A
    // loop that watches the clock reads it again in that pass and sets the next deadline.
    clock_deadline = 0;
    return false;
  }
  deadline_ns = clock_deadline;
  return true;
}

void cpu_note_received() { received.fetch_add(1, std::memory_order_relaxed); }

void cpu_halt(uint64_t since, int fd, uint64_t deadline_ns) {
  received_at_halt = received.load(std::memory_order_relaxed);
  // The interrupt signal is held back from the test to the sleep, which lets it in: a request
  // that comes in between cuts the sleep short instead of being slept through.
  sigset_t normal = hold_back_interrupt_signal();
  bool deliverable = hold.load() == 0 && !serving.load();
  if (deliverable && may_take()) {
    // A CPU halted with its INT line up resumes at once: a request raised while the flag was
    // clear, or in a handler, is taken here though no signal is on its way for it.
    machine_guard guard;
    if (controller && controller->output()) pending.store(true);
  }
  if (activity.load(std::memory_order_relaxed) == since && !(deliverable && pending.load())) {
    timespec wait = time_until(deadline_ns);
    timespec* timeout = deadline_ns != 0 ? &wait : nullptr;
    pollfd p = {fd, POLLIN, 0};
    cpu_wait_begin();
    ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, timeout, &normal);
    cpu_wait_end();
  }
  let_interrupt_signal_in();
  if (deliverable && pending.load()) machine_step();
}

void cpu_attach_controller(interrupt_controller* c) { controller = c; }

}  // namespace vpc
