#pragma once
// The watchdog interface on the service loop: the start request endpoint,
// watched by the loop, and the heartbeat sender.

#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "platform/WatchdogEndpoint.h"

namespace kelv {

class TUDPClient;
class TFdWatch;

// The endpoint named after the main window's class, in the working folder.
// OnStart runs on the service loop, after the watch's own work is done.
class WatchdogListener {
 public:
  explicit WatchdogListener(asio::io_context& context, int readTimeoutMs = kWatchdogReadTimeoutMs);
  ~WatchdogListener();
  WatchdogListener(const WatchdogListener&) = delete;
  WatchdogListener& operator=(const WatchdogListener&) = delete;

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

  asio::io_context& context_;
  WatchdogEndpoint endpoint_;
  std::unique_ptr<TFdWatch> listenWatch_;
  std::unique_ptr<TFdWatch> peerWatch_;
  int peerFd_ = -1;
  asio::steady_timer peerTimer_;
  uint64_t peerTimerRun_ = 0;
  bool startWanted_ = false;
};

// The heartbeat client: a connected UDP sender to the watchdog program.
class THeartbeat {
 public:
  explicit THeartbeat(asio::io_context& context);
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
  asio::io_context& context_;
  std::unique_ptr<TUDPClient> client_;
};

}  // namespace kelv
