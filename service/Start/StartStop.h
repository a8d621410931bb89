#pragma once
// The service start and stop on the service loop, the listener error event,
// the watchdog's start request and the heartbeat.
//
// The start does not run a nested loop while it waits: where it lets other
// events run (after making the worker) it ends its turn and goes on from a
// handler posted to the loop, as the state Starting. A stop in between ends
// that start (its next step finds it given up), and no second start begins
// while one is under way.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/WatchdogEndpoint.h"
#include "service/GetResult/UpperLink.h"
#include "service/Loop/LoopTimer.h"
#include "service/GetResult/WorkerAdapter.h"
#include "service/Start/StartKeys.h"
#include "service/Start/Watchdog.h"

namespace kelv {

class TConfigWiring;
class TIntake;
class TServerGetResult;
class TServiceState;
struct TListenerConfig;

enum class TWindowTimer { System, Send, Reg, WriteLog };

// Commands whose enabled state the start and the stop change, each the menu
// item with its tool button unless named apart.
enum class TCommand { StartService, StopService, NewConfigMenu, NewConfigTool, OpenConfig, SaveAsConfig, ConfigTool };

// What the start and the stop need of the window: its commands and timers.
class IStartStopWindow {
 public:
  virtual ~IStartStopWindow() = default;
  virtual void SetCommand(TCommand command, bool enabled) = 0;
  virtual void SetTimer(TWindowTimer timer, bool on) = 0;
};

// The worker's synchronous link on one upper link, its parameters set.
// Raises what TCommClient.SetParams raises.
using UpperLinkFactory = std::function<std::unique_ptr<IUpperLink>(const TUpperLinkParams&)>;
std::unique_ptr<IUpperLink> MakeCommUpperLink(const TUpperLinkParams& params);

// A listening port text, trimmed: 1..65535.
bool ParseListenPort(const std::string& text, uint16_t& port);
// A broadcast send port text, trimmed: a decimal number from 1000 to 65535.
bool ParseSendPort(const std::string& text, uint16_t& port);

class TStartStop {
 public:
  TStartStop(TServiceState& state, TIntake& intake, TConfigWiring& wiring, IStartStopWindow& window);
  ~TStartStop();
  TStartStop(const TStartStop&) = delete;
  TStartStop& operator=(const TStartStop&) = delete;

  enum class Phase { Idle, Starting, Stopping };

  // The start: menu, tool button, service hours, watchdog.
  void mnuStartServiceClick();
  // The stop. operatorStop: asks first while the service runs (unless
  // StopTag is set, as the service hours set it).
  void StopService(bool operatorStop);
  // The operator's stop asked from the window: Begin says whether the
  // question is due (and holds off starts and the system timer while it is
  // open); End takes the answer and stops on Yes.
  bool BeginStopQuestion();
  void EndStopQuestion(bool yes);
  void ListenerError(TListenerConfig& listener);
  // The watchdog's "Moniter": starts a stopped service; while it runs, starts
  // or stops, the request is logged and ignored.
  void WatchdogStart();
  // SendHeartbeat: errors are swallowed.
  void SendHeartbeat(const std::string& text);
  // The window closes: a start under way is given up and the worker ends
  // before the state it uses goes.
  void Shutdown();

  // The reconnect's every third pass: the worker ends and a new one is made
  // on the link now in use (main or backup, as the reconnect switched it).
  // When none can be made the service runs without a worker: login-type
  // requests are refused at once, and a new one is tried on the reconnect's
  // schedule (WorkerRetryMs) until one runs or the service stops.
  void RemakeWorker(const TUpperConfig& active);
  bool WorkerMissing() const { return workerMissing_; }
  // Three passes of the reconnect: the remaking's own rhythm.
  static constexpr int WorkerRetryMs = 3 * 1001;

  Phase CurrentPhase() const { return phase_; }
  TServerGetResult* Worker() const { return worker_.get(); }
  THeartbeat& Heartbeat() { return heartbeat_; }
  TWorkerAdapter& Adapter() { return adapter_; }

  // ToolBtnStopService.Tag: 1 makes the next stop not ask.
  int StopTag = 0;
  // The worker's links (tests put a double here).
  UpperLinkFactory MakeLink = &MakeCommUpperLink;
  // Where the heartbeat goes.
  std::string HeartbeatHost = kHeartbeatHost;
  std::string HeartbeatPort = kHeartbeatPortText;

 private:
  bool DeploymentReady();
  void CheckConfiguredPorts() const;
  void StartUpperLinks(uint64_t run);
  void FirstWorkerFailed(uint64_t run);
  void WorkersMade(uint64_t run);
  void StartServing(uint64_t run);
  void StartFailed(const std::exception& e);
  // Steps 12 and 13 (or neither, for a start that ended early), then the
  // start is over and the system timer runs again.
  void EndStart(bool twinsAndHeartbeat);
  void Later(uint64_t run, void (TStartStop::*step)(uint64_t));
  void Guard(uint64_t run, const std::function<void()>& step);
  bool MakeWorker(const TUpperLinkParams& link, bool quiet = false);
  void EndWorker();
  void EnterWorkerMissing();
  void LeaveWorkerMissing();
  void RetryWorker();
  // The stop's end of what waited: nothing of the last run reaches a client
  // of the next one.
  void EmptyQueues();
  void OpenBroadcastReceiver();
  void OpenListeners();

  TServiceState& state_;
  TIntake& intake_;
  TConfigWiring& wiring_;
  IStartStopWindow& window_;
  TWorkerAdapter adapter_;
  std::unique_ptr<TServerGetResult> worker_;
  THeartbeat heartbeat_;
  Phase phase_ = Phase::Idle;
  Phase questionPhase_ = Phase::Idle;
  uint64_t run_ = 0;  // the start under way; a stop moves it on
  bool shutDown_ = false;
  // Without a worker: the link its next one is tried on, and the retry.
  bool workerMissing_ = false;
  uint8_t retryIsMain_ = 1;
  TLoopTimer workerRetry_;
};

}  // namespace kelv
