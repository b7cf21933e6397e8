// The board's IRQ lines 0..15: what the devices on the bus drive onto each, and the level the
// two 8259s see. The one place where the bus decides what several devices on a line amount to.
//
// ISA: a device drives its line through a totem-pole buffer, high for a request, low for none;
// a UART's buffer is enabled by its OUT2 pin, so with OUT2 clear it leaves the line alone. Two
// buffers enabled on one line (COM1 and COM3 on IRQ 4, both with OUT2 set) fight, and the one
// pulling low wins (a TTL output sinks far more than it sources): the line is high only when
// every device driving it drives it high, and the other port's requests are lost while its
// neighbour holds the line low. A line nobody drives reads as no request (boards differ in
// what an open line floats to; none of them gives an edge the driver could rely on).
// Micro Channel: the lines are shared, level-sensitive, open-collector: any device asserting
// its line asserts it.
//
// Line 2 is the master's cascade input and no bus pin: a device set on 2 drives line 9, as the
// bus pin of that name does on an AT. Machine lock held for every call.
#pragma once

#include "platform/host/board/machine.h"

namespace vpc {

// Nobody drives anything; the bus decides how drivers on one line combine.
void irq_lines_reset(bus_kind bus);
// Device `source` (0..15, one number per device on the board) on line irq: driving (its
// buffer enabled) or not, and if driving, whether it asks for an interrupt.
void irq_drive(int irq, int source, bool driving, bool request);

}  // namespace vpc
