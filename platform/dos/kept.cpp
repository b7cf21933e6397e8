/*
 * Packs data by counting zero bytes and copying the others, record by record; unpack steps over
 * the zeros and writes only the rest.
 */
#include "platform/dos/kept.h"

namespace kvkept {

unsigned pack(const uint8_t* p, const uint8_t* end, uint8_t* out, const uint8_t* limit) {
  uint8_t* o = out;
  while (p < end) {
    // A count stops at 65535, so 70000 zeros become {65535, 0}, then 4465 in the next record.
    uint16_t run[2] = {0, 0};  // zeros, bytes
    while (p < end && *p == 0 && run[0] < 0xFFFF) ++p, ++run[0];
    while (p + run[1] < end && p[run[1]] != 0 && run[1] < 0xFFFF) ++run[1];
    if (limit - o < 4 || limit - o - 4 < run[1]) return NO_ROOM;
    __builtin_memcpy(o, run, 4);
    __builtin_memcpy(o + 4, p, run[1]);
    o += 4 + run[1];
    p += run[1];
  }
  return static_cast<unsigned>(o - out);
}

void unpack(const uint8_t* in, unsigned length, uint8_t* to) {
  for (const uint8_t* end = in + length; in < end;) {
    uint16_t run[2];
    // Copied bytewise, since a record after an odd-length run starts unaligned.
    __builtin_memcpy(run, in, 4);
    __builtin_memcpy(to + run[0], in + 4, run[1]);
    to += run[0] + run[1];
    in += 4 + run[1];
  }
}

}  // namespace kvkept
