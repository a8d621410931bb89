// Requests for the worker and the upper system: inflate, the history-query
// window, the login queue and the connection's pending list.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "messaging/NewFunction.h"
#include "messaging/Packet.h"
#include "messaging/ServerDef.h"
#include "messaging/SysError.h"
#include "messaging/TradeFunc/PrepareRequest.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "service/AsyncUpper/Expiry.h"
#include "service/Intake/BodyCipher.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Inflate.h"
#include "service/Intake/Intake.h"
#include "service/Intake/LocalAddress.h"
#include "service/State/ServiceState.h"

namespace kelv {

namespace {

bool IsLoginType(const std::string& funcId) {
  return funcId == "5100" || funcId == "5306" || funcId == "5424" || funcId == "5429" || funcId == "5430";
}

// The account of a request: the first at most 10 bytes of body field 2.
std::string AccountOf(const std::string& body) {
  std::string account = GetField(body, 2, '|');
  if (account.size() > 10) account.resize(10);
  return account;
}

// The request still waiting in List, or nullptr once it has left it.
TProcessData* FindQueued(TPendingList& list, const TProcessData* request) {
  for (auto& item : list.Items)
    if (item.get() == request) return item.get();
  return nullptr;
}

void PutAccount(char (&field)[10], const std::string& account) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, account.data(), std::min(sizeof field, account.size()));
}

}  // namespace

std::string RefusalReply(TClientHead h, const std::string& text) {
  h[TClientHead::Status] = '1';
  h.Put(TClientHead::Length, TClientHead::LengthLen, "    0");
  h.Put(TClientHead::Count, TClientHead::CountLen, "    0");
  for (size_t i = 0; i < TClientHead::MessageLen; ++i) h[TClientHead::Message + i] = '\0';
  h.PutMessage(text);
  return std::string(h.View());
}

std::string TIntake::StationOf(const TClientConn& conn) const {
  std::string address;
  if (conn.ClientSocket != nullptr && conn.ClientSocket->PeerAddress(address)) return address;
  return LocalAddress();
}

TIntake::Step TIntake::UpperRoad(int32_t index, TClientConn& conn, const TClientHead& head, int32_t msgLen,
                                 const std::string& funcId, std::string body) {
  const char cipher = head[TClientHead::Cipher];
  const bool compressed = head[TClientHead::Compressed] == '1';
  if (compressed && cipher == '1') {
    IntakeError(conn, head, msgLen, Gbk("此种加密算法不允许压缩！"));
    return Step::End;
  }
  body = CipherBody(cipher, body, false);
  if (compressed) {
    std::string inflated;
    switch (InflateBody(body, static_cast<size_t>(kBodySize), inflated)) {
      case TInflateResult::Ok:
        body = std::move(inflated);
        break;
      case TInflateResult::TooLong:
        IntakeError(conn, head, msgLen, Gbk("数据长度字段非法"));
        return Step::End;
      case TInflateResult::Failed:
        break;  // the body goes on as deciphered
    }
  }
  // A stored request holds at most kBodySize bytes; a longer one is refused
  // rather than cut, since a cut request would be a different request.
  if (body.size() > static_cast<size_t>(kBodySize)) {
    IntakeError(conn, head, msgLen, Gbk("数据长度字段非法"));
    return Step::End;
  }

  if (Settings.BackEnd25Mode && Settings.HistoryLimit.LimitOn) {
    bool refused = false;
    try {
      refused = HistoryRefused(funcId, body);
    } catch (...) {
      refused = false;
    }
    if (refused) {
      IntakeError(conn, head, msgLen, Gbk("当前时间不允许查询历史数据！"));
      return Step::End;
    }
  }

  if (IsLoginType(funcId)) return QueueLogin(index, conn, head, msgLen, body);
  return QueuePending(index, conn, head, msgLen, body);
}

bool TIntake::HistoryRefused(const std::string& funcId, const std::string& body) const {
  int first = 0;
  if (funcId == "5301" || funcId == "5302")
    first = 5;
  else if (funcId == "5304")
    first = 4;
  else
    return false;
  const std::string today = std::to_string(TodayAsInt());
  if (GetField(body, first, '|') == today && GetField(body, first + 1, '|') == today) return false;
  return !HistoryQueryAllowed(Settings.HistoryLimit);
}

TIntake::Step TIntake::QueueLogin(int32_t index, TClientConn& conn, const TClientHead& head, int32_t msgLen,
                                  const std::string& body) {
  // Nobody would take it from the queue: told now.
  if (steps_->NoWorker) return Refuse(conn, head, msgLen, Gbk("交易服务暂不可用，请稍候再试！"));
  auto request = std::make_unique<TLoginRequest>();
  request->ClientSocket = conn.ClientSocket;
  request->Slot = index;
  PutAccount(request->Account, AccountOf(body));
  request->Head = head;
  request->BodyLen = static_cast<int32_t>(body.size());
  request->Body = body;
  std::memcpy(request->ListenPort, conn.ListenPort, sizeof conn.ListenPort);
  request->RecvTime = Now().MsOfDay();
  request->ConnId = conn.ConnId;
  request->Station = StationOf(conn);

  bool busy = false;
  {
    std::lock_guard<std::mutex> g(state_.LoginQueue.Lock);
    if (state_.LoginQueue.Items.size() > kLoginQueueLimit)
      busy = true;
    else
      state_.LoginQueue.Items.push_back(std::move(request));
  }
  if (busy) return Refuse(conn, head, msgLen, Gbk("登录请求繁忙，请稍候再试！"));
  steps_->ResumeWorkers();
  RemoveFromBuffer(conn, msgLen);
  return Step::Next;
}

