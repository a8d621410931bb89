#pragma once
// The service hours: when the system timer starts or stops the service by
// itself. Plain functions of the time of day, so every edge is tested at a
// chosen moment.

#include <cstdint>

#include "platform/Clock.h"

namespace kelv {

// The [服务时间] settings that matter here.
struct TServiceHours {
  bool Limited = true;  // 服务时间限制
  int32_t StartMs = 0;  // 开始时间, milliseconds of the day
  int32_t EndMs = 0;    // 结束时间
  bool WeekendFree = true;  // 周末没有限制
};

// More than 86.4 ms (a millionth of a day) and less than 3 s after AtMs, both
// times of the same day: a tick after midnight never counts for a time of the
// day before. Whole milliseconds: 87 ms is the first inside, 2999 the last.
bool InServiceWindow(int32_t nowMs, int32_t atMs);

// Monday to Friday always; Saturday and Sunday only while the weekend is not free.
bool WeekendRuleAllows(const LocalTime& now, bool weekendFree);

enum class THoursAction { None, Start, Stop };

// What the service hours ask for at Now. stopped: the start command is
// enabled (the service is stopped and a configuration is open); running: the
// service runs. A service that is neither (a start under way) is left alone.
THoursAction ServiceHoursAction(const TServiceHours& hours, const LocalTime& now, bool stopped, bool running);

}  // namespace kelv
