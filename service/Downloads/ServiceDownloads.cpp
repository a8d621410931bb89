/*
 * Lets the download code act on client connections by their ids. A call that names a client looks
 * its connection up afresh through ConnOf, so no connection pointer is kept between calls, and a
 * closed connection turns into false, an empty text or no action. The download object is made on
 * first request and kept in the service state. The send tick drives it under ServiceLock but does
 * not create it.
 */
#include "service/Downloads/ServiceDownloads.h"

#include <mutex>

#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "service/Intake/ClientSocket.h"
#include "service/State/ServiceState.h"

namespace kelv {
namespace {

// The slot number comes out of the id, but the whole id must match as well: the slot may since
// have gone to a newer connection, and bytes meant for the old client must not reach that one.
TClientConn* ConnOf(TServiceState& state, ConnId id) {
  if (id == 0) return nullptr;
  const int32_t slot = ConnIdToSlot(id);
  if (slot < 0 || static_cast<size_t>(slot) >= state.ConnList.size()) return nullptr;
  TClientConn& conn = state.ConnList[static_cast<size_t>(slot)];
  if (conn.ClientSocket == nullptr || conn.ConnId != id) return nullptr;
  return &conn;
}

}  // namespace

bool TServiceDownloadHost::SendToClient(ConnId id, const std::string& bytes) {
  TClientConn* conn = ConnOf(state_, id);
  return conn != nullptr && conn->ClientSocket->Send(bytes);
}

// Blocks wait while the client has not taken what it was sent, so a slow
// reader never makes the gateway hold a file's worth of output for it.
bool TServiceDownloadHost::OutputBusy(ConnId id) {
  // A connection that is gone reads as not busy; it is the send that reports the loss, by
  // returning false.
  TClientConn* conn = ConnOf(state_, id);
  return conn != nullptr && conn->ClientSocket->OutputBusy();
}

bool TServiceDownloadHost::SendProgress(ConnId id, TSendProgress& progress) {
  TClientConn* conn = ConnOf(state_, id);
  return conn != nullptr && conn->ClientSocket->SendProgress(progress);
}

void TServiceDownloadHost::AskForWindow(ConnId id, int seconds) {
  TClientConn* conn = ConnOf(state_, id);
  if (conn != nullptr) conn->ClientSocket->AskForWindow(seconds);
}

bool TServiceDownloadHost::ClientOpen(ConnId id, const std::string& listenPort) {
  bool listening = false;
  // Two things must hold: a listener with this port still exists, and the connection itself
  // carries the same port. Both are compared as trimmed text.
  for (const auto& l : state_.Listeners) {
    if (l && TrimText(FixedText(l->ListenPort)) == listenPort) {
      listening = true;
      break;
    }
  }
  if (!listening) return false;
  TClientConn* conn = ConnOf(state_, id);
  return conn != nullptr && TrimText(FixedText(conn->ListenPort)) == listenPort;
}

void TServiceDownloadHost::BlockSent() {
  // Both counts rise under one lock, so a holder of CountLock sees a sent block in both or in
  // neither.
  std::lock_guard<std::mutex> g(state_.CountLock);
  ++state_.ReceivedCount;
  ++state_.ProcessedCount;
}

TDownloadSettings TServiceDownloadHost::Settings() {
  TDownloadSettings s;
  s.ListPlainFiles = state_.ListPlainFiles;
  s.DownloadStart1 = state_.Settings.DownloadStart1;
  s.DownloadEnd1 = state_.Settings.DownloadEnd1;
  s.DownloadStart2 = state_.Settings.DownloadStart2;
  s.DownloadEnd2 = state_.Settings.DownloadEnd2;
  s.DownloadWeekendFree = state_.Settings.DownloadWeekendFree;
  s.JobIdleSeconds = state_.Settings.DownloadIdleSeconds;
  return s;
}

std::string TServiceDownloadHost::ClientAddress(ConnId id) {
  TClientConn* conn = ConnOf(state_, id);
  std::string address;
  if (conn == nullptr || !conn->ClientSocket->PeerAddress(address)) return {};
  return address;
}

void TServiceDownloadHost::CloseIdleClient(ConnId id) {
  TClientConn* conn = ConnOf(state_, id);
  if (conn == nullptr) return;
  TClientSocket* socket = conn->ClientSocket;
  std::string peer;
  // A failed address lookup only leaves the address out of the log line; the close goes ahead.
  if (!socket->PeerAddress(peer)) peer.clear();
  state_.WriteLog(1, Gbk("客户端长时间不接收下载数据，连接已关闭[端口：") + socket->ListenPort() + "]" + peer);
  socket->Close();
}

void TServiceDownloadHost::WriteLog(int32_t kind, const std::string& text) { state_.WriteLog(kind, text); }

// Host is declared before Downloads, so it exists when Downloads receives it and is destroyed
// after it.
TServiceDownloads::TServiceDownloads(TServiceState& state)
    : Host(state), Downloads(Host, state.AppDir + "/Download", state.DownloadJobs) {}

TDownloads& DownloadsOf(TServiceState& state) {
  if (!state.Downloads) state.Downloads = std::make_unique<TServiceDownloads>(state);
  return state.Downloads->Downloads;
}

void StartDownloads(TServiceState& state) { DownloadsOf(state).StartZzipTwins(); }

void DownloadSendTick(TServiceState& state) {
  std::lock_guard<std::recursive_mutex> lock(state.ServiceLock);
  if (state.Downloads) state.Downloads->Downloads.SendTimerTick();
}

}  // namespace kelv
