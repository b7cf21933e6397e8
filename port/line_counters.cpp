// The UART counters: resident, as the handlers count while the game runs.
#include "port/line_counters.h"

#include "platform/pc.h"

// Raised by the UART handlers, and by the transmit start's look at the line status (with
// interrupts off, so never in the middle of a handler's update); cleared by reset_counters in
// the main program; one indivisible 32-bit access each, so neither side sees half an update.
std::atomic<uint32_t> numBreak PC_RESIDENT_DATA{0};
std::atomic<uint32_t> numFramingError PC_RESIDENT_DATA{0};
std::atomic<uint32_t> numParityError PC_RESIDENT_DATA{0};
std::atomic<uint32_t> numOverrunError PC_RESIDENT_DATA{0};
std::atomic<uint32_t> numTxInterrupts PC_RESIDENT_DATA{0};
std::atomic<uint32_t> numRxInterrupts PC_RESIDENT_DATA{0};
