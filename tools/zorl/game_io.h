// What the stand-in game takes from the machine it runs on. The game's logic (game.cpp) and
// its network library (netlib.cpp) use nothing else, no libc included, so the Linux build
// (linux_io.cpp) and the DOS build each supply these few services and reuse the rest.
#pragma once

#include <cstdint>

struct game_io {
  void* context;                                   // handed back to every service
  void (*print)(void* context, const char* text);  // text as it is; "\n" ends a line
  // Makes the record at that real-mode linear address reachable; false if it cannot be.
  bool (*attach)(void* context, uint32_t linear);
  // Copies between the record and the game's memory, offsets from the record's start.
  void (*record_read)(void* context, unsigned offset, void* to, unsigned length);
  void (*record_write)(void* context, unsigned offset, const void* from, unsigned length);
  // Executes the software interrupt; returns when the handler has returned.
  void (*call_interrupt)(void* context, uint8_t number);
  uint32_t (*milliseconds)(void* context);  // a running clock, for elapsed and idle time
  // Nothing to do just now: give the machine a moment before the next look for packets. The
  // game must act by itself again at due_ms (a milliseconds() value: a sync to send, a
  // time-out to notice), so the moment never lasts past it. moved: the game sent or received
  // packets since the last call (its syncs aside), so more are likely soon.
  void (*idle)(void* context, uint32_t due_ms, bool moved);
};
