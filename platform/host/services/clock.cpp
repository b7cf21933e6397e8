// The clock: local time of day, calendar seconds and waits.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/board/cpu.h"
#include "platform/host/board/hw.h"
#include "platform/pc.h"

namespace {

// The program saw a clock value that stays until the next multiple of period_ns of real time.
void note_read(const timespec& real, uint64_t period_ns) {
  uint64_t into = (uint64_t(real.tv_sec) * 1000000000u + uint64_t(real.tv_nsec)) % period_ns;
  vpc::cpu_note_clock_read(vpc::now_ns() + (period_ns - into));
}

}  // namespace

void pc_gettime(pc_time* t) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  note_read(now, 10000000u);  // hundredths
  time_t seconds = now.tv_sec;
  tm local;
  if (localtime_r(&seconds, &local) == nullptr) {
    *t = {0, 0, 0, 0};
    return;
  }
  t->hour = static_cast<uint8_t>(local.tm_hour);
  t->minute = static_cast<uint8_t>(local.tm_min);
  // A leap second shows as 60 in local time; the PC clock never goes past 59.
  t->second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  t->hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000L);
}

int32_t pc_calendar_time() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  note_read(now, 1000000000u);
  return static_cast<int32_t>(now.tv_sec);
}

const char* pc_ctime(int32_t t) {
  static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // 25 characters and the zero; a signed 32-bit time stays within the years 1901 to 2038, so
  // the year always has four digits.
  static char text[26];
  time_t seconds = t;
  tm local;
  if (localtime_r(&seconds, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 ||
      local.tm_mon < 0 || local.tm_mon > 11 || local.tm_year + 1900 < 1000 ||
      local.tm_year + 1900 > 9999) {
    std::snprintf(text, sizeof text, "??? ??? ?? ??:??:?? ????\n");
    return text;
  }
  char wide[96];  // room for any int the fields could hold, then cut to the 25 checked above
  std::snprintf(wide, sizeof wide, "%s %s %02d %02d:%02d:%02d %4d\n", days[local.tm_wday],
                months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                local.tm_year + 1900);
  std::memcpy(text, wide, sizeof text - 1);
  text[sizeof text - 1] = 0;
  return text;
}

void pc_delay(unsigned milliseconds) {
  // An absolute deadline: interrupts of the virtual PC cut the sleep short, and sleeping again
  // for "what is left" would add the signal overhead and timer slack at every cut.
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(milliseconds / 1000);
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}
