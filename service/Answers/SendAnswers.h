#pragma once
// Sends the finished upper answers of one connection, strictly in the order
// its requests arrived, and drops requests that are too old or whose
// connection changed. It runs on the thread that finished the answer (one of
// the link's answer threads, as a rule): the connection's pending list lock is held from
// the first answer taken to the last one handed to the socket, so answers of
// one connection never overtake each other, and the list's owner check makes
// a send that races a close reach nobody.

#include <atomic>
#include <cstdint>
#include <string>

#include "messaging/FuncTables.h"

namespace kelv {

class TServiceState;
struct TProcessData;

class TAnswerSender {
 public:
  explicit TAnswerSender(TServiceState& state);

  // Any thread: the connection's finished answers leave now, in order. The
  // link's answer threads call SendAnswers, which writes all of them at once
  // (one write per batch of answers); SendAnswersNow writes each by itself.
  void SendAnswers(ConnId connId) { Send(connId, true); }
  void SendAnswersNow(ConnId connId) { Send(connId, false); }
  // The service loop, once a second: a request that waited past the age
  // with no answer expires even when nothing else arrives for its
  // connection, so the answers behind it leave.
  void ExpireWaiting();

  // Failed answers give request-error lines while set ("记录处理请求错误日志").
  std::atomic<bool> ReqErrorLogOn{false};

 private:
  void Send(ConnId connId, bool oneWrite);

  TServiceState& state_;
};

// The request-error writer's tick: the lines waiting now go to
// Log/ReqError[YYYYMMDD].log, dated at the moment of writing. Lines added
// meanwhile wait for the next tick. Service loop.
void WriteRequestErrorLines(TServiceState& state);

}  // namespace kelv
