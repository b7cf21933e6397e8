/*
 * Frames packets into one ring and recovers them from another, a byte at a time. The writer checks
 * for space once, then queues the escaped data and a closing END. The reader undoes this, keeping
 * its progress in file-level state so that a packet may arrive over several calls.
 */
#include "tools/bench/slip_codec.h"

slip_ring slip_out;
slip_ring slip_in;
uint8_t slip_packet[SLIP_MAX_PACKET];
int16_t slip_packetlen = 0;

namespace {

constexpr uint8_t END = 0xC0, ESC = 0xDB, ESC_END = 0xDC, ESC_ESC = 0xDD;

bool slip_escape = false;  // the last byte taken was ESC
bool slip_fresh = false;   // the last call completed a packet

void put_byte(slip_ring& q, uint8_t byte) {
  int16_t index = q.write_index.load(std::memory_order_relaxed);
  q.data[index] = byte;
  ++index;
  q.write_index.store(index >= SLIP_RING ? int16_t(0) : index, std::memory_order_relaxed);
  // Raised last, with release, so that a reader whose acquire load sees the new count also sees
  // the byte.
  q.count.fetch_add(1, std::memory_order_release);
}

int get_byte(slip_ring& q) {
  if (q.count.load(std::memory_order_acquire) == 0) return -1;
  int16_t index = q.read_index.load(std::memory_order_relaxed);
  int byte = q.data[index];
  ++index;
  q.read_index.store(index >= SLIP_RING ? int16_t(0) : index, std::memory_order_relaxed);
  q.count.fetch_sub(1, std::memory_order_release);
  return byte;
}

}  // namespace

bool slip_write_packet(const uint8_t* data, int16_t length) {
  if (length < 0 || length > SLIP_MAX_PACKET) return false;
  // Room for the worst case, every byte escaped, so that no byte needs its own test.
  if (slip_out.count.load(std::memory_order_acquire) + 2 * length + 1 > SLIP_RING) return false;
  for (int16_t i = 0; i < length; ++i) {
    uint8_t b = data[i];
    if (b == END) {
      put_byte(slip_out, ESC);
      put_byte(slip_out, ESC_END);
    } else if (b == ESC) {
      put_byte(slip_out, ESC);
      put_byte(slip_out, ESC_ESC);
    } else {
      put_byte(slip_out, b);
    }
  }
  put_byte(slip_out, END);
  return true;
}

int16_t slip_read_packet() {
  // The length is cleared here, not on completion, so that the caller can use the finished packet
  // until the next call.
  if (slip_fresh) {
    slip_packetlen = 0;
    slip_fresh = false;
  }
  for (;;) {
    int c = get_byte(slip_in);
    if (c < 0) return 0;
    if (slip_escape) {
      slip_escape = false;
      // 0xDB 0xDC becomes 0xC0 and goes straight to the store below, so an escaped END doesn't
      // close the packet.
      if (c == ESC_END) c = END;
      else if (c == ESC_ESC) c = ESC;
    } else if (c == END) {
      slip_fresh = true;
      return 1;
    } else if (c == ESC) {
      slip_escape = true;
      continue;
    }
    if (slip_packetlen < SLIP_MAX_PACKET) slip_packet[slip_packetlen++] = uint8_t(c);
  }
}
