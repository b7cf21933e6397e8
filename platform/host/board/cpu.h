// The virtual CPU: the interrupt flag, delivery of hardware interrupts on the driver's thread,
// and software interrupts.
//
// Hardware interrupts preempt: a device thread that raises an IRQ line kicks the driver's
// thread with a signal, whose handler runs the interrupt (8259 acknowledge, vector lookup,
// handler, all with the flag clear) between any two steps of the driver, unless the flag is
// clear, in which case delivery waits for cpu_sti. Two handler runs never overlap. Everything
// reached from the signal handler is async-signal-safe: atomics and the device model.
#pragma once

#include <cstdint>

namespace vpc {

void cpu_init();  // on the driver's thread, before any device starts
void cpu_kick();  // any thread: an interrupt request may be pending, deliver it when allowed
bool cpu_interrupts_enabled();
void cpu_cli();
void cpu_sti();  // delivers what is pending
// Runs the handler of vector n as INT n does: flag cleared for its duration, restored after.
// Returns false (doing nothing) when the vector holds no handler of the driver's, as an IRET.
bool cpu_software_interrupt(uint8_t n);

// ---- The board's timer ----------------------------------------------------------------------
// Devices keep time on events: at when_ns (CLOCK_MONOTONIC) the driver's thread takes the
// interrupt signal and, before it looks for requests, calls the tick, which brings the devices
// up to date (raising what is due) and asks for their next moment. One wake of the thread that
// runs the handler, where a device thread of its own would need two. Machine lock held; false
// when there is no driver's thread (the caller keeps the time itself then).
bool cpu_wake_at(uint64_t when_ns);
// What the tick calls (nullptr: nothing, and the timer is stopped); lock held when called.
// settle_devices is called after each handler, lock not held: what its accesses made due.
void cpu_set_tick(void (*devices)(), void (*settle_devices)());
// On the driver's thread inside a hardware interrupt's handler: devices leave work to its end.
bool cpu_in_handler();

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
