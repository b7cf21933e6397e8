// Chance: the host's own random source, which another process on the same host, or another
// host, does not share, whatever their clocks say.
#include <sys/random.h>

#include <cerrno>
#include <ctime>

#include "platform/pc.h"

uint16_t pc_random() {
  uint16_t value = 0;
  for (;;) {
    ssize_t got = getrandom(&value, sizeof value, GRND_NONBLOCK);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // The pool is not ready this early after boot: the nanoseconds of the monotonic clock still
  // differ between two processes that read it in the same hundredth.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint16_t>(now.tv_nsec ^ (now.tv_nsec >> 16));
}
