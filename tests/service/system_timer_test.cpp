// The one-second tick over the service state, read at chosen moments of an
// injected clock, with a view that records what it is shown and a host that
// records what the tick sets off.
#include <gtest/gtest.h>

#include <QObject>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Intake.h"
#include "service/State/ServiceState.h"
#include "service/GetResult/WorkerAdapter.h"
#include "service/SystemTimer/ClientCount.h"
#include "service/SystemTimer/ServiceHours.h"
#include "service/SystemTimer/SystemTimer.h"
#include "tests/common/FakeSocket.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::InTempFolder;

// Each map keeps the last value shown per key, so a missing key means nothing was shown there.
// Only rowCalls tells repeated row updates from distinct rows.
class TimerView : public test::RecordingView {
 public:
  void ShowCounter(Counter which, int32_t value) override { counters[which] = value; }
  void ShowStatisticsCount(int row, int32_t count) override {
    rowsShown[row] = count;
    ++rowCalls;
  }
  void ShowStatusText(int panel, const std::string& text) override { status[panel] = text; }
  // Called between phases of a test, so that whatever is found afterwards was shown by the later
  // ticks alone.
  void Forget() {
    counters.clear();
    rowsShown.clear();
    rowCalls = 0;
    status.clear();
  }
  std::map<Counter, int32_t> counters;
  std::map<int, int32_t> rowsShown;
  int rowCalls = 0;
  std::map<int, std::string> status;
};

// Starts and stops as the real ones leave the state, and records everything.
class HostDouble : public ISystemTimerHost {
 public:
  explicit HostDouble(TServiceState& state) : state_(state) {}
  // The state changes at once, inside the tick that asked for the start, so the next tick already
  // sees a running service. Resetting StatTicks makes the two-tick statistics rhythm begin anew
  // with each start.
  void StartService() override {
    calls.push_back("start");
    state_.ServiceState = '1';
    state_.Menus.StartService = false;
    state_.StatTicks = 0;
  }
  void StopServiceByHours() override {
    calls.push_back("stop");
    state_.ServiceState = '3';
    state_.Menus.StartService = true;
  }
  bool ServiceChanging() override { return changing; }
  bool HeartbeatOn() override { return heartbeatOn; }
  void SendHeartbeat(const std::string& text) override {
    beats.push_back(text);
    // The beat is recorded before the hook runs, so a hook that ticks again finds the outer beat
    // already counted.
    if (onHeartbeat) onHeartbeat();
  }
  void ExpireWaiting() override { ++expired; }
  void RefreshWorkerEnv() override { ++refreshed; }
  void CleanConnections() override { ++cleaned; }

  std::vector<std::string> calls;
  std::vector<std::string> beats;
  bool changing = false;
  bool heartbeatOn = true;
  int expired = 0, refreshed = 0, cleaned = 0;
  std::function<void()> onHeartbeat;

 private:
  // Refers to the fixture's state, which must outlive this object.
  TServiceState& state_;
};

// The peer address is fixed because only the port matters here: it decides which listener a client
// belongs to.
struct FakeClient : test::FakeSocket {
  explicit FakeClient(std::string port) : test::FakeSocket(std::move(port), "127.0.0.1") {}
};

class SystemTimerTest : public ::testing::Test {
 protected:
  // FormCreate runs first and the tests' settings are laid over its result. The starting moment is
  // a working day, between the two windows, so a tick at that time neither starts nor stops
  // anything.
  SystemTimerTest() {
    state.FormCreate();
    // A configuration is open and the service is stopped.
    state.ConfigFile = "demo.ini";
    state.Menus.StartService = true;
    state.Settings.ServiceTimeLimited = true;
    state.Settings.ServiceStart = TimeOfDayMs(8, 30);
    state.Settings.ServiceEnd = TimeOfDayMs(16, 0);
    state.Settings.ServiceWeekendFree = true;
    clock.Set(2026, 1, 5, 9, 30, 0);  // a Monday
  }

  // Sets the state directly instead of going through the host, so host.calls stays empty and
  // StatTicks keeps its value. The state and the menu flag are changed together, as the host's own
  // start does.
  void Running() {
    state.ServiceState = '1';
    state.Menus.StartService = false;
  }
  void Stopped() {
    state.ServiceState = '3';
    state.Menus.StartService = true;
  }
  // Takes no date: a test that needs another day calls clock.Set and then ticks the timer itself.
  void TickAt(int h, int m, int s, int ms = 0) {
    clock.SetTimeOfDay(h, m, s, ms);
    timer.Tick();
  }