TIntake::Step TIntake::QueuePending(int32_t index, TClientConn& conn, const TClientHead& head, int32_t msgLen,
                                    const std::string& body) {
  // No builder serves such an id: refused here rather than left to expire
  // while its bytes hold up the connection.
  int32_t id = 0;
  if (!detail::ParseDecimalInt32(head.FuncId(), id) || id == 0) {
    IntakeError(conn, head, msgLen, Gbk("发送数据非法"));
    return Step::End;
  }

  auto request = std::make_unique<TProcessData>();
  conn.Slot = index;
  request->Station = StationOf(conn);
  const std::string account = AccountOf(body);
  PutAccount(conn.Account, account);
  PutAccount(request->Account, account);
  request->Head = head;
  request->BodyLen = static_cast<int32_t>(body.size());
  request->Body = body;
  request->ClientSocket = conn.ClientSocket;

  // The packet is built while the request is still ours alone: once it is in
  // the list a link thread may purge or answer it.
  TPack pack;
  int32_t upperFunc = 0;
  steps_->NotSentReason.clear();
  const bool prepared = steps_->PrepareRequest(*request, pack, upperFunc, Settings.DateToken);
  if (prepared) request->UpperFunc = upperFunc;
  TProcessData* queued = request.get();

  bool busy = false;
  bool expired = false;
  {
    std::lock_guard<std::mutex> g(conn.Pending->Lock);
    auto& items = conn.Pending->Items;
    const int32_t now = Now().MsOfDay();
    if (items.size() >= kPendingLimit) {
      busy = true;
      // Only a request still waiting expires: one whose answer is in (or
      // being formatted) is on its way to the client and must not be lost.
      // The expired one is answered that its outcome is unknown, as every
      // expiry is, and leaves with that answer.
      if (ExpireIfDue(*items.front(), now)) {
        WipeText(items.front()->Body);
        expired = true;
      }
    } else {
      request->RecvTime = now;
      // Numbered under the list's lock: with at most kPendingLimit waiting,
      // no two requests of the list ever share a number.
      if (prepared) {
        uint16_t next = static_cast<uint16_t>(conn.Pending->LastSubId + 1);
        if (next == 0) next = 1;
        conn.Pending->LastSubId = next;
        request->SubId = next;
      }
      try {
        items.push_back(std::move(request));
      } catch (...) {
        throw SysError("AddReqError");
      }
    }
  }
  if (expired) {
    NoteExpired(state_, 1);
    steps_->SendAnswers(conn.ConnId);
  }
  if (busy) return Refuse(conn, head, msgLen, Gbk("服务器请求繁忙，请稍候再试！"));
  // Queued means used: whatever happens on its way up, the message is not
  // read a second time.
  RemoveFromBuffer(conn, msgLen);

  bool sent = false;
  if (prepared) {
    conn.Slot = index;
    steps_->SendToUpper(queued->SubId, upperFunc, pack, conn.ConnId);
    sent = steps_->NotSentReason.empty();
  }
  // A request that cannot reach the upper system is answered with its error
  // now, in its turn, rather than holding back the answers behind it until it
  // expires without a reply.
  if (!sent && !steps_->NotSentReason.empty()) {
    bool answered = false;
    {
      std::lock_guard<std::mutex> g(conn.Pending->Lock);
      TProcessData* r = FindQueued(*conn.Pending, queued);
      if (r != nullptr && r->Answered == 0) {
        r->ErrorCode = -1;
        r->ErrorText = steps_->NotSentReason;
        r->Answered = 1;
        answered = true;
      }
    }
    if (answered) steps_->SendAnswers(conn.ConnId);
  }
  return Step::Next;
}

bool TIntakeSteps::PrepareRequest(TProcessData& request, TPack& pack, int32_t& upperFunc,
                                  const std::string& checkField) {
  // The builders may grow the length by the closing "|"; the stored request
  // keeps its own, since a link thread may read it meanwhile.
  int32_t bodyLen = std::clamp<int32_t>(request.BodyLen, 0, static_cast<int32_t>(request.Body.size()));
  TPrepareError error;
  // The body's closing NUL stands where the parser may look one byte past it.
  const int32_t room = std::min<int32_t>(kBodySize, static_cast<int32_t>(request.Body.size()) + 1);
  if (kelv::PrepareRequest(request.Head.FuncId(), request.Body.c_str(), bodyLen, room, request.Station, pack,
                           upperFunc, checkField, &error))
    return true;
  NotSentReason = error.Kind == TPrepareFailure::BuilderFailed ? Gbk("请求数据非法") : Gbk("暂不支持该功能");
  return false;
}

void TIntakeSteps::SendToUpper(int32_t subId, int32_t upperFunc, TPack& pack, ConnId connId) {
  const TUpperSendResult result =
      UpperSend ? UpperSend(static_cast<uint16_t>(subId), upperFunc, pack, connId) : TUpperSendResult::NotReady;
  switch (result) {
    case TUpperSendResult::Sent:
      return;
    // Only a link that is down is worth waiting for: a request the link
    // cannot carry would be refused the same way at every retry.
    case TUpperSendResult::TooLong:
      NotSentReason = Gbk("请求数据过长");
      return;
    case TUpperSendResult::Invalid:
      NotSentReason = Gbk("请求数据非法");
      return;
    case TUpperSendResult::NotReady:
      break;
  }
  NotSentReason = Gbk("上级连接未就绪，请稍候再试！");
}

void TIntakeSteps::SendAnswers(ConnId connId) {
  if (AnswerSend) AnswerSend(connId);
}

}  // namespace kelv
