#pragma once
// The one-second system tick: the counters and the clock on show, the
// per-function statistics every second running tick, the service hours, the
// heartbeat to the watchdog and the connection-cleaning count.
//
// It owns no timer: whatever loop runs the service calls Tick once a second.
// What a tick sets off (the start, the stop, the heartbeat ...) goes through
// ISystemTimerHost; what it shows goes through the state's MainView.

#include <cstdint>
#include <string>

#include "service/SystemTimer/ServiceHours.h"

namespace kelv {

class Clock;
class TServiceState;

// Running ticks between two connection-cleaning steps.
inline constexpr int32_t kCleanEveryTicks = 300;

class ISystemTimerHost {
 public:
  virtual ~ISystemTimerHost() = default;
  // The service start, as the start command runs it.
  virtual void StartService() = 0;
  // The stop of the service hours: it does not ask the operator.
  virtual void StopServiceByHours() = 0;
  // True while a start or a stop is under way (a stop waiting for the
  // operator's answer too): the service hours then leave the service alone.
  virtual bool ServiceChanging() = 0;
  // The heartbeat client exists (made by the start, gone at the stop).
  virtual bool HeartbeatOn() = 0;
  // Errors are the host's to swallow.
  virtual void SendHeartbeat(const std::string& text) = 0;
  // Requests that waited too long for their upper answers are dropped.
  virtual void ExpireWaiting() = 0;
  // What the worker reads of the service, copied afresh.
  virtual void RefreshWorkerEnv() = 0;
  // The connection-cleaning step, every kCleanEveryTicks running ticks while
  // 定时清理交易连接 is set. It changes nothing.
  virtual void CleanConnections() = 0;
};

class TSystemTimer {
 public:
  // clock: the clock to read; nullptr reads the program's clock at each tick.
  TSystemTimer(TServiceState& state, ISystemTimerHost& host, const Clock* clock = nullptr);

  // One tick. A tick that comes while another is still running (from an
  // event loop nested in it) does nothing. Errors of what the tick sets off
  // reach the caller once the tick has let go of ServiceLock.
  void Tick();

  // The [服务时间] settings of the configuration in use.
  TServiceHours Hours() const;

 private:
  void ShowCounters();
  void ServiceHours(const LocalTime& now);
  void RunningTick();

  TServiceState& state_;
  ISystemTimerHost& host_;
  const Clock* clock_;
  bool ticking_ = false;
};

}  // namespace kelv
