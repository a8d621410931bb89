/*
 * Turns readiness of the listening socket, readiness of the accepted peer and a read timeout into
 * calls on the endpoint, which does the socket work itself. Each of these three handlers then runs
 * Sync, which matches the watches and the timer to the peer the endpoint now holds. The heartbeat
 * shares nothing with this but the loop: its UDP client is kept only once its open has succeeded.
 */
#include "service/Start/Watchdog.h"


#include "service/Loop/FdWatch.h"
#include "service/State/MainView.h"
#include "service/Loop/WMySockets.h"

namespace kelv {

WatchdogListener::WatchdogListener(asio::io_context& context, int readTimeoutMs)
    : context_(context), endpoint_(readTimeoutMs), peerTimer_(context) {
  endpoint_.OnLog = [this](const std::string& line) {
    if (OnLog) OnLog(line);
  };
  // Only a flag is set here; PeerReady raises OnStart after Sync, so a start that closes this
  // listener does not do so from inside the endpoint's own callback.
  endpoint_.OnStart = [this] { startWanted_ = true; };
}

WatchdogListener::~WatchdogListener() { Close(); }

bool WatchdogListener::Open(const std::string& workDir, std::string* error) {
  std::string path;
  if (!WatchdogSocketPath(workDir, kWindowClassName, path, error)) return false;
  return OpenAt(path, error);
}

bool WatchdogListener::OpenAt(const std::string& socketPath, std::string* error) {
  Close();
  if (!endpoint_.Open(socketPath, error)) return false;
  listenWatch_ = std::make_unique<TFdWatch>(context_, endpoint_.ListenFd(), [this] { ListenReady(); });
  return true;
}

void WatchdogListener::Close() {
  // A timer handler already queued can no longer be cancelled; the raised number makes it find
  // itself outdated and do nothing.
  ++peerTimerRun_;
  peerTimer_.cancel();
  // Watches stop before the sockets they watch are closed.
  peerWatch_.reset();
  peerFd_ = -1;
  listenWatch_.reset();
  endpoint_.Close();
}

void WatchdogListener::ListenReady() {
  endpoint_.AcceptOne();
  Sync();
}

void WatchdogListener::PeerReady() {
  startWanted_ = false;
  endpoint_.ReadPeer();
  Sync();
  if (startWanted_) {
    startWanted_ = false;
    // Last: the start may close this listener.
    if (OnStart) OnStart();
  }
}

void WatchdogListener::PeerTimedOut() {
  endpoint_.ExpirePeer();
  Sync();
}

void WatchdogListener::Sync() {
  if (peerFd_ != endpoint_.PeerFd()) {
    const uint64_t run = ++peerTimerRun_;
    peerTimer_.cancel();
    peerWatch_.reset();
    peerFd_ = endpoint_.PeerFd();
    if (peerFd_ >= 0) {
      peerWatch_ = std::make_unique<TFdWatch>(context_, peerFd_, [this] { PeerReady(); });
      // Set only when the peer changes, so a peer that sends its request in small pieces gains no
      // extra time.
      peerTimer_.expires_after(std::chrono::milliseconds(endpoint_.PeerMsLeft()));
      peerTimer_.async_wait([this, run](const asio::error_code& ec) {
        if (!ec && run == peerTimerRun_) PeerTimedOut();
      });
    }
  }
  if (listenWatch_) listenWatch_->SetEnabled(!endpoint_.HasPeer());
}

THeartbeat::THeartbeat(asio::io_context& context) : context_(context) {}

THeartbeat::~THeartbeat() { Close(); }

bool THeartbeat::Open(const std::string& host, const std::string& port) {
  Close();
  auto client = std::make_unique<TUDPClient>(context_);
  client->Host = host;
  client->Port = port;
  try {
    client->Open();
  } catch (const std::exception&) {
    return false;
  }
  // An open that raised nothing may still not be connected; the local client is then dropped and
  // client_ stays empty.
  if (client->State() != TMyCustomWSocket::kConnected) return false;
  client_ = std::move(client);
  return true;
}

void THeartbeat::Send(const std::string& text) {
  if (!client_) return;
  try {
    client_->SendText(text);
  } catch (const std::exception&) {
  }
}

void THeartbeat::StopByAdmin() {
  if (!client_) return;
  Send(kHeartbeatStop);
  Close();
}

void THeartbeat::Close() {
  if (!client_) return;
  client_->Close();
  client_.reset();
}

}  // namespace kelv
