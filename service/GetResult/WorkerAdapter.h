#pragma once
// The worker thread's view of the service: its requests come from the
// intake's login queue, and it writes its replies itself, only while the
// slot still holds the request's connection.

#include <mutex>
#include <string>

#include "service/GetResult/WorkerHost.h"
#include "service/Intake/Intake.h"

namespace kelv {

class TServiceState;
class TServerGetResult;

// A login request of the intake as the worker takes it.
TWorkerRequest WorkerRequestOf(TLoginRequest& request);

class TWorkerAdapter : public IWorkerHost {
 public:
  explicit TWorkerAdapter(TServiceState& state);

  // Service loop: what the worker reads as its environment, copied so that
  // the worker never reads the window's fields while they change.
  void RefreshEnv();

  bool TakeRequest(TWorkerRequest& out) override;
  bool RequestWaiting() override;
  bool ConnectionAlive(int32_t slot, ConnId id) override;
  bool SendToClient(int32_t slot, ConnId id, const std::string& bytes) override;
  void WriteLog(int32_t kind, const std::string& text) override;
  void AppendLogLine(const std::string& fileName, const std::string& text) override;
  void AddProcessedCount() override;
  TWorkerEnv Env() override;
  std::string LocalAddress() override;

  // Service loop. Every queued request is taken out and answered with the
  // refusal Text, when its connection is still there.
  void RefuseQueued(const std::string& text);
  // Every queued request is taken out without a reply.
  void DropQueued();

 private:
  TServiceState& state_;
  std::mutex envLock_;
  TWorkerEnv env_;
  std::string localAddress_;
};

}  // namespace kelv
