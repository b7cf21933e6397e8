// The UART counters: what the line and the handlers did, for the statistics screen.
#pragma once

#include <atomic>
#include <cstdint>

// Raised by the UART handlers and by the transmit start's line-status look (one atomic
// increment each), cleared and read by the main program.
extern std::atomic<uint32_t> numBreak;
extern std::atomic<uint32_t> numFramingError;
extern std::atomic<uint32_t> numParityError;
extern std::atomic<uint32_t> numOverrunError;
extern std::atomic<uint32_t> numTxInterrupts;
extern std::atomic<uint32_t> numRxInterrupts;
