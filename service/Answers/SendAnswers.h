#pragma once
// Sends the finished upper answers of one connection, strictly in the order
// its requests arrived, and drops requests that are too old or whose
// connection changed. Sockets are the window thread's: a call from a link
// thread is queued to this object's thread with its ConnId, which is checked
// again there before anything is sent.

#include <QObject>
#include <atomic>
#include <cstdint>
#include <string>

#include "messaging/FuncTables.h"

namespace kelv {

class TServiceState;
struct TProcessData;

class TAnswerSender : public QObject {
  Q_OBJECT

 public:
  explicit TAnswerSender(TServiceState& state, QObject* parent = nullptr);

  // Any thread. On this object's thread the answers leave at once; from
  // another thread they leave when the window thread takes the call.
  void SendAnswers(ConnId connId);
  // This object's thread only.
  void SendAnswersNow(ConnId connId);

  // Failed answers give request-error lines while set ("记录处理请求错误日志").
  std::atomic<bool> ReqErrorLogOn{false};

 private:
  TServiceState& state_;
};

// The request-error writer's tick: the lines waiting now go to
// Log/ReqError[YYYYMMDD].log, dated at the moment of writing. Lines added
// meanwhile wait for the next tick. Window thread.
void WriteRequestErrorLines(TServiceState& state);

}  // namespace kelv
