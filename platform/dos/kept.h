// The packed form of the PC_KEPT data while a child program runs: records of a count of zero
// bytes to skip, a count of bytes that follow and those bytes (both counts 16-bit, in the
// machine's order). Kept data are mostly zeros (settings texts in fixed-size arrays), so the
// packed form is what the texts hold plus a few bytes.
#pragma once

#include <cstdint>

namespace kvkept {

constexpr unsigned NO_ROOM = 0xFFFF;

// Packs [from, end) into out, never writing at or past limit: the packed length, or NO_ROOM.
unsigned pack(const uint8_t* from, const uint8_t* end, uint8_t* out, const uint8_t* limit);
// Unpacks length bytes of records into to, which must have been cleared beforehand.
void unpack(const uint8_t* in, unsigned length, uint8_t* to);

}  // namespace kvkept
