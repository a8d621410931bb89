#pragma once
// The watchdog interface on the window thread: the start request endpoint,
// watched by socket notifiers, and the heartbeat sender.

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QTimer>

#include "platform/WatchdogEndpoint.h"

class QSocketNotifier;

namespace kelv {

class TUDPClient;

// The endpoint named after the main window's class, in the working folder.
// OnStart runs on the thread that owns this object, as the window message
// did, after the notifier's own work is done.
class WatchdogListener : public QObject {
  Q_OBJECT

 public:
  explicit WatchdogListener(QObject* parent = nullptr, int readTimeoutMs = kWatchdogReadTimeoutMs);
  ~WatchdogListener() override;

  std::function<void()> OnStart;
  std::function<void(const std::string&)> OnLog;  // GBK

  // Opens the endpoint for the gateway working in workDir (empty: the
  // current folder). False with the reason (GBK) in *error.
  bool Open(const std::string& workDir, std::string* error);
  // The same at an explicit socket path.
  bool OpenAt(const std::string& socketPath, std::string* error);
  void Close();
  bool IsOpen() const { return endpoint_.IsOpen(); }
  const std::string& Path() const { return endpoint_.Path(); }

 private:
  void ListenReady();
  void PeerReady();
  void PeerTimedOut();
  // Watches the listening socket only while no peer is being read.
  void Sync();

  WatchdogEndpoint endpoint_;
  QSocketNotifier* listenNotifier_ = nullptr;
  QSocketNotifier* peerNotifier_ = nullptr;
  int peerFd_ = -1;
  QTimer peerTimer_;
  bool startWanted_ = false;
};

// The heartbeat client: a connected UDP sender to the watchdog program.
class THeartbeat {
 public:
  THeartbeat();
  ~THeartbeat();
  THeartbeat(const THeartbeat&) = delete;
  THeartbeat& operator=(const THeartbeat&) = delete;

  // Replaces any client by a new one to host:port and opens it. True (and
  // On()) when it is open; a failure leaves no client.
  bool Open(const std::string& host = kHeartbeatHost, const std::string& port = kHeartbeatPortText);
  // SendHeartbeat: every error is swallowed, the watchdog may not be there.
  void Send(const std::string& text);
  // At every stop: "StopByAdmin" when on, then the client goes.
  void StopByAdmin();
  void Close();
  bool On() const { return client_ != nullptr; }
  const TUDPClient* Client() const { return client_.get(); }

 private:
  std::unique_ptr<TUDPClient> client_;
};

}  // namespace kelv
