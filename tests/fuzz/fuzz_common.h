// Shared by the fuzz targets: a clean driver on a clean fake machine for every input, and
// FUZZ_CHECK (fuzz_check.h) for the invariants.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/counters.h"
#include "link/framing.h"
#include "modem/settings.h"
#include "port/queue.h"
#include "tests/common/settings_defaults.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/fake_pc.h"
#include "zorlnet/zorlcom.h"

namespace fuzz {

constexpr uint16_t COM1 = 0x3F8;

// Reads the input front to back; past the end everything reads as zero.
struct input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint16_t word() { return uint16_t(byte() | byte() << 8); }
  size_t left() const { return size - pos; }
  // Up to n bytes as text (it may hold any byte, zeros included).
  std::string take(size_t n) {
    n = n < left() ? n : left();
    std::string s(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return s;
  }
  // The bytes up to the next separator byte (not included), or to the end.
  std::string until(uint8_t separator) {
    std::string s;
    while (pos < size && data[pos] != separator) s += char(data[pos++]);
    if (pos < size) ++pos;
    return s;
  }
};

// Text settings hold stale bytes after their zero, so a missing terminator shows.
// Lines as the file reader hands them out: carriage returns dropped, Ctrl-Z ends the file, at
// most 255 characters a piece (a line feed that fits is part of it).
inline std::vector<std::string> file_lines(const std::string& file) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : file) {
    if (c == 0x1A) break;
    if (c == '\r') continue;
    cur += c;
    if (c == '\n' || cur.size() == 255) {
      lines.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

inline bool text_ok(const char* text) { return ::memchr(text, '\0', SETTING_TEXT) != nullptr; }

inline void reset_queues(int16_t in_at, int16_t out_at) {
  inque.write_index.store(in_at);
  inque.read_index.store(in_at);
  inque.count.store(0);
  inque_arrived.store(0);  // and no hole left by an input before
  inque_holes_made.store(0);
  inque_holes_passed.store(0);
  inque_holes_lost.store(0);
  outque.write_index.store(out_at);
  outque.read_index.store(out_at);
  outque.count.store(0);
}

// A clean machine and driver; the queue indices start where the input says, to reach the wrap.
inline void reset_all(int16_t in_at = 0, int16_t out_at = 0) {
  fake::reset();
  fake::idle_budget = 20000;
  kivo_test::reset_settings('X');  // stale text behind every empty setting
  reset_counters();
  reset_queues(int16_t(in_at % QUEUE_SIZE), int16_t(out_at % QUEUE_SIZE));
  packetlen = 0;
  newpacket = 0;
  inescape = 0;
  cutpacket = 0;
  uart = int16_t(COM1);
}

// Puts bytes into inque as the receive handler does (a full ring refuses the byte).
inline void receive(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (inque.count.load() >= QUEUE_SIZE) continue;
    int16_t w = inque.write_index.load();
    inque.data[w] = bytes[i];
    inque.write_index.store(int16_t((w + 1) % QUEUE_SIZE));
    inque.count.fetch_add(1);
  }
}

// Takes everything outque holds, as a transmitter would.
inline std::string drain_outque() {
  std::string out;
  while (outque.count.load() > 0) {
    int16_t r = outque.read_index.load();
    out += char(outque.data[r]);
    outque.read_index.store(int16_t((r + 1) % QUEUE_SIZE));
    outque.count.fetch_sub(1);
  }
  return out;
}

// A transmitter on COM1 whose holding register is always empty: jump_start's byte lands here.
struct wire {
  std::string sent;
  void install() {
    fake::on_write(uint16_t(COM1 + 0), [this](uint8_t b) { sent += char(b); });
    fake::on_read(uint16_t(COM1 + 5), [] { return uint8_t(0x60); });
  }
  // Everything sent so far, jump-started bytes and what still waits in outque, in order.
  std::string take() {
    std::string s = sent + drain_outque();
    sent.clear();
    return s;
  }
};

}  // namespace fuzz
