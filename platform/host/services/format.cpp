// Formatting and scanning into buffers: the host's own, which follow the standard rules the
// driver expects (the DOS build brings its own and is checked against these).
#include <cstdio>

#include "platform/pc.h"

int pc_snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int result = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return result;
}

int pc_sscanf(const char* text, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int result = std::vsscanf(text, fmt, ap);
  va_end(ap);
  return result;
}
