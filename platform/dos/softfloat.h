// IEEE double arithmetic on the integer unit, for a 386 without a coprocessor: the helpers
// that g++ -msoft-float calls, and 64-bit division. The operations work on the bit patterns so
// the host tests can hold them against the host's own floating point, bit for bit.
#pragma once

#include <cstdint>

namespace kvsf {

uint64_t add(uint64_t a, uint64_t b);
uint64_t sub(uint64_t a, uint64_t b);
uint64_t mul(uint64_t a, uint64_t b);
uint64_t div(uint64_t a, uint64_t b);
// -1, 0 or 1; unordered (a NaN) gives the given value.
int compare(uint64_t a, uint64_t b, int unordered);
uint64_t from_int32(int32_t v);
uint64_t from_uint32(uint32_t v);
uint64_t from_int64(int64_t v);
uint64_t from_uint64(uint64_t v);
// Toward zero; out of range saturates, NaN gives 0.
int32_t to_int32(uint64_t a);
uint32_t to_uint32(uint64_t a);
int64_t to_int64(uint64_t a);
uint64_t udivmod(uint64_t n, uint64_t d, uint64_t* remainder);

}  // namespace kvsf
