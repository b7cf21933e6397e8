// Link counters and the play clock.
#pragma once

#include <atomic>
#include <cstdint>

#include "port/line_counters.h"  // the UART counters, reset and shown with these

// Framing counters: written by the main program and by the game's interrupt call, never by
// the UART handlers.
extern uint32_t writeBufferOverruns;
extern uint32_t packetsRead;
extern uint32_t largestReadPacket;
extern uint32_t smallestReadPacket;
extern uint32_t readBufferOverruns;
extern uint32_t totalReadPacketBytes;
extern uint32_t oversizeReadPackets;
extern uint32_t largestOversizeReadPacket;
extern uint32_t overReadPacketLen;
extern uint32_t packetsWrite;
extern uint32_t largestWritePacket;
extern uint32_t smallestWritePacket;
extern uint32_t totalWritePacketBytes;
extern uint32_t oversizeWritePackets;
extern uint32_t largestOversizeWritePacket;

extern int32_t starttime;
extern int32_t endtime;
extern int32_t playtime;

void reset_counters();
