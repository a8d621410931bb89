/*
 * Serves local time and a millisecond counter through one replaceable pointer, either from the
 * system or from a clock moved by hand. CurrentClock loads the pointer at each call, so a newly
 * installed clock counts from the next call on. Date arithmetic turns a civil date into a day
 * count and back, and the weekday comes from that same count.
 */
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <sys/time.h>

namespace kelv {
namespace {

class SystemClock : public Clock {
 public:
  LocalTime Now() const override {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    tm parts{};
    localtime_r(&secs, &parts);
    LocalTime t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    // tm_sec may be 60 in a leap second; holding it at 59 keeps MsOfDay below 86400000.
    t.second = parts.tm_sec > 59 ? 59 : parts.tm_sec;
    t.msec = static_cast<int>(tv.tv_usec / 1000);
    t.dayOfWeek = parts.tm_wday + 1;
    return t;
  }
  int64_t MonotonicMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
};

const SystemClock kSystemClock;
std::atomic<const Clock*> gClock{&kSystemClock};

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day last. 2026-01-05 becomes year 2025, era
  // 5, day 310 of that year, and gives 20458.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

}  // namespace

int DayOfWeekOf(int year, int month, int day) {
  // 1970-01-01 was a Thursday (5 in the Sunday-first count).
  int64_t days = DaysFromCivil(year, month, day);
  // The added 7 keeps the remainder from being negative before 1970. Day 20458 leaves 4, so w is 1
  // and the result 2, a Monday.
  int w = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 0 = Sunday
  return w + 1;
}

const Clock& CurrentClock() { return *gClock.load(); }

void SetClock(const Clock* clock) { gClock.store(clock ? clock : &kSystemClock); }

ManualClock::ManualClock() { Set(2026, 1, 5, 9, 30, 0); }

// Setting the date or time leaves mono_ alone; only AdvanceMs lets an interval pass.
void ManualClock::Set(int year, int month, int day, int hour, int minute, int second, int msec) {
  std::lock_guard<std::mutex> g(lock_);
  now_.year = year;
  now_.month = month;
  now_.day = day;
  now_.hour = hour;
  now_.minute = minute;
  now_.second = second;
  now_.msec = msec;
  now_.dayOfWeek = DayOfWeekOf(year, month, day);
}

void ManualClock::SetTimeOfDay(int hour, int minute, int second, int msec) {
  std::lock_guard<std::mutex> g(lock_);
  now_.hour = hour;
  now_.minute = minute;
  now_.second = second;
  now_.msec = msec;
}

void ManualClock::AdvanceMs(int64_t ms) {
  std::lock_guard<std::mutex> g(lock_);
  mono_ += ms;
  int64_t days = DaysFromCivil(now_.year, now_.month, now_.day);
  int64_t total = static_cast<int64_t>(now_.MsOfDay()) + ms;
  const int64_t kDay = 86400000;
  // Rounds down for negative totals as well: 1 ms back from midnight gives total -1 and dayShift
  // -1, then 86399999, which is 23:59:59.999 of the day before.
  int64_t dayShift = total >= 0 ? total / kDay : -((-total + kDay - 1) / kDay);
  total -= dayShift * kDay;
  days += dayShift;
  CivilFromDays(days, now_.year, now_.month, now_.day);
  now_.dayOfWeek = DayOfWeekOf(now_.year, now_.month, now_.day);
  now_.msec = static_cast<int>(total % 1000);
  now_.second = static_cast<int>(total / 1000 % 60);
  now_.minute = static_cast<int>(total / 60000 % 60);
  now_.hour = static_cast<int>(total / 3600000);
}

LocalTime ManualClock::Now() const {
  std::lock_guard<std::mutex> g(lock_);
  return now_;
}

int64_t ManualClock::MonotonicMs() const {
  std::lock_guard<std::mutex> g(lock_);
  return mono_;
}

}  // namespace kelv