  // The order of these members matters. State is built on view, host on state, and timer on state,
  // host and clock, so each must be declared after what it refers to; destruction then runs in the
  // reverse order.
  InTempFolder folder;
  TimerView view;
  TServiceState state{view};
  ManualClock clock;
  HostDouble host{state};
  TSystemTimer timer{state, host, &clock};
};

TEST(ServiceHours, WindowIsMoreThanAMillionthOfADayAndLessThanThreeSecondsAfter) {
  // A millionth of a day is 86.4 ms, so in whole milliseconds 86 is still outside and 87 is the
  // first inside. The upper bound is exclusive: 2999 is inside, 3000 is not.
  const int32_t at = TimeOfDayMs(8, 30);
  struct Case {
    int32_t after;
    bool inside;
  } cases[] = {{-1000, false}, {-1, false}, {0, false},  {50, false},   {86, false},
               {87, true},     {1000, true}, {2999, true}, {3000, false}, {3500, false}};
  for (const Case& c : cases) EXPECT_EQ(InServiceWindow(at + c.after, at), c.inside) << c.after;
  // No wrap past midnight: a tick just after it is not "just after" 23:59:59.
  EXPECT_FALSE(InServiceWindow(TimeOfDayMs(0, 0, 1), TimeOfDayMs(23, 59, 59)));
}

TEST_F(SystemTimerTest, StartAndStopHappenOnlyInsideTheirWindows) {
  struct Case {
    bool running;
    int h, m, s, ms;
    const char* expected;  // "" nothing
  } cases[] = {
      {false, 8, 29, 59, 0, ""},     {false, 8, 30, 0, 0, ""},       {false, 8, 30, 0, 50, ""},
      {false, 8, 30, 0, 86, ""},     {false, 8, 30, 0, 87, "start"}, {false, 8, 30, 1, 0, "start"},
      {false, 8, 30, 2, 999, "start"}, {false, 8, 30, 3, 0, ""},     {false, 16, 0, 1, 0, ""},
      {true, 15, 59, 59, 0, ""},     {true, 16, 0, 0, 86, ""},       {true, 16, 0, 0, 87, "stop"},
      {true, 16, 0, 2, 999, "stop"}, {true, 16, 0, 3, 0, ""},        {true, 8, 30, 1, 0, ""},
  };
  for (const Case& c : cases) {
    host.calls.clear();
    // The state is set anew for each case, because an earlier case may have made the host start or
    // stop the service.
    c.running ? Running() : Stopped();
    TickAt(c.h, c.m, c.s, c.ms);
    // An empty expected text becomes an empty list, so a case that expects nothing also fails on
    // an unwanted call.
    const std::vector<std::string> expected =
        *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
    EXPECT_EQ(host.calls, expected) << c.running << " " << c.h << ":" << c.m << ":" << c.s << "." << c.ms;
  }
}

TEST_F(SystemTimerTest, TheFirstTickInTheWindowStartsAndTheNextOnesLeaveTheRunningServiceAlone) {
  // At 50 ms past the start time the window is not yet open, so this tick does nothing. The start
  // comes from the tick at 8:30:01; the one at 8:30:02 is still in the window but finds the
  // service running.
  TickAt(8, 30, 0, 50);
  TickAt(8, 30, 1);
  TickAt(8, 30, 2);
  EXPECT_EQ(host.calls, std::vector<std::string>{"start"});
  TickAt(16, 0, 1);
  TickAt(16, 0, 2);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"start", "stop"}));
}

// A tick held up by a busy loop still starts the service while it falls in
// the window; one held up past the whole window misses that day only.
TEST_F(SystemTimerTest, ALateTickStillStartsWithinTheWindowAndAMissedWindowMissesOneDay) {
  // The ticks fall 50 ms before the start time and 2900 ms after it, so the second is still within
  // the three seconds.
  TickAt(8, 29, 59, 950);
  TickAt(8, 30, 2, 900);
  EXPECT_EQ(host.calls, std::vector<std::string>{"start"});

  Stopped();
  host.calls.clear();
  // On the next day the ticks fall 50 ms before and 3050 ms after the start time. They step over
  // the whole window, and no start is made up for later.
  clock.Set(2026, 1, 6, 8, 29, 59, 950);
  timer.Tick();
  TickAt(8, 30, 3, 50);
  EXPECT_TRUE(host.calls.empty());
  clock.Set(2026, 1, 7, 8, 30, 1);
  timer.Tick();
  EXPECT_EQ(host.calls, std::vector<std::string>{"start"});
}

