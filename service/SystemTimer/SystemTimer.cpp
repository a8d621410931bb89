/*
 * Runs the periodic work of the service under ServiceLock: counters, service hours, clock text,
 * then the work of a running service, and last the expiry of waiting requests. The hours are
 * handled before the running check, so a start or stop that changes ServiceState at once already
 * counts in the same tick.
 */
#include "service/SystemTimer/SystemTimer.h"

#include <mutex>

#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "platform/WatchdogEndpoint.h"
#include "service/State/ServiceState.h"
#include "service/State/Statistics.h"
#include "service/SystemTimer/ClientCount.h"

namespace kelv {

TSystemTimer::TSystemTimer(TServiceState& state, ISystemTimerHost& host, const Clock* clock)
    : state_(state), host_(host), clock_(clock) {}

TServiceHours TSystemTimer::Hours() const {
  const TConfigSettings& s = state_.Settings;
  return TServiceHours{s.ServiceTimeLimited, s.ServiceStart, s.ServiceEnd, s.ServiceWeekendFree};
}

void TSystemTimer::Tick() {
  // The recursive lock would let a nested tick on the same thread through, so this flag has to
  // stop it.
  if (ticking_) return;
  struct Ticking {
    bool& flag;
    explicit Ticking(bool& f) : flag(f) { flag = true; }
    ~Ticking() { flag = false; }
  } ticking(ticking_);
  // Declared after the flag's guard, so it is released first; both are undone when a host call
  // throws.
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);

  const LocalTime now = (clock_ != nullptr ? *clock_ : CurrentClock()).Now();
  host_.RefreshWorkerEnv();
  ShowCounters();
  ServiceHours(now);
  state_.View.ShowStatusText(0, Gbk("本地：") + FormatIniTime(now.MsOfDay()));
  if (state_.ServiceState == '1') RunningTick();
  host_.ExpireWaiting();
}

void TSystemTimer::ShowCounters() {
  RefreshClientCount(state_);
  state_.View.ShowCounter(Counter::Received, state_.ReceivedCount);
  state_.View.ShowCounter(Counter::Client, state_.ClientCount.load());
  state_.View.ShowCounter(Counter::Processed, state_.ProcessedCount.load());
}

void TSystemTimer::ServiceHours(const LocalTime& now) {
  // Without a configuration there is nothing to serve; with the settings
  // dialog open the hours may be half edited.
  if (state_.ConfigFile.empty() || state_.ConfigDialogOpen.load()) return;
  if (host_.ServiceChanging()) return;
  // Menu and state must agree. If they do not, both flags are false and the hours ask for nothing.
  const bool stopped = state_.Menus.StartService && state_.ServiceState == '3';
  const bool running = !state_.Menus.StartService && state_.ServiceState == '1';
  switch (ServiceHoursAction(Hours(), now, stopped, running)) {
    case THoursAction::Start:
      host_.StartService();
      break;
    case THoursAction::Stop:
      host_.StopServiceByHours();
      break;
    case THoursAction::None:
      break;
  }
}

void TSystemTimer::RunningTick() {
  ++state_.StatTicks;
  // With cleaning switched off the count keeps its value and goes on from there later.
  if (state_.CleanConnectionsOn != 0) ++state_.CleanTicks;
  if (state_.StatTicks >= 2) {
    state_.StatTicks = 0;
    ShowStatisticsCounts(state_.ProcessCounts, state_.View);
    state_.View.ShowCounter(Counter::Pending, state_.PendingCount.load());
  }
  if (host_.HeartbeatOn()) host_.SendHeartbeat(kHeartbeatAlive);
  if (state_.CleanTicks >= kCleanEveryTicks) {
    // Cleared before the call, so a cleaning step that throws is not tried again on the next tick.
    // At one tick a second, 300 ticks are five minutes.
    state_.CleanTicks = 0;
    host_.CleanConnections();
  }
}

}  // namespace kelv
