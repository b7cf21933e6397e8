// Link counters and the play clock: resident, as the handlers and NetISR count while the game
// runs and the play clock spans it.
#include "link/counters.h"

#include "platform/pc.h"

// Framing counters, written by the framing only (main program or NetISR). 0xFFFFFFFF in a
// smallest-packet counter means no packet yet: any length replaces it.
uint32_t writeBufferOverruns PC_RESIDENT_DATA = 0;
uint32_t packetsRead PC_RESIDENT_DATA = 0;
uint32_t largestReadPacket PC_RESIDENT_DATA = 0;
uint32_t smallestReadPacket PC_RESIDENT_DATA = 0xFFFFFFFFu;
uint32_t readBufferOverruns PC_RESIDENT_DATA = 0;
uint32_t totalReadPacketBytes PC_RESIDENT_DATA = 0;
uint32_t oversizeReadPackets PC_RESIDENT_DATA = 0;
uint32_t largestOversizeReadPacket PC_RESIDENT_DATA = 0;
uint32_t overReadPacketLen PC_RESIDENT_DATA = 0;
uint32_t packetsWrite PC_RESIDENT_DATA = 0;
uint32_t largestWritePacket PC_RESIDENT_DATA = 0;
uint32_t smallestWritePacket PC_RESIDENT_DATA = 0xFFFFFFFFu;
uint32_t totalWritePacketBytes PC_RESIDENT_DATA = 0;
uint32_t oversizeWritePackets PC_RESIDENT_DATA = 0;
uint32_t largestOversizeWritePacket PC_RESIDENT_DATA = 0;

// Play clock, main program only.
int32_t starttime PC_RESIDENT_DATA = 0;
int32_t endtime PC_RESIDENT_DATA = 0;
int32_t playtime PC_RESIDENT_DATA = 0;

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
