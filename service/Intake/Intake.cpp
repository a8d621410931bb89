// Connection slots from accept to close, and the data event that hands each
// read to the framing.
#include "service/Intake/Intake.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "messaging/FuncTables.h"
#include "messaging/NewFunction.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "service/Intake/ClientSocket.h"
#include "service/State/ServiceState.h"

namespace kelv {

TIntake::TIntake(TServiceState& state) : state_(state) {}

int32_t TIntake::ClientConnect(TClientSocket* client) {
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
  state_.ConnSerial = static_cast<int32_t>(NextConnSerial(static_cast<uint32_t>(state_.ConnSerial)));
  // Serial 0 would give slot 0 the ConnId 0 that every free slot carries, so
  // an answer for a free slot could pass the slot check: skip it.
  if (state_.ConnSerial == 0) state_.ConnSerial = 1;

  const std::string port = client->ListenPort();
  const TListenerConfig* listener = nullptr;
  for (const auto& l : state_.Listeners) {
    if (l && TrimText(FixedText(l->ListenPort)) == port) {
      listener = l.get();
      break;
    }
  }

  std::string peer;
  if (!client->PeerAddress(peer)) peer.clear();
  int32_t index = -1;
  bool overShare = false;
  if (listener != nullptr) {
    const int32_t slots = std::min<int32_t>(static_cast<int32_t>(state_.ConnList.size()), MaxSlots);
    overShare = VerdictFor(peer) == TSlotVerdict::ShareTaken;
    for (int32_t i = 0; i < slots && !overShare; ++i) {
      if (state_.ConnList[static_cast<size_t>(i)].ClientSocket == nullptr) {
        index = i;
        break;
      }
    }
    if (index < 0 && !overShare && static_cast<int32_t>(state_.ConnList.size()) < MaxSlots) {
      state_.ConnList.emplace_back();
      index = static_cast<int32_t>(state_.ConnList.size()) - 1;
      state_.PendingLists.Publish(index, state_.ConnList.back().Pending.get());
    }
  }
  // A client nobody would serve, one whose address is past its share while
  // only the reserve stands free, or one past the identities ConnId can
  // carry, is not kept open.
  if (index < 0) {
    // Counted, and logged at a bounded rate (a flood of connections must not
    // become a flood of lines).
    if (listener != nullptr) {
      const int64_t now = CurrentClock().MonotonicMs();
      if (overShare) {
        if (const int64_t n = shareLog_.Note(now)) ShareRefusedLine(port, peer, n);
      } else if (const int64_t n = refusedLog_.Note(now)) {
        RefusedLine(port, peer, n);
      }
    }
    client->Close();
    return -1;
  }

  TClientConn& conn = state_.ConnList[static_cast<size_t>(index)];
  SetFixed(conn.ListenPort, port);
  conn.ClientSocket = client;
  conn.Slot = 0;
  conn.Fill = 0;
  conn.Buffer.reset();
  conn.PartialSince = 0;
  conn.AcceptedAt = std::max<int64_t>(1, CurrentClock().MonotonicMs());
  conn.MessageDone = false;
  conn.Peer = peer;
  conn.Handheld = listener->Handheld;
  conn.Cipher = ' ';
  conn.Serial = state_.ConnSerial;
  std::memset(conn.Account, 0, sizeof conn.Account);
  {
    std::lock_guard<std::mutex> g(conn.Pending->Lock);
    conn.Pending->Items.clear();
    conn.ConnId = MakeConnId(index, conn.Serial);
    conn.Pending->OwnerConnId = conn.ConnId;
    conn.Pending->OwnerSocket = client;
  }
  client->SlotHint = index;
  conn.LastTime = Now().MsOfDay();
  state_.ClientCount = client->ServerClientCount();
  return index;
}

int32_t TIntake::FindSlot(TClientSocket* client) const {
  if (client == nullptr) return -1;
  const int32_t hint = client->SlotHint;
  if (hint >= 0 && static_cast<size_t>(hint) < state_.ConnList.size() &&
      state_.ConnList[static_cast<size_t>(hint)].ClientSocket == client)
    return hint;
  const std::string port = client->ListenPort();
  for (size_t i = 0; i < state_.ConnList.size(); ++i) {
    const TClientConn& c = state_.ConnList[i];
    if (c.ClientSocket == client && TrimText(FixedText(c.ListenPort)) == port)
      return static_cast<int32_t>(i);
  }
  return -1;
}

void TIntake::CloseSlot(TClientConn& conn, int32_t /*index*/, bool shutdown) {
  TClientSocket* socket = conn.ClientSocket;
  // The slot is free before the socket calls, which may raise the disconnect
  // event of the same connection at once.
  conn.ClientSocket = nullptr;
  conn.Fill = 0;
  conn.Buffer.reset();
  conn.PartialSince = 0;
  conn.AcceptedAt = 0;
  conn.MessageDone = false;
  conn.Peer.clear();
  conn.Slot = 0;
  conn.Serial = 0;
  socket->SlotHint = -1;
  {
    // Emptied, not freed: a link thread that found the list keeps a valid
    // lock, and finds no owner once it holds it.
    std::lock_guard<std::mutex> g(conn.Pending->Lock);
    conn.ConnId = 0;
    conn.Pending->OwnerConnId = 0;
    conn.Pending->OwnerSocket = nullptr;
    while (!conn.Pending->Items.empty()) conn.Pending->Items.pop_back();
  }
  if (shutdown)
    socket->Shutdown();
  else
    socket->Close();
}

TSlotVerdict SlotVerdict(int32_t held, int32_t freeSlots, int32_t share, int32_t reserve) {
  // An address at its share told so rather than "full": it is the reason.
  if (held >= share && freeSlots <= reserve) return TSlotVerdict::ShareTaken;
  return freeSlots > 0 ? TSlotVerdict::Take : TSlotVerdict::TableFull;
}

TSlotVerdict TIntake::VerdictFor(const std::string& peer) const {
  int32_t held = 0, used = 0;
  for (const TClientConn& c : state_.ConnList) {
    if (c.ClientSocket == nullptr) continue;
    ++used;
    if (c.Peer == peer) ++held;
  }
  return SlotVerdict(held, MaxSlots - used, MaxSlotsPerAddress, SlotReserve);
}

void TIntake::NoteKeepAlive(TClientConn& conn) {
  // MessageDone serves the rule for silent connections alone: a client that
  // keeps its connection alive is not silent, though it has asked nothing
  // yet (one waiting at its login dialog). The keep-alive is no request: it
  // is neither counted nor answered.
  conn.MessageDone = true;
}

void TIntake::ShareRefusedLine(const std::string& port, const std::string& peer, int64_t n) {
  state_.WriteLog(2, Gbk("同一地址连接数已达上限") + std::to_string(MaxSlotsPerAddress) + Gbk("，拒绝客户端连接") +
                         (port.empty() ? std::string() : Gbk("[端口：") + port + "]" + peer) + Gbk("，本次累计：") +
                         std::to_string(n) + Gbk("，总计：") + std::to_string(shareLog_.Total()));
}

void TIntake::RefusedLine(const std::string& port, const std::string& peer, int64_t n) {
  state_.WriteLog(2, Gbk("连接数已满，拒绝客户端连接") + (port.empty() ? std::string() : Gbk("[端口：") + port + "]" + peer) +
                         Gbk("，本次累计：") + std::to_string(n) + Gbk("，总计：") + std::to_string(refusedLog_.Total()));
}

int32_t TIntake::CloseStalePartials() {
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
  const int64_t now = CurrentClock().MonotonicMs();
  const int64_t limit = Settings.PartialMessageMaxMs;
  int32_t closed = 0;
  std::string lastPort, lastPeer;
  for (size_t i = 0; i < state_.ConnList.size(); ++i) {
    TClientConn& conn = state_.ConnList[i];
    if (conn.ClientSocket == nullptr) continue;
    const bool stalePartial = conn.PartialSince != 0 && now - conn.PartialSince > limit;
    const bool neverSent = !conn.MessageDone && conn.AcceptedAt != 0 && now - conn.AcceptedAt > limit;
    if (!stalePartial && !neverSent) continue;
    lastPort = FixedText(conn.ListenPort);
    if (!conn.ClientSocket->PeerAddress(lastPeer)) lastPeer.clear();
    CloseSlot(conn, static_cast<int32_t>(i), false);
    ++closed;
  }
  // Lines held back by the bounded rate come out once their span is over.
  const int64_t n = closed > 0 ? staleLog_.Note(now, closed) : staleLog_.Due(now);
  if (n > 0)
    state_.WriteLog(2, Gbk("客户端请求超过") + std::to_string(limit / 1000) + Gbk("秒未收全，连接已关闭") +
                           (closed > 0 ? Gbk("[端口：") + lastPort + "]" + lastPeer : std::string()) +
                           Gbk("，本次累计：") + std::to_string(n));
  if (const int64_t refused = refusedLog_.Due(now)) RefusedLine(std::string(), std::string(), refused);
  if (const int64_t refused = shareLog_.Due(now)) ShareRefusedLine(std::string(), std::string(), refused);
  return closed;
}

void TIntake::ClientDisconnect(TClientSocket* client) {
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
  const int32_t index = FindSlot(client);
  if (index >= 0) CloseSlot(state_.ConnList[static_cast<size_t>(index)], index, true);
}

void TIntake::ClientError(TClientSocket* client) {
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
  const int32_t index = FindSlot(client);
  if (index >= 0) CloseSlot(state_.ConnList[static_cast<size_t>(index)], index, false);
  if (client != nullptr) client->Close();
}

void TIntake::ClientDataAvailable(TClientSocket* client, int errCode) {
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
  if (errCode != 0 || client == nullptr) return;
  // One read area for all connections: the loop reads one at a time, and
  // nothing is read from it past what Receive says it wrote.
  static thread_local std::unique_ptr<char[]> buffer(new char[kMaxClientBody]);
  char* area = buffer.get();
  const int64_t n = client->Receive(area, kMaxClientBody);
  if (n <= 0) return;
  const int32_t index = FindSlot(client);
  if (index < 0) return;
  HandleRead(index, area, n);
}

void TIntake::ClientOverflow(TClientSocket* client) {
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
  std::string peer;
  if (client == nullptr || !client->PeerAddress(peer)) peer.clear();
  state_.WriteLog(1, Gbk("客户端不接收应答，待发数据超过上限，连接已关闭[端口：") +
                         (client ? client->ListenPort() : std::string()) + "]" + peer);
}

}  // namespace kelv
