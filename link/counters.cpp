// Link counters and the play clock.
#include "link/counters.h"

// Framing counters, written by the framing only (main program or NetISR). 0xFFFFFFFF in a
// smallest-packet counter means no packet yet: any length replaces it.
uint32_t writeBufferOverruns = 0;
uint32_t packetsRead = 0;
uint32_t largestReadPacket = 0;
uint32_t smallestReadPacket = 0xFFFFFFFFu;
uint32_t readBufferOverruns = 0;
uint32_t totalReadPacketBytes = 0;
uint32_t oversizeReadPackets = 0;
uint32_t largestOversizeReadPacket = 0;
uint32_t overReadPacketLen = 0;
uint32_t packetsWrite = 0;
uint32_t largestWritePacket = 0;
uint32_t smallestWritePacket = 0xFFFFFFFFu;
uint32_t totalWritePacketBytes = 0;
uint32_t oversizeWritePackets = 0;
uint32_t largestOversizeWritePacket = 0;
// UART counters: raised by the UART handlers only, cleared by reset_counters in the main
// program; one indivisible 32-bit access each, so neither side sees half an update.
std::atomic<uint32_t> numBreak{0};
std::atomic<uint32_t> numFramingError{0};
std::atomic<uint32_t> numParityError{0};
std::atomic<uint32_t> numOverrunError{0};
std::atomic<uint32_t> numTxInterrupts{0};
std::atomic<uint32_t> numRxInterrupts{0};

// Play clock, main program only.
int32_t starttime = 0;
int32_t endtime = 0;
int32_t playtime = 0;

void reset_counters() {
  writeBufferOverruns = 0;
  packetsRead = 0;
  largestReadPacket = 0;
  smallestReadPacket = 0xFFFFFFFFu;
  readBufferOverruns = 0;
  totalReadPacketBytes = 0;
  oversizeReadPackets = 0;
  largestOversizeReadPacket = 0;
  overReadPacketLen = 0;
  packetsWrite = 0;
  largestWritePacket = 0;
  smallestWritePacket = 0xFFFFFFFFu;
  totalWritePacketBytes = 0;
  oversizeWritePackets = 0;
  largestOversizeWritePacket = 0;
  numBreak.store(0, std::memory_order_relaxed);
  numFramingError.store(0, std::memory_order_relaxed);
  numParityError.store(0, std::memory_order_relaxed);
  numOverrunError.store(0, std::memory_order_relaxed);
  numTxInterrupts.store(0, std::memory_order_relaxed);
  numRxInterrupts.store(0, std::memory_order_relaxed);
}
