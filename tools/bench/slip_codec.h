// A plain per-byte codec of the kind serial links usually carry, for comparison with KIVO's
// framing in the same harness: a packet ends with END (0xC0); END and ESC (0xDB) in the data
// go out as ESC 0xDC and ESC 0xDD. Every byte goes into and out of a ring one at a time, with
// the same queue discipline as KIVO's (atomic count, fetch before lowering it).
#pragma once

#include <atomic>
#include <cstdint>

constexpr int16_t SLIP_RING = 2048;
constexpr int16_t SLIP_MAX_PACKET = 512;

struct slip_ring {
  std::atomic<int16_t> write_index{0};
  std::atomic<int16_t> read_index{0};
  std::atomic<int16_t> count{0};
  uint8_t data[SLIP_RING] = {};
};

extern slip_ring slip_out;
extern slip_ring slip_in;
extern uint8_t slip_packet[SLIP_MAX_PACKET];
extern int16_t slip_packetlen;

// Queues the packet's wire form in slip_out; false (nothing queued) when it would not fit.
bool slip_write_packet(const uint8_t* data, int16_t length);
// 1 when a whole packet now stands in slip_packet, 0 when slip_in ran dry first.
int16_t slip_read_packet();
