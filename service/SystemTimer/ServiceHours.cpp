/*
 * Decides from the time of day whether to start or stop, with a window wide enough for a late
 * one-second tick.
 */
#include "service/SystemTimer/ServiceHours.h"

namespace kelv {

bool InServiceWindow(int32_t nowMs, int32_t atMs) {
  // Widened before subtracting; a time still ahead gives a negative value and fails the first
  // test.
  const int64_t after = static_cast<int64_t>(nowMs) - atMs;
  // after > 86.4 in whole milliseconds.
  return after * 10 > 864 && after < 3000;
}

bool WeekendRuleAllows(const LocalTime& now, bool weekendFree) { return !now.IsWeekend() || !weekendFree; }

THoursAction ServiceHoursAction(const TServiceHours& hours, const LocalTime& now, bool stopped, bool running) {
  if (!hours.Limited || !WeekendRuleAllows(now, hours.WeekendFree)) return THoursAction::None;
  const int32_t ms = now.MsOfDay();
  // A stopped service is judged by the start time alone.
  if (stopped) return InServiceWindow(ms, hours.StartMs) ? THoursAction::Start : THoursAction::None;
  if (running && InServiceWindow(ms, hours.EndMs)) return THoursAction::Stop;
  return THoursAction::None;
}

}  // namespace kelv
