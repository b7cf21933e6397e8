// The Linux keyboard decoder on any byte sequence from the terminal, fed as the keyboard does:
// whatever is pending, and "final" only when nothing more comes. Every call makes progress
// within the sequence limit and never past the bytes given, an incomplete answer is never
// final, a decision on a prefix stands when more bytes follow, keys carry codes a PC could
// report, and the whole input is used up.
//
// Input: byte 0 says how the bytes arrive (bit 0: all at once, else one read per byte with
// the time-out between reads when bit 1 is set); the rest is what the terminal sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/host/console/terminal.h"
#include "tests/fuzz/fuzz_check.h"

using vpc::decode_key;
using vpc::decode_status;
using vpc::decoded_key;
using vpc::key_decoder;

namespace {

// A key with character code 0 is a cursor or function key (or Ctrl-@, Shift-Tab).
bool known_extended_scan(int scan) {
  namespace s = vpc::scan;
  for (int k : {s::F1,    s::F2,  s::F3,   s::F4,   s::F5,   s::F6,  s::F7,   s::F8,
                s::F9,    s::F10, s::F11,  s::F12,  s::HOME, s::UP,  s::PGUP, s::LEFT,
                s::RIGHT, s::END, s::DOWN, s::PGDN, s::INS,  s::DEL, s::TAB,  uint8_t(0x03)})
    if (scan == k) return true;
  return false;
}

void check_key(const decoded_key& d, const uint8_t* bytes) {
  FUZZ_CHECK(d.key >= 0 && d.key <= 0xFFFF, "key 0x%x", d.key);
  int ch = d.key & 0xFF, scan = d.key >> 8;
  if (bytes[0] != 0x1B) {
    FUZZ_CHECK(d.used == 1, "an ordinary byte took %zu bytes", d.used);
    uint8_t b = bytes[0];
    int want = b == '\n' ? 13 : b == 0x7F ? 8 : b;
    FUZZ_CHECK(ch == want, "byte 0x%02x read as character 0x%02x", b, ch);
  } else if (d.used == 1) {
    FUZZ_CHECK(d.key == (vpc::scan::ESC << 8 | 27), "ESC alone read as 0x%04x", d.key);
  } else {
    FUZZ_CHECK(ch == 0 && known_extended_scan(scan), "sequence read as 0x%04x", d.key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  const uint8_t* bytes = data + 1;
  size_t length = size - 1;
  bool at_once = mode & 1, timeouts = mode & 2;

  key_decoder state;
  size_t pos = 0, arrived = at_once ? length : 0;
  size_t calls = 0;
  while (pos < length) {
    FUZZ_CHECK(++calls <= 4 * length + 4, "no progress at byte %zu", pos);
    if (arrived == pos) ++arrived;  // the next read brings one more byte
    bool final = arrived == length || (!at_once && timeouts);
    key_decoder before = state;
    decoded_key d = decode_key(state, bytes + pos, arrived - pos, final);
    if (d.status == decode_status::incomplete) {
      FUZZ_CHECK(!final, "incomplete although nothing more comes");
      FUZZ_CHECK(arrived - pos < vpc::MAX_KEY_SEQUENCE, "waits on %zu bytes", arrived - pos);
      FUZZ_CHECK(arrived < length, "incomplete at the end of the input");
      ++arrived;  // wait for the next byte
      continue;
    }
    FUZZ_CHECK(d.status == decode_status::key || d.status == decode_status::skipped,
               "status %d with bytes pending", int(d.status));
    FUZZ_CHECK(d.used >= 1 && d.used <= arrived - pos, "used %zu of %zu", d.used, arrived - pos);
    FUZZ_CHECK(d.used <= vpc::MAX_KEY_SEQUENCE, "a sequence of %zu bytes", d.used);
    if (d.status == decode_status::key) check_key(d, bytes + pos);
    if (!final) {
      // The same decision with everything that is still to come in view.
      key_decoder again = before;
      decoded_key all = decode_key(again, bytes + pos, length - pos, true);
      FUZZ_CHECK(all.status == d.status && all.key == d.key && all.used == d.used,
                 "the decision at byte %zu changed when more bytes followed", pos);
    }
    pos += d.used;
  }
  key_decoder fresh;
  FUZZ_CHECK(decode_key(fresh, bytes, 0, true).status == decode_status::empty, "empty input");
  return 0;
}
