// The framing of a connection's bytes into requests, the header checks and
// the intake's error reply.
#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "messaging/NewFunction.h"
#include "messaging/SysError.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "service/Intake/BodyCipher.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Intake.h"
#include "service/State/ServiceState.h"

namespace kelv {

void RemoveFromBuffer(TClientConn& conn, int32_t n) {
  n = std::clamp(n, 0, conn.Fill);
  char* buf = conn.Work;
  if (buf == nullptr) {
    conn.Fill = 0;
    return;
  }
  std::memmove(buf, buf + n, static_cast<size_t>(conn.Fill - n));
  conn.Fill -= n;
}

void TIntake::HandleRead(int32_t index, const char* data, int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
  if (size <= 0 || index < 0 || index >= static_cast<int32_t>(state_.ConnList.size())) return;
  TClientConn& conn = state_.ConnList[static_cast<size_t>(index)];
  if (conn.ClientSocket == nullptr) return;  // no client on the slot
  // A read of a keep-alive alone is one even while part of a request is
  // kept: it joins nothing, and the part kept keeps its age.
  if (size == 4 && std::memcmp(data, kKeepAlive, 4) == 0) {
    NoteKeepAlive(conn);
    return;
  }
  // A connection that kept no partial message is framed in the intake's
  // scratch area; only what is left over afterwards gets a buffer of its own.
  static thread_local std::unique_ptr<std::array<char, kConnBufferSize>> scratch;
  if (!conn.Buffer && !scratch) scratch.reset(new std::array<char, kConnBufferSize>);
  if (!conn.Buffer) conn.Fill = 0;
  conn.Work = conn.Buffer ? conn.Buffer->data() : scratch->data();
  std::string funcId;
  const int32_t filled = conn.Fill;
  int32_t taken = 0;
  try {
    size = std::min<int64_t>(size, kMaxClientBody);
    // The loop leaves at most one partial message behind, so a read always
    // fits; should it not, the stale bytes go rather than the buffer overflow.
    if (size > kConnBufferSize - conn.Fill) conn.Fill = 0;
    std::memcpy(conn.Work + conn.Fill, data, static_cast<size_t>(size));
    conn.Fill += static_cast<int32_t>(size);
    while (conn.Fill > 0) {
      funcId.clear();
      const Step step = NextMessage(index, conn, funcId);
      if (step != Step::Wait) ++taken;
      if (step != Step::Next) break;
    }
  } catch (const std::exception& e) {
    const auto* sys = dynamic_cast<const SysError*>(&e);
    const std::string message = sys ? sys->Message() : std::string(e.what());
    state_.WriteLog(1, Gbk("接收本地请求错误[端口：") +
                           std::string(conn.ListenPort, strnlen(conn.ListenPort, sizeof conn.ListenPort)) +
                           Gbk("]：") + message + " " + funcId);
  }
  // Bytes of what was kept before went into a message: what is left is a
  // new partial one, aged from now.
  KeepRest(conn, taken > 0 || filled == 0);
}

void TIntake::KeepRest(TClientConn& conn, bool progressed) {
  if (conn.Fill <= 0 || conn.ClientSocket == nullptr) {
    conn.Fill = 0;
    conn.Buffer.reset();
    conn.PartialSince = 0;
    conn.Work = nullptr;
    return;
  }
  if (progressed || conn.PartialSince == 0) conn.PartialSince = std::max<int64_t>(1, CurrentClock().MonotonicMs());
  if (!conn.Buffer) {
    conn.Buffer.reset(new std::array<char, kConnBufferSize>);
    std::memcpy(conn.Buffer->data(), conn.Work, static_cast<size_t>(conn.Fill));
  }
  conn.Work = nullptr;
}

TIntake::Step TIntake::NextMessage(int32_t index, TClientConn& conn, std::string& funcId) {
  const char* buf = conn.Work;
  // Keep-alives between requests, however the reads cut or joined them.
  while (conn.Fill >= 4 && std::memcmp(buf, kKeepAlive, 4) == 0) {
    RemoveFromBuffer(conn, 4);
    NoteKeepAlive(conn);
  }
  // A header is read only when all of it is here.
  if (conn.Fill < kHeadSize) return Step::Wait;

  TClientHead head = TClientHead::From(buf);
  funcId = head.FuncId();
  int32_t d = 0;
  if (!detail::ParseDecimalInt32(head.LengthText(), d) || d < 0 || d > kMaxClientBody) {
    IntakeError(conn, head, 0, Gbk("数据长度字段非法"));
    return Step::End;
  }
  const int32_t msgLen = kHeadSize + d;
  if (conn.Fill < msgLen) return Step::Wait;
  if (static_cast<unsigned char>(head[TClientHead::Start]) != 0x01) {
    IntakeError(conn, head, msgLen, Gbk("发送数据非法"));
    return Step::End;
  }
  const std::string body(buf + kHeadSize, static_cast<size_t>(d));
  if (conn.Handheld != 0 && head[TClientHead::Handheld] != '1') head[TClientHead::Handheld] = '1';
  conn.Cipher = head[TClientHead::Cipher];
  // '1' and '2' need the deployment's client key; without it they cannot be
  // served any more than an unknown cipher.
  if (!CipherServed(conn.Cipher)) {
    IntakeError(conn, head, msgLen, Gbk("暂不支持该加密算法"));
    return Step::End;
  }

  if (TProcessCountInfo* info = state_.ProcessCounts.Find(funcId)) {
    ++info->Count;
    ++state_.ReceivedCount;
  }
  conn.LastTime = Now().MsOfDay();
  conn.MessageDone = true;

  if (funcId == "9004") {
    // Known to the intake but served by no one: consumed without a reply so
    // that it holds back nothing behind it.
    RemoveFromBuffer(conn, msgLen);
    return Step::Next;
  }
  if (IsLocalAnswer(funcId)) return LocalAnswer(conn, head, msgLen, funcId, body);
  if (funcId == "9003") {
    RemoveFromBuffer(conn, msgLen);
    steps_->AddDownloadJob(conn.ClientSocket, head, CipherBody(conn.Cipher, body, false));
    return Step::Next;
  }
  return UpperRoad(index, conn, head, msgLen, funcId, body);
}

void TIntake::IntakeError(TClientConn& conn, TClientHead head, int32_t removeLen, const std::string& text) {
  RemoveFromBuffer(conn, removeLen);
  if (conn.ClientSocket != nullptr) conn.ClientSocket->Send(RefusalReply(head, text));
  // Nothing buffered behind a refused request can be trusted to be framed.
  conn.Fill = 0;
}

TIntake::Step TIntake::Refuse(TClientConn& conn, const TClientHead& head, int32_t msgLen, const std::string& text) {
  // The request was whole and well framed: what the client sent behind it
  // is as sound as it was, and each request of it gets an answer of its own.
  RemoveFromBuffer(conn, msgLen);
  if (conn.ClientSocket != nullptr) conn.ClientSocket->Send(RefusalReply(head, text));
  return Step::Next;
}

}  // namespace kelv
