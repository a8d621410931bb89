#pragma once
// The worker thread's view of the service: its requests come from the
// intake's login queue, its replies go to the window thread, which sends
// them only when the slot still holds the request's connection.

#include <QObject>
#include <mutex>
#include <string>

#include "service/GetResult/WindowPoster.h"
#include "service/GetResult/WorkerHost.h"
#include "service/Intake/Intake.h"

namespace kelv {

class TServiceState;
class TServerGetResult;

// A login request of the intake as the worker takes it.
TWorkerRequest WorkerRequestOf(TLoginRequest& request);

class TWorkerAdapter : public IWorkerHost {
 public:
  // window: the object on the window thread that runs the posted calls.
  TWorkerAdapter(TServiceState& state, QObject* window);

  // Window thread: what the worker reads as its environment, copied so that
  // the worker never reads the window's fields while they change.
  void RefreshEnv();

  bool TakeRequest(TWorkerRequest& out) override;
  bool ConnectionAlive(int32_t slot, ConnId id) override;
  void PostToWindow(std::function<void()> fn) override;
  bool SendToClient(int32_t slot, ConnId id, const std::string& bytes) override;
  void WriteLog(int32_t kind, const std::string& text) override;
  void AppendLogLine(const std::string& fileName, const std::string& text) override;
  void AddProcessedCount() override;
  TWorkerEnv Env() override;
  std::string LocalAddress() override;

 private:
  TServiceState& state_;
  TWindowPoster poster_;
  std::mutex envLock_;
  TWorkerEnv env_;
  std::string localAddress_;
};

// The intake's steps with the wake of the worker in place of ResumeWorkers;
// every other step is the one of Inner (the empty steps by default).
class TWorkerWakeSteps : public TIntakeSteps {
 public:
  TServerGetResult* Worker = nullptr;  // window thread only
  TIntakeSteps* Inner = &empty_;

  void ResumeWorkers() override;
  bool DownloadAllowedNow() override { return Inner->DownloadAllowedNow(); }
  std::string ListDownloadFiles() override { return Inner->ListDownloadFiles(); }
  void AddDownloadJob(TClientSocket* client, const TClientHead& head, const std::string& body) override {
    Inner->AddDownloadJob(client, head, body);
  }
  bool PrepareRequest(TProcessData& request, TPack& pack, int32_t& upperFunc,
                      const std::string& checkField) override {
    return Inner->PrepareRequest(request, pack, upperFunc, checkField);
  }
  void SendToUpper(int32_t handle, int32_t upperFunc, TPack& pack, ConnId connId) override {
    Inner->SendToUpper(handle, upperFunc, pack, connId);
  }

 private:
  TIntakeSteps empty_;
};

}  // namespace kelv
