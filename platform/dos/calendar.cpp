/*
 * Converts between a local date and time and signed seconds since 1970 by walking whole years from
 * 1970 and then the months of the year reached. Both directions use the same leap-year and
 * month-length helpers, so they agree on every day. The text form is built on the conversion from
 * seconds.
 */
#include "platform/dos/calendar.h"

#include "platform/dos/format.h"

namespace kvcal {
namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_year(int y) { return leap(y) ? 366 : 365; }
// m indexes the table unchecked, so it must be 1 to 12.
int days_in_month(int y, int m) {
  static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

}  // namespace

int32_t seconds_from_civil(int year, int month, int day, int hour, int minute, int second) {
  // Years before 1970 count backwards: 31 December 1969 gives -365 + 334 + 30 = -1 day.
  int32_t days = 0;
  for (int y = 1970; y < year; ++y) days += days_in_year(y);
  for (int y = year; y < 1970; ++y) days -= days_in_year(y);
  for (int m = 1; m < month; ++m) days += days_in_month(year, m);
  days += day - 1;
  // Near the ends of the 32-bit range the day part alone can leave it while the sum does not:
  // add with wrapping, which lands on the right value whenever the result fits.
  return static_cast<int32_t>(static_cast<uint32_t>(days) * 86400u +
                              static_cast<uint32_t>(hour * 3600 + minute * 60 + second));
}

civil civil_from_seconds(int32_t t) {
  civil c{};
  int32_t days = t / 86400, rest = t % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: t = -1 becomes day -1 at
  // 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  // The 11 is Thursday's 4 plus 7, which keeps the sum positive when days % 7 is negative.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1 January 1970 was a Thursday
  int y = 1970;
  while (days < 0) days += days_in_year(--y);
  while (days >= days_in_year(y)) days -= days_in_year(y++);
  int m = 1;
  while (days >= days_in_month(y, m)) days -= days_in_month(y, m++);
  c.year = y;
  c.month = m;
  c.day = static_cast<int>(days) + 1;
  return c;
}

void text_of(int32_t t, char out[26]) {
  static const char* const weekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  civil c = civil_from_seconds(t);
  kvfmt::snprintf(out, 26, "%s %s %02d %02d:%02d:%02d %d\n", weekdays[c.weekday],
                  months[c.month - 1], c.day, c.hour, c.minute, c.second, c.year);
}

}  // namespace kvcal
