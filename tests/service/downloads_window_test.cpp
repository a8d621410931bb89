// The periods in which the file list may be given, on a set clock: both
// periods, their ends, the one across midnight and the weekend rule.
#include <gtest/gtest.h>

#include "service/Downloads/FileList.h"
#include "tests/service/downloads_fakes_test.h"

namespace kelv {
namespace {

// Times go down to the millisecond because the ends are that sharp: 08:00:00.000 is still inside
// period 1 and 08:00:00.001 is outside.
struct Case {
  const char* what;
  int day;  // of March 2024: 13 Wednesday, 16 Saturday, 17 Sunday
  int h, m, s, ms;
  bool weekendFree;
  bool allowed;
};

TEST(DownloadWindow, DefaultPeriodsOnASetClock) {
  test::ScopedClock clock;
  test::DownloadsRig rig;
  // The expected values rest on the default settings: period 1 from 15:02 over midnight to 08:00,
  // period 2 from 11:35 to 13:25, both ends included.
  const Case cases[] = {
      {"morning between the periods", 13, 10, 0, 0, 0, true, false},
      {"afternoon between the periods", 13, 14, 0, 0, 0, true, false},
      {"period 1 across midnight, early morning", 13, 7, 59, 0, 0, true, true},
      {"period 1 across midnight, after midnight", 13, 0, 0, 0, 0, true, true},
      {"period 1 across midnight, late evening", 13, 23, 59, 59, 999, true, true},
      {"period 1 ends at 08:00 inclusive", 13, 8, 0, 0, 0, true, true},
      {"just after period 1", 13, 8, 0, 0, 1, true, false},
      {"period 1 starts at 15:02 inclusive", 13, 15, 2, 0, 0, true, true},
      {"just before period 1", 13, 15, 1, 59, 999, true, false},
      {"inside period 2", 13, 12, 0, 0, 0, true, true},
      {"period 2 starts at 11:35 inclusive", 13, 11, 35, 0, 0, true, true},
      {"just before period 2", 13, 11, 34, 59, 999, true, false},
      {"period 2 ends at 13:25 inclusive", 13, 13, 25, 0, 0, true, true},
      {"just after period 2", 13, 13, 25, 0, 1, true, false},
      {"Sunday is free", 17, 10, 0, 0, 0, true, true},
      {"Saturday is free", 16, 14, 0, 0, 0, true, true},
      {"Sunday without the exemption: outside", 17, 10, 0, 0, 0, false, false},
      {"Sunday without the exemption: inside period 2", 17, 12, 0, 0, 0, false, true},
      {"Wednesday is never free", 13, 10, 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    clock.Set(2024, 3, c.day, c.h, c.m, c.s, c.ms);
    // Starts from the defaults in every round, so nothing set for one case reaches the next. The
    // same downloads object serves them all, so it has to see the host's settings as they are at
    // the call.
    rig.host.settings = TDownloadSettings{};
    rig.host.settings.DownloadWeekendFree = c.weekendFree;
    EXPECT_EQ(rig.downloads->DownloadAllowedNow(), c.allowed) << c.what;
  }
}

TEST(DownloadWindow, PeriodsAsConfigured) {
  test::ScopedClock clock;
  struct P {
    const char* what;
    // A start later than its end means the period runs over midnight: 22:00 to 02:00 is 1320 to
    // 120, so 01:59 (119) is inside and 21:59 (1319) is not.
    int s1, e1, s2, e2;  // minutes of the day
    int h, m;
    bool allowed;
  };
  // An equal start and end is a period of its own and not an empty one. The 0, 0 in the first two
  // rows therefore covers midnight, far from the 09:00 being tested.
  const P cases[] = {
      {"a period of one minute holds its minute", 9 * 60, 9 * 60, 0, 0, 9, 0, true},
      {"a period of one minute holds nothing else", 9 * 60, 9 * 60, 0, 0, 9, 1, false},
      {"two daytime periods, in the second", 8 * 60, 9 * 60, 20 * 60, 21 * 60, 20, 30, true},
      {"two daytime periods, between them", 8 * 60, 9 * 60, 20 * 60, 21 * 60, 12, 0, false},
      {"second period across midnight, after it", 8 * 60, 9 * 60, 22 * 60, 2 * 60, 1, 59, true},
      {"second period across midnight, before it", 8 * 60, 9 * 60, 22 * 60, 2 * 60, 21, 59, false},
      {"the whole day: 00:00 to 23:59 and 23:59 to 00:00", 0, 23 * 60 + 59, 23 * 60 + 59, 0, 23, 59, true},
  };
  test::DownloadsRig rig;
  for (const P& c : cases) {
    // The 13th is a Wednesday, so the weekend rule cannot allow a time that the periods refuse.
    clock.Set(2024, 3, 13, c.h, c.m, 0);
    TDownloadSettings s;
    // The settings hold milliseconds since midnight: 09:00 is minute 540 and becomes 32400000.
    s.DownloadStart1 = c.s1 * 60000;
    s.DownloadEnd1 = c.e1 * 60000;
    s.DownloadStart2 = c.s2 * 60000;
    s.DownloadEnd2 = c.e2 * 60000;
    rig.host.settings = s;
    EXPECT_EQ(rig.downloads->DownloadAllowedNow(), c.allowed) << c.what;
    // The same question put to the free function with the settings and time passed in; both ways
    // must agree.
    EXPECT_EQ(DownloadAllowedAt(s, Now()), c.allowed) << c.what;
  }
}

}  // namespace
}  // namespace kelv
