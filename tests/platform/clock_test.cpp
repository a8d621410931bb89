/*
 * Checks the calendar and the settable clock: weekdays count from Sunday as 1, and a ScopedClock
 * decides what Now() returns until it goes out of scope.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

TEST(Clock, DayOfWeekSundayFirst) {
  struct Case {
    int y, m, d, dow;
  } cases[] = {
      {1970, 1, 1, 5}, {2026, 12, 17, 5}, {2026, 12, 20, 1}, {2026, 12, 19, 7}, {2000, 2, 29, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(DayOfWeekOf(c.y, c.m, c.d), c.dow) << c.y << "-" << c.m << "-" << c.d;
}

TEST(Clock, ManualClockRollsOverMidnightAndMonthEnd) {
  test::ScopedClock clock;
  clock.Set(2026, 12, 31, 23, 59, 59, 500);
  EXPECT_EQ(Now().dayOfWeek, 5);
  // 23:59:59.500 plus 700 ms is 00:00:00.200 of the next day, hence 200; 300 ms back is
  // 23:59:59.900, hence 86399900.
  clock.AdvanceMs(700);
  LocalTime t = Now();
  EXPECT_EQ(t.year, 2027);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.MsOfDay(), 200);
  EXPECT_EQ(t.dayOfWeek, 6);
  EXPECT_EQ(clock.MonotonicMs(), 700);
  clock.AdvanceMs(-300);
  EXPECT_EQ(Now().day, 31);
  EXPECT_EQ(Now().MsOfDay(), 86399900);
}

TEST(Clock, SystemClockIsBackAfterTest) {
  {
    test::ScopedClock clock;
    clock.Set(1999, 1, 1);
    EXPECT_EQ(Now().year, 1999);
  }
  EXPECT_GE(Now().year, 2024);
}

}  // namespace
}  // namespace kelv
