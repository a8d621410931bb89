#pragma once
// The service loop's side of the asynchronous upper link: the handlers of
// the four messages the link's routines post (connected: send the login
// request; login done; error; disconnected: the reconnect that switches
// between the main and the backup link), and the calls the service start and
// stop make. Waits are explicit states driven by timers on the service loop,
// never a nested event loop, so a stop between two ticks ends them cleanly
// and a second disconnect while reconnecting is absorbed.

#include <cstdint>
#include <functional>
#include <memory>

#include "service/AsyncUpper/AsyncUpper.h"
#include "service/Loop/LoopTimer.h"

namespace kelv {

class TAnswerSender;
class TRCXVParam;
class TServiceState;

class TUpperLinkWindow : public TUpperLinkEvents {
 public:
  TUpperLinkWindow(TServiceState& state, TAnswerSender& answers,
                   TLinkLibraries& libraries = DefaultLinkLibraries());
  ~TUpperLinkWindow() override;

  // What the start and the stop call: the live settings (nullptr at the
  // stop), the link's opening, and its close, which also ends any wait.
  void SetActiveUpper(std::shared_ptr<const TUpperConfig> config) { Upper.SetActiveUpper(std::move(config)); }
  void ConnectUpper() { Upper.ConnectUpper(); }
  void CloseUpper();

  // What the reconnect needs of the start and stop unit; either may be unset.
  // UpperParam: the main and backup link of the configuration (nullptr when
  // there is none). RemakeWorker: ends the worker and makes a new one on
  // ActiveUpper, as every third pass does.
  std::function<const TRCXVParam*()> UpperParam;
  std::function<void()> RemakeWorker;

  // TUpperLinkEvents, from the link's threads.
  void PostUpperMessage(TUpperMessage message, int32_t wParam) override;
  void SendAnswers(ConnId connId) override;

  // The message handlers (service loop).
  void WMUpperConnected(int32_t wParam);
  void WMUpperLoginDone(int32_t wParam);
  void WMUpperError(int32_t wParam);
  void WMUpperDisconnected(int32_t wParam);

  bool Reconnecting() const { return reconnecting_; }
  bool WaitingAfterError() const;

  // Rounds of 1 ms a wait for the login lasts.
  static constexpr int kWaitRounds = 1001;

  TAsyncUpper Upper;

 private:
  bool Running() const;
  void ReconnectPass();
  void ReconnectTick();
  void EndReconnect();
  void ErrorTick();
  void SwapLink();

  TServiceState& state_;
  TAnswerSender& answers_;
  TLoopTimer errorWait_;
  int errorRounds_ = 0;
  int32_t errorHandle_ = 0;
  TLoopTimer reconnectWait_;
  int reconnectRounds_ = 0;
  int pass_ = 0;
  bool reconnecting_ = false;
};

}  // namespace kelv