TEST_F(SystemTimerTest, WeekendsAreServedByTheHoursOnlyWhenTheWeekendIsNotFree) {
  struct Case {
    int day;  // January 2026: 9 Friday, 10 Saturday, 11 Sunday, 12 Monday
    bool weekendFree;
    bool acts;
  } cases[] = {{9, true, true},   {10, true, false}, {11, true, false}, {12, true, true},
               {9, false, true},  {10, false, true}, {11, false, true}, {12, false, true}};
  for (const Case& c : cases) {
    state.Settings.ServiceWeekendFree = c.weekendFree;
    // Each day is tried twice, stopped at 8:30:01 and running at 16:00:01, so the weekend rule is
    // checked for the stop as well as for the start.
    for (bool running : {false, true}) {
      host.calls.clear();
      running ? Running() : Stopped();
      clock.Set(2026, 1, c.day, running ? 16 : 8, running ? 0 : 30, 1);
      timer.Tick();
      const std::vector<std::string> expected =
          c.acts ? std::vector<std::string>{running ? "stop" : "start"} : std::vector<std::string>{};
      EXPECT_EQ(host.calls, expected) << c.day << " free " << c.weekendFree << " running " << running;
    }
  }
}

TEST_F(SystemTimerTest, HoursAreLeftAloneWhileTheyMayNotOrNeedNotApply) {
  struct Case {
    const char* name;
    std::function<void()> set;
  } cases[] = {
      {"settings dialog open", [&] { state.ConfigDialogOpen = true; }},
      {"no configuration",
       [&] {
         state.ConfigFile.clear();
         state.InitMenus();
       }},
      {"hours not limited", [&] { state.Settings.ServiceTimeLimited = false; }},
      {"start or stop under way", [&] { host.changing = true; }},
  };
  for (const Case& c : cases) {
    state.ConfigFile = "demo.ini";
    state.ConfigDialogOpen = false;
    state.Settings.ServiceTimeLimited = true;
    host.changing = false;
    host.calls.clear();
    Stopped();
    // Applied after the resets and after Stopped(), so exactly one condition differs from a case
    // that would act. Stopped() switches the start command on, and calling it later would undo
    // what InitMenus does for the case without a configuration.
    c.set();
    TickAt(8, 30, 1);
    // With no configuration the start command is off; nothing runs, so
    // there is nothing to stop either.
    if (std::string(c.name) != "no configuration") Running();
    TickAt(16, 0, 1);
    EXPECT_TRUE(host.calls.empty()) << c.name;
  }
  // The dialog closed: the hours apply again.
  state.ConfigFile = "demo.ini";
  state.ConfigDialogOpen = false;
  host.changing = false;
  // The last case left the service marked as running, and a start needs a stopped one.
  Stopped();
  TickAt(8, 30, 2);
  EXPECT_EQ(host.calls, std::vector<std::string>{"start"});
}

