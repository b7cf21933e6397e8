// The DOS clock's calendar arithmetic against the host's gmtime (DOS keeps local time and the
// arithmetic adds no zone, so UTC on the host is the same computation).
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "platform/dos/calendar.h"

namespace {

// Checks the kvcal conversions against gmtime_r and strftime over signed 32-bit seconds. Each time
// is split into fields, joined back into seconds and formatted as text, and all three results must
// agree with the host or the input. Edge cases and random times share this check; the last test
// compares with literal text instead.
void expect_like_host(int32_t t) {
  time_t seconds = t;
  tm utc;
  ASSERT_NE(gmtime_r(&seconds, &utc), nullptr);
  kvcal::civil c = kvcal::civil_from_seconds(t);
  EXPECT_EQ(c.year, utc.tm_year + 1900) << t;
  EXPECT_EQ(c.month, utc.tm_mon + 1) << t;
  EXPECT_EQ(c.day, utc.tm_mday) << t;
  EXPECT_EQ(c.hour, utc.tm_hour) << t;
  EXPECT_EQ(c.minute, utc.tm_min) << t;
  EXPECT_EQ(c.second, utc.tm_sec) << t;
  EXPECT_EQ(c.weekday, utc.tm_wday) << t;
  EXPECT_EQ(kvcal::seconds_from_civil(c.year, c.month, c.day, c.hour, c.minute, c.second), t);
  char ours[26], theirs[32];
  kvcal::text_of(t, ours);
  strftime(theirs, sizeof theirs, "%a %b %d %H:%M:%S %Y\n", &utc);
  EXPECT_STREQ(ours, theirs) << t;
}

TEST(DosCalendar, EdgesOfTheRange) {
  // Negative times must round down to the day before: -1 is 23:59:59 on 31 December 1969. The
  // entry minus 4294967296 wraps to -187424897, also before 1970.
  const int32_t times[] = {0,
                           1,
                           -1,
                           59,
                           86399,
                           86400,
                           -86400,
                           -86401,
                           951782400 /* 2000-02-29 */,
                           951868800,
                           1078012800 /* 2004-02-29 */,
                           4107542399 - 4294967296LL,
                           1797900803 /* Dec 2026 */,
                           INT32_MAX,
                           INT32_MIN,
                           68169600 /* 1972-02-29 */,
                           978307199,
                           978307200};
  for (int32_t t : times) expect_like_host(t);
}

TEST(DosCalendar, RandomTimesAcrossTheRange) {
  // The fixed seed gives the same times on every run; draws from 2^31 up become negative in the
  // cast.
  std::mt19937 rng(5);
  for (int i = 0; i < 5000; ++i) expect_like_host(static_cast<int32_t>(rng()));
}

TEST(DosCalendar, TextIsTwentyFiveCharacters) {
  char text[26];
  kvcal::text_of(1797900803, text);
  EXPECT_STREQ(text, "Tue Dec 22 00:53:23 2026\n");
  kvcal::text_of(86400 * 31, text);
  EXPECT_STREQ(text, "Sun Feb 01 00:00:00 1970\n");  // the day keeps its leading zero
}

}  // namespace
