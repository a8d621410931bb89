#pragma once
// The downloads inside the running gateway: the host that gives them the
// service state's connections, counters and settings, and the calls the
// service start and the send timer make.

#include <string>

#include "service/Downloads/DownloadHost.h"
#include "service/Downloads/Downloads.h"

namespace kelv {

class TServiceState;

// Reaches the clients through their connection slots: a ConnId names a
// connection only while its slot still carries it.
class TServiceDownloadHost : public TDownloadHost {
 public:
  explicit TServiceDownloadHost(TServiceState& state) : state_(state) {}
  bool SendToClient(ConnId id, const std::string& bytes) override;
  bool OutputBusy(ConnId id) override;
  bool SendProgress(ConnId id, TSendProgress& progress) override;
  void AskForWindow(ConnId id, int seconds) override;
  bool ClientOpen(ConnId id, const std::string& listenPort) override;
  void BlockSent() override;
  TDownloadSettings Settings() override;
  std::string ClientAddress(ConnId id) override;
  // Closes at once, as a client past its output's hard cap is: queued
  // output it does not take is not waited for. Service loop only.
  void CloseIdleClient(ConnId id) override;
  void WriteLog(int32_t kind, const std::string& text) override;

 private:
  TServiceState& state_;
};

class TServiceDownloads {
 public:
  explicit TServiceDownloads(TServiceState& state);
  TServiceDownloadHost Host;
  TDownloads Downloads;
};

// The download service of the state, made at its first use. Its job list is
// the state's, so it outlives a stop.
TDownloads& DownloadsOf(TServiceState& state);

// The service start's last step: the twins of the download folder are
// remade on a thread of their own while the service already serves.
void StartDownloads(TServiceState& state);

// One tick of the send timer, under ServiceLock: the download blocks go out
// on every fourth.
void DownloadSendTick(TServiceState& state);

}  // namespace kelv
