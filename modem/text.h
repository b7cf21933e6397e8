// Small text helpers for the driver, which has no C library of its own to lean on.
#pragma once

#include <cstdint>

inline int text_length(const char* text) {
  int n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Copies at most size - 1 characters and always terminates the copy.
inline void text_copy(char* to, const char* from, int size) {
  int n = 0;
  while (n < size - 1 && from[n] != '\0') {
    to[n] = from[n];
    ++n;
  }
  to[n] = '\0';
}

inline bool text_equal(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// True when text begins with all of prefix (case-sensitive); a shorter text never does.
inline bool text_begins_with(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++prefix, ++text)
    if (*text != *prefix) return false;
  return true;
}

// The numbers typed or read from MODEM.CFG land in 16-bit settings; a number past their range
// is taken as the nearest one that fits, so that "on" stays on and a huge IRQ stays invalid
// instead of wrapping onto a real one.
inline int16_t clamp16(long value) {
  if (value > INT16_MAX) return INT16_MAX;
  if (value < INT16_MIN) return INT16_MIN;
  return int16_t(value);
}
