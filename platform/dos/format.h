// KIVO's own printf and scanf for real mode, where there is no C library.
//
// Freestanding (only <cstdarg>, <cstddef>, <cstdint>) so that the host tests can compile the
// same file and hold it against the host's printf and scanf value by value.
//
// Formatting: flags - + blank # 0, width and precision (numbers or *), lengths hh h l ll z,
// conversions d i u x X o c s f F p %. Floating point is read bit by bit, never computed with,
// so %f needs no coprocessor and no soft-float helper, and rounds as the host does (the exact
// binary value, ties to even).
// Scanning: whitespace, literals, %d %i %u %x %X %o %s %c %n %% with widths, * and the lengths
// above.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace kvfmt {

using sink = void (*)(char c, void* context);

// Returns the number of characters produced.
int vformat(sink out, void* context, const char* fmt, va_list ap);
// As vsnprintf: always zero-terminated within size (when size > 0); returns the length the
// whole text would have had.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// As vsscanf: the number of values stored, or -1 when the text ended before the first one.
int vsscanf(const char* text, const char* fmt, va_list ap);
int sscanf(const char* text, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

}  // namespace kvfmt
