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

void cpu_init();    // on the driver's thread, before any device starts
void cpu_kick();    // any thread: an interrupt request may be pending, deliver it when allowed
bool cpu_interrupts_enabled();
void cpu_cli();
void cpu_sti();     // delivers what is pending
// Runs the handler of vector n as INT n does: flag cleared for its duration, restored after.
// Returns false (doing nothing) when the vector holds no handler of the driver's, as an IRET.
bool cpu_software_interrupt(uint8_t n);

}  // namespace vpc
