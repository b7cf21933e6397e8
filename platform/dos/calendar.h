// Calendar arithmetic for the DOS clock: DOS gives the local date and time of day, KIVO wants
// seconds since 1970 and back. No time zone: DOS keeps local time, and so does the result.
// Freestanding, so that the host tests can hold it against the host's gmtime.
#pragma once

#include <cstdint>

namespace kvcal {

struct civil {
  int year, month, day;  // month 1..12, day 1..31
  int hour, minute, second;
  int weekday;  // 0 = Sunday
};

int32_t seconds_from_civil(int year, int month, int day, int hour, int minute, int second);
civil civil_from_seconds(int32_t t);
// "Www Mmm dd hh:mm:ss yyyy\n": 25 characters and the terminating zero.
void text_of(int32_t t, char out[26]);

}  // namespace kvcal