TEST_F(SystemTimerTest, StartAndStopTimesAreEachTheirOwnWhateverTheirOrder) {
  // Start late in the day: a tick after midnight is not after it.
  state.Settings.ServiceStart = TimeOfDayMs(23, 59, 59);
  // Two seconds later by the wall clock, but as times of day the difference is far below zero, so
  // the tick is outside the window.
  TickAt(0, 0, 1);
  EXPECT_TRUE(host.calls.empty());

  // A stop time before the start time.
  state.Settings.ServiceStart = TimeOfDayMs(9, 0);
  state.Settings.ServiceEnd = TimeOfDayMs(8, 0);
  TickAt(8, 0, 1);
  EXPECT_TRUE(host.calls.empty()) << "nothing runs to be stopped";
  // With the stop time before the start time the service runs overnight: it starts on Monday at
  // 9:00:01 and stops on Tuesday at 8:00:01.
  TickAt(9, 0, 1);
  clock.Set(2026, 1, 6, 8, 0, 1);
  timer.Tick();
  EXPECT_EQ(host.calls, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(SystemTimerTest, CountersAndClockShowEveryTickAndStatisticsEverySecondRunningTick) {
  state.ReceivedCount = 7;
  state.ProcessedCount = 5;
  state.PendingCount = 3;
  state.ProcessCounts.Find("5100")->Count = 4;
  state.ProcessCounts.Find("9003")->Count = 2;

  // Stopped: labels and clock, no statistics, no heartbeat.
  TickAt(10, 2, 3);
  // The whole map is compared, so this also shows that Pending is left out: it is shown together
  // with the statistics, not on every tick.
  EXPECT_EQ(view.counters, (std::map<Counter, int32_t>{
                               {Counter::Received, 7}, {Counter::Client, 0}, {Counter::Processed, 5}}));
  EXPECT_EQ(view.status, (std::map<int, std::string>{{0, Gbk("本地：10:02:03")}}));
  TickAt(10, 2, 4);
  EXPECT_EQ(view.rowCalls, 0);
  EXPECT_TRUE(host.beats.empty());
  EXPECT_EQ(state.StatTicks, 0);

  Running();
  // From here the running ticks are counted from zero: the first, at 10:02:05, shows no rows, and
  // the second, at 10:02:06, shows them all.
  view.Forget();
  TickAt(10, 2, 5);
  EXPECT_EQ(view.rowCalls, 0);
  EXPECT_EQ(view.counters.count(Counter::Pending), 0u);
  TickAt(10, 2, 6);
  ASSERT_EQ(view.rowCalls, 45);
  // With 45 calls and 45 distinct keys, no row was shown twice. It also means that the lookups by
  // index below find existing entries instead of inserting zeros.
  EXPECT_EQ(view.rowsShown.size(), 45u);
  EXPECT_EQ(view.rowsShown[0], 4) << "5100 is the first row";
  EXPECT_EQ(view.rowsShown[44], 2) << "9003 is the last row";
  EXPECT_EQ(view.rowsShown[1], 0);
  EXPECT_EQ(view.counters[Counter::Pending], 3);
  EXPECT_EQ(view.status[0], Gbk("本地：10:02:06"));

  view.Forget();
  state.ProcessCounts.Find("5100")->Count = 5;
  // The third running tick is an odd one, so the new count of 5 waits for the fourth.
  TickAt(10, 2, 7);
  EXPECT_EQ(view.rowCalls, 0);
  TickAt(10, 2, 8);
  EXPECT_EQ(view.rowsShown[0], 5);
  // Four of the six ticks ran with the service on, hence four beats. Expiry and the worker refresh
  // count six, since they also happen while the service is stopped.
  EXPECT_EQ(host.beats, std::vector<std::string>(4, "KelvanorMsg"));
  EXPECT_EQ(host.expired, 6);
  EXPECT_EQ(host.refreshed, 6);
}

TEST_F(SystemTimerTest, HeartbeatGoesOnlyWhileRunningWithAHeartbeatClient) {
  struct Case {
    bool running, on;
    size_t beats;
  } cases[] = {{true, true, 3}, {true, false, 0}, {false, true, 0}, {false, false, 0}};
  for (const Case& c : cases) {
    host.beats.clear();
    c.running ? Running() : Stopped();
    host.heartbeatOn = c.on;
    state.Settings.ServiceTimeLimited = false;
    for (int i = 0; i < 3; ++i) TickAt(11, 0, i);
    EXPECT_EQ(host.beats.size(), c.beats) << c.running << c.on;
  }
}

TEST_F(SystemTimerTest, CleaningRunsEveryThreeHundredRunningTicksWhenSwitchedOn) {
  Running();
  state.CleanConnectionsOn = 1;
  // The clock stands still throughout this test: cleaning goes by the number of ticks, not by the
  // time passed.
  for (int i = 0; i < 299; ++i) timer.Tick();
  EXPECT_EQ(host.cleaned, 0);
  EXPECT_EQ(state.CleanTicks, 299);
  // Stopped ticks are not counted.
  Stopped();
  for (int i = 0; i < 5; ++i) timer.Tick();
  EXPECT_EQ(state.CleanTicks, 299);
  Running();
  // The count resumes at 299 after the pause, so this single tick is the 300th; it cleans and sets
  // the count back to zero.
  timer.Tick();
  EXPECT_EQ(host.cleaned, 1);
  EXPECT_EQ(state.CleanTicks, 0);
  // A second full round shows that the period is 300 ticks again after the reset.
  for (int i = 0; i < 300; ++i) timer.Tick();
  EXPECT_EQ(host.cleaned, 2);

  state.CleanConnectionsOn = 0;
  state.CleanTicks = 0;
  // Two full periods with the switch off: nothing is cleaned, and the ticks are not counted
  // either.
  for (int i = 0; i < 600; ++i) timer.Tick();
  EXPECT_EQ(host.cleaned, 2);
  EXPECT_EQ(state.CleanTicks, 0);
}

// A tick that comes from an event loop run inside another tick does nothing.
TEST_F(SystemTimerTest, ATickInsideATickDoesNothing) {
  Running();
  // The hook ticks from within the heartbeat. If the inner tick did its work, it would send a
  // beat, run the hook again and never end.
  host.onHeartbeat = [&] { timer.Tick(); };
  timer.Tick();
  EXPECT_EQ(host.beats.size(), 1u);
  EXPECT_EQ(host.expired, 1);
  host.onHeartbeat = nullptr;
  // The block on nested ticks must be lifted when the outer tick ends, or this one would send no
  // beat.
  timer.Tick();
  EXPECT_EQ(host.beats.size(), 2u);
}

// The count covers every listener and falls as clients leave.
TEST_F(SystemTimerTest, ClientCountCoversEveryListenerAndFallsAsClientsClose) {
  for (const char* port : {"7001", "7002"}) {
    auto l = std::make_unique<TListenerConfig>();
    // Copies just the four digits of the port, without a terminating zero.
    std::memcpy(l->ListenPort, port, 4);
    state.Listeners.push_back(std::move(l));
  }
  TIntake intake(state);
  // The clients are held by pointer so that their addresses, which the intake is given, stay the
  // same while the vectors grow.
  std::vector<std::unique_ptr<FakeClient>> a, b;
  for (int i = 0; i < 3; ++i) a.push_back(std::make_unique<FakeClient>("7001"));
  for (int i = 0; i < 2; ++i) b.push_back(std::make_unique<FakeClient>("7002"));
  FakeClient stranger("7003");  // no listener of that port: closed at once
  for (auto& c : a) ASSERT_GE(intake.ClientConnect(c.get()), 0);
  for (auto& c : b) ASSERT_GE(intake.ClientConnect(c.get()), 0);
  EXPECT_EQ(intake.ClientConnect(&stranger), -1);

  // Three clients on one port and two on the other make five; the refused one is not counted.
  EXPECT_EQ(CountClients(state.ConnList), 5);
  EXPECT_EQ(RefreshClientCount(state), 5);
  EXPECT_EQ(state.ClientCount.load(), 5);

  intake.ClientDisconnect(a[0].get());
  // An error takes a client off the count just as a disconnect does, so three of the five are
  // gone.
  intake.ClientError(a[2].get());
  intake.ClientDisconnect(b[1].get());
  EXPECT_EQ(RefreshClientCount(state), 2);

  // The tick counts afresh too, whoever set ClientCount last.
  state.ClientCount = 99;
  timer.Tick();
  EXPECT_EQ(state.ClientCount.load(), 2);
  EXPECT_EQ(view.counters[Counter::Client], 2);

  // Three of these clients have already left, so they are disconnected a second time; the count
  // must still end at exactly zero.
  for (auto& c : a) intake.ClientDisconnect(c.get());
  for (auto& c : b) intake.ClientDisconnect(c.get());
  EXPECT_EQ(RefreshClientCount(state), 0);
}

// The worker judges the connection limit by the count of now, not by the
// copy of its last refresh.
TEST_F(SystemTimerTest, WorkerReadsTheLiveClientCount) {
  TWorkerAdapter adapter(state);
  state.ClientCount = 3;
  adapter.RefreshEnv();
  EXPECT_EQ(adapter.Env().ClientCount, 3);
  // Changed without another RefreshEnv, so Env() can give 501 only by reading the count from the
  // state at the time of the call.
  state.ClientCount = 501;
  EXPECT_EQ(adapter.Env().ClientCount, 501);
  state.ClientCount = 1;
  EXPECT_EQ(adapter.Env().ClientCount, 1);
}

}  // namespace
}  // namespace kelv
