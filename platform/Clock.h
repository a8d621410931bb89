#pragma once
// The one clock of the program. Every rule with a time in it asks this clock,
// so that tests can run the rule at a chosen moment.

#include <cstdint>
#include <mutex>

namespace kelv {

struct LocalTime {
  int year = 2000, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, msec = 0;
  int dayOfWeek = 7;  // 1 = Sunday ... 7 = Saturday

  int MsOfDay() const { return ((hour * 60 + minute) * 60 + second) * 1000 + msec; }
  int SecondsOfDay() const { return (hour * 60 + minute) * 60 + second; }
  bool IsWeekend() const { return dayOfWeek == 1 || dayOfWeek == 7; }
};

// Day of week of a civil date, 1 = Sunday ... 7 = Saturday.
int DayOfWeekOf(int year, int month, int day);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime Now() const = 0;       // local date and time of day
  virtual int64_t MonotonicMs() const = 0;  // for intervals only
};

// The clock in use: the system clock unless a test installed another.
const Clock& CurrentClock();
// Installs a clock for the whole program; nullptr puts the system clock back.
// The caller keeps the clock alive while it is installed.
void SetClock(const Clock* clock);

inline LocalTime Now() { return CurrentClock().Now(); }

// A clock that stands still until it is set or advanced. Thread-safe.
class ManualClock : public Clock {
 public:
  ManualClock();
  void Set(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
           int msec = 0);
  void SetTimeOfDay(int hour, int minute, int second, int msec = 0);
  // Moves time on, rolling over into the following days.
  void AdvanceMs(int64_t ms);
  LocalTime Now() const override;
  int64_t MonotonicMs() const override;

 private:
  mutable std::mutex lock_;
  LocalTime now_;
  int64_t mono_ = 0;
};

}  // namespace kelv
