/*
 * Ties the watchdog endpoint to the Qt event loop and sends heartbeats over UDP. In the listener,
 * a ready socket or an expired timer drives one endpoint step, and Sync then matches the notifiers
 * and the timer to the peer the endpoint now has. A start request is noted during the read and
 * passed on after Sync. The heartbeat half holds a client only after a successful open.
 */
#include "service/Watchdog.h"

#include <QSocketNotifier>

#include "service/MainView.h"
#include "service/WMySockets.h"

namespace kelv {

WatchdogListener::WatchdogListener(QObject* parent, int readTimeoutMs)
    : QObject(parent), endpoint_(readTimeoutMs) {
  peerTimer_.setSingleShot(true);
  connect(&peerTimer_, &QTimer::timeout, this, &WatchdogListener::PeerTimedOut);
  endpoint_.OnLog = [this](const std::string& line) {
    if (OnLog) OnLog(line);
  };
  // Only noted here, because this runs while the endpoint is still at work; PeerReady calls
  // OnStart afterwards.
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
  listenNotifier_ = new QSocketNotifier(endpoint_.ListenFd(), QSocketNotifier::Read, this);
  connect(listenNotifier_, &QSocketNotifier::activated, this, &WatchdogListener::ListenReady);
  return true;
}

namespace {
// A notifier may be dropped from inside its own signal: it stops watching at
// once and goes when the event loop next runs.
void Drop(QSocketNotifier*& notifier) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier->deleteLater();
  notifier = nullptr;
}
}  // namespace

void WatchdogListener::Close() {
  peerTimer_.stop();
  // Notifiers stop before the sockets they watch are closed.
  Drop(peerNotifier_);
  // Forgetting the descriptor makes Sync set up a new notifier even if the next peer gets the same
  // number.
  peerFd_ = -1;
  Drop(listenNotifier_);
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
    // Cleared before the callback, since no member may be relied on after it.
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
  // An unchanged peer keeps its notifier and its running timer, so a peer sending in pieces does
  // not gain time with each piece.
  if (peerFd_ != endpoint_.PeerFd()) {
    peerTimer_.stop();
    Drop(peerNotifier_);
    peerFd_ = endpoint_.PeerFd();
    if (peerFd_ >= 0) {
      peerNotifier_ = new QSocketNotifier(peerFd_, QSocketNotifier::Read, this);
      connect(peerNotifier_, &QSocketNotifier::activated, this, &WatchdogListener::PeerReady);
      peerTimer_.start(endpoint_.PeerMsLeft());
    }
  }
  // While one peer is served the listening socket goes unwatched; it is watched again once the
  // peer is gone.
  if (listenNotifier_) listenNotifier_->setEnabled(!endpoint_.HasPeer());
}

// Constructor and destructor are defined here because the header only declares TUDPClient, and
// unique_ptr needs the full type to delete it.
THeartbeat::THeartbeat() = default;

THeartbeat::~THeartbeat() { Close(); }

bool THeartbeat::Open(const std::string& host, const std::string& port) {
  Close();
  auto client = std::make_unique<TUDPClient>();
  client->Host = host;
  client->Port = port;
  try {
    client->Open();
  } catch (const std::exception&) {
    return false;
  }
  // An open that returns without throwing may still not be connected. The client becomes a member
  // only after this test, so On() stays false on failure.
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
  // Send swallows standard exceptions, so a failed farewell still reaches Close.
  Send(kHeartbeatStop);
  Close();
}

void THeartbeat::Close() {
  if (!client_) return;
  client_->Close();
  client_.reset();
}

}  // namespace kelv
