// The clock: the text form of a time, the time of day, waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pc.h"

namespace {

// Checks the clock calls of the PC layer against the C library and the system's monotonic clock.
// Tests that depend on a time zone run in a fixture that sets TZ to UTC before each test and
// afterwards puts back what the process had, so the fixed texts and the hour arithmetic hold on
// any host. The wait tests bracket pc_delay with two monotonic readings and set only a lower
// bound, since a busy host may stretch a wait.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Unset and empty are kept apart, because TearDown must remove the variable in one case and
    // restore an empty string in the other.
    had_tz_ = tz != nullptr;
    // Copied, since the setenv below may invalidate the pointer that getenv returned.
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

struct ctime_case {
  int32_t t;
  const char* text;
};

TEST_F(UtcZone, CtimeForm) {
  const ctime_case cases[] = {
      {0, "Thu Jan 01 00:00:00 1970\n"},         {INT32_MIN, "Fri Dec 13 20:45:52 1901\n"},
      {INT32_MAX, "Tue Jan 19 03:14:07 2038\n"}, {1798150403, "Thu Dec 24 22:13:23 2026\n"},
      {951868799, "Tue Feb 29 23:59:59 2000\n"},
  };
  for (const ctime_case& c : cases) {
    const char* text = pc_ctime(c.t);
    EXPECT_STREQ(text, c.text) << c.t;
    EXPECT_EQ(std::strlen(text), 25u);
  }
}

TEST_F(UtcZone, CtimeIsLocalTime) {
  // POSIX counts the offset westward, so the minus sign puts local time ahead.
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_STREQ(pc_ctime(0), "Thu Jan 01 02:00:00 1970\n");
}

TEST_F(UtcZone, TimeOfDayAgreesWithCalendarTime) {
  // Taken twice around the calendar time, so a second boundary in between is recognised.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int32_t before = pc_calendar_time();
    pc_time t;
    pc_gettime(&t);
    int32_t after = pc_calendar_time();
    if (before != after) continue;
    // Whole days drop out because the zone is UTC: 1798150403 leaves 80003, which is 22:13:23.
    int32_t of_day = before % 86400;
    EXPECT_EQ(t.hour, of_day / 3600);
    EXPECT_EQ(t.minute, of_day / 60 % 60);
    EXPECT_EQ(t.second, of_day % 60);
    EXPECT_LT(t.hundredths, 100);
    return;
  }
  ADD_FAILURE() << "the clock kept changing seconds";
}

TEST(Clock, CalendarTimeIsNow) {
  time_t now = time(nullptr);
  int32_t t = pc_calendar_time();
  EXPECT_LE(std::llabs(static_cast<long long>(t) - static_cast<long long>(now)), 2);
}

TEST(Clock, DelayLastsAtLeastThatLong) {
  for (unsigned ms : {0u, 1u, 30u, 120u}) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pc_delay(ms);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The nanosecond part may be negative and the sum still holds: 1.9 s to 2.1 s gives 1000000 -
    // 800000 = 200000.
    long long elapsed_us = (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_nsec - a.tv_nsec) / 1000;
    EXPECT_GE(elapsed_us, static_cast<long long>(ms) * 1000) << ms;
  }
}

void on_alarm(int) {}

TEST(Clock, DelayGoesOnThroughSignals) {
  // Interrupts of the virtual PC arrive as signals; a wait must not end early because of them.
  struct sigaction action = {}, old_action;
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART in the flags, a blocking sleep is broken off by each signal.
  sigaction(SIGALRM, &action, &old_action);
  itimerval every = {{0, 2000}, {0, 2000}}, off = {}, old_timer;
  setitimer(ITIMER_REAL, &every, &old_timer);
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pc_delay(60);
  clock_gettime(CLOCK_MONOTONIC, &b);
  // The timer stops before the old handler returns, because the default action of SIGALRM ends the
  // process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  long long elapsed_us = (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_nsec - a.tv_nsec) / 1000;
  EXPECT_GE(elapsed_us, 60000);
}

}  // namespace
