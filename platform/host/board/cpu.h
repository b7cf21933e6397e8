// The virtual CPU: the interrupt flag, delivery of hardware interrupts on the driver's thread,
// and software interrupts.
//
// Hardware interrupts preempt: a device event or the wires loop that raises an IRQ line kicks
// the driver's thread with a signal, whose handler runs the interrupt (8259 acknowledge, vector
// lookup, handler, all with the flag clear) between any two steps of the driver, unless the flag is
// clear, in which case delivery waits for cpu_sti. Two handler runs never overlap. Everything
// reached from the signal handler is async-signal-safe: atomics and the device model.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace vpc {

// The interrupt controller as the CPU sees it: its INT line, the acknowledge cycle that fetches
// a vector (or -1 for none), and what a BIOS's catch-all does with a vector of no handler of the
// driver's. The start-up attaches the master 8259; machine lock held for every call.
class interrupt_controller {
 public:
  virtual bool output() const = 0;
  virtual int acknowledge() = 0;
  virtual void eoi_and_mask(int vector) = 0;

 protected:
  ~interrupt_controller() = default;
};
void cpu_attach_controller(interrupt_controller* controller);  // before cpu_init's first kick

void cpu_init();  // on the driver's thread, before any device starts
void cpu_kick();  // any thread: an interrupt request may be pending, deliver it when allowed
bool cpu_interrupts_enabled();
void cpu_cli();
void cpu_sti();  // delivers what is pending
// Runs the handler of vector n as INT n does: flag cleared for its duration, restored after.
// Returns false (doing nothing) when the vector holds no handler of the driver's, as an IRET.
bool cpu_software_interrupt(uint8_t n);

// ---- The board's timer: one timeline for every device ----------------------------------------
// Devices keep time on events (a character's arrival or departure, a time-out, a hand-off to
// the wire). The board's timer is set for the earliest of them; when it runs out the driver's
// thread takes the interrupt signal and serves every event due, in time order, each at its own
// virtual moment, with the handlers its requests call for taken at that moment too. Paced, a
// wake while the program waits (HLT, or its thread blocked in the host) serves what is due up
// to lookahead_ns past real time (a loss of a character is never decided ahead of real time),
// and the devices then hand their wires what starts by then in one run each. After a wake or a
// handler the timer is set from the state the devices are in.
struct device_timeline {
  // The devices' earliest event (NEVER: none), machine lock held. strict: that event may only
  // be served once real time reaches it. in_batch: only the events advance() serves, without
  // the hand-offs to the wire that flush() does.
  uint64_t (*next)(bool& strict, bool in_batch);
  void (*advance)(uint64_t at);     // every device brought up to at; lock held
  void (*flush)(uint64_t horizon);  // runs for the wires that start by horizon; lock free
  uint64_t lookahead_ns;            // 0: unpaced, no running ahead
};
constexpr uint64_t NEVER_NS = ~uint64_t(0);
// Machine lock held, any thread: the devices' next event may have come forward to when_ns
// (the timer only ever moves earlier here; on the driver's thread inside a handler or a
// wake it is set afterwards from the devices' state).
void cpu_wake_at(uint64_t when_ns);
void cpu_set_timeline(const device_timeline* timeline);  // nullptr: stopped
// The machine's clock: real time, or the virtual time of the last event served when the
// machine has run ahead of it. Never goes back. Device state is brought to this moment.
uint64_t machine_now_ns();
// On the driver's thread inside a hardware interrupt's handler or a wake's batch of events.
bool cpu_in_handler();
// A request is up and the CPU would take it at its next instruction (the flag set, no handler
// running): however long it waits, the wait is the host's. Machine lock held.
bool cpu_request_waiting();
// The time the driver's thread has run so far for the program: its CPU time, less the CPU
// time it spent on the machine's own work (serving device events, handing runs to the wires,
// spinning for the machine lock), so it never goes back and stands still during that work;
// under a sanitizer, a share of that, its instrumentation being the host's. Any thread,
// async-signal-safe.
// Wall time beyond it is time the program did not have: the host's, or a wait in HLT or for
// the game, in which an interrupt would have been taken at once.
uint64_t cpu_run_ns();
// Around the machine's own work on the driver's thread outside a wake (a port access handing
// its run to the wire): not the program's time. Nests.
void cpu_machine_work_begin();
void cpu_machine_work_end();
// On the driver's thread, around a blocking wait for something outside the machine (the
// game's next request) and in HLT: the program is idle, so the devices may run ahead.
void cpu_wait_begin();
void cpu_wait_end();
// On the driver's thread in such a wait, once it has taken in something from outside (a
// wire's bytes): the devices served as a wake would serve them, every event due within the
// look-ahead, so those bytes cost no second wake. A no-op inside a handler or a wake.
void cpu_serve_waiting();
// The driver's thread waiting in a poll of its own (the game's requests, the wires): between
// begin and end the board's timer is the poll's time-out, not a signal, and the interrupt
// signal is held back except inside cpu_poll, which lets it in (another thread's request).
// cpu_poll returns as ppoll does, by deadline_ns (CLOCK_MONOTONIC, NEVER_NS: none) or the
// devices' next event, which it then serves.
void cpu_poll_begin();
int cpu_poll(pollfd* fds, size_t count, uint64_t deadline_ns);
void cpu_poll_end();

// ---- Idle: the machine sleeps while the program polls and nothing can change the answer ----
//
// A count of what the program can see change: interrupts taken, keys taken, console output,
// port accesses. Any thread may read it; cpu_note_activity raises it.
uint64_t cpu_activity();
void cpu_note_activity();
// The program took a received character from a UART (any thread: the device models call it).
void cpu_note_received();
// The program read a clock whose value next changes at when_ns (CLOCK_MONOTONIC).
void cpu_note_clock_read(uint64_t when_ns);
// Called by a key test that found no key, on the driver's thread: true once the program has
// gone on polling so long with nothing changing that it can only be waiting. deadline_ns is
// then when the value of a clock it reads next changes (0: it reads none).
bool cpu_polling_idle(uint64_t& deadline_ns);
// HLT: on the driver's thread, sleeps until an interrupt is taken, fd (if >= 0) is readable,
// or deadline_ns passes (CLOCK_MONOTONIC; 0 = none). Returns at once when the activity count
// is no longer `since`, so a wake that came just before the call is not slept through.
void cpu_halt(uint64_t since, int fd, uint64_t deadline_ns);

}  // namespace vpc
