#pragma once
// The asynchronous upper link: the link's state, ConnectUpper, SendToUpper and
// the five routines the connection library calls on its own threads. The
// routines reach the window only through TUpperLinkEvents (posted messages
// and the answer sender); they touch the service state only through its
// locked parts: the counters under CountLock and each connection's pending
// list under its own lock, never both at once.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/FuncTables.h"
#include "messaging/HotConfig.h"
#include "service/AsyncUpper/AnswerThreads.h"
#include "service/AsyncUpper/LinkLibraries.h"

namespace kelv {

class TPack;
class TSendPrepare;
class TServiceState;
struct TProcessData;
enum class TUpperSendResult : uint8_t;

// The link's window messages, by their offset from WM_USER.
enum class TUpperMessage : int32_t {
  Connected = 2,     // WM_UPPER_CONNECTED
  LoginDone = 3,     // WM_UPPER_LOGIN_DONE
  Error = 4,         // WM_UPPER_ERROR
  Disconnected = 5,  // WM_UPPER_DISCONNECTED
};

// How the link reaches the service loop. Both calls come from link threads
// and must only queue work there.
class TUpperLinkEvents {
 public:
  virtual ~TUpperLinkEvents() = default;
  virtual void PostUpperMessage(TUpperMessage message, int32_t wParam) = 0;
  // The finished answers of the connection are to be sent.
  virtual void SendAnswers(ConnId connId) = 0;
};

// Status code of a connection error.
inline constexpr int32_t kUpperConnectError = 18005;
// Bytes of an encoded request and of a decoded answer.
inline constexpr int32_t kMaxEncodedRequest = 1024;
inline constexpr int32_t kMaxDecodedAnswer = 32768;
// Requests that may wait for room in the link's send queue: every slot's
// whole pending list.
inline constexpr size_t kMaxWaitingSends = static_cast<size_t>(kMaxConnSlots) * 10;
// The state of a request whose answer has been matched and is being
// formatted (TProcessData::Answered): no other answer takes it, it does not
// expire, and the answers behind it wait for it.
inline constexpr uint8_t kAnswerTaken = 2;

class TAsyncUpper {
 public:
  TAsyncUpper(TServiceState& state, TUpperLinkEvents& events, TLinkLibraries& libraries = DefaultLinkLibraries());
  // Ends the library's thread when this link started it, so that no routine
  // runs on a link that is gone.
  ~TAsyncUpper();
  TAsyncUpper(const TAsyncUpper&) = delete;
  TAsyncUpper& operator=(const TAsyncUpper&) = delete;

  // The settings of the link in use (ActiveUpper): made by the service start,
  // replaced by the reconnect's switch between main and backup, cleared by the
  // stop. Service loop; link threads read it only as a snapshot.
  void SetActiveUpper(std::shared_ptr<const TUpperConfig> config);
  std::shared_ptr<const TUpperConfig> ActiveUpper() const;

  // Opens the link with ActiveUpper; nothing while connected or stopped.
  void ConnectUpper();
  // Sends one request when the link is logged in; anything but Sent means
  // nothing left. A nonzero SubId names the waiting request of the
  // connection: it is marked with the connection it goes out on, so that the
  // loss of that connection answers it. When the link's send queue has no
  // room the request is Sent all the same: it waits, in turn, and goes up as
  // room frees; if the connection closes first it is answered as not sent.
  TUpperSendResult SendToUpper(uint16_t subId, int32_t upperFunc, const TPack& pack, ConnId connId);
  // The stop's close of the connection (DelConnect of UpperHandle).
  void CloseUpper();
  // The program's end: the library's thread ends.
  void Cleanup();

  // The five routines, as the library calls them.
  void OnUpperConnected(int32_t kind, int32_t handle, int32_t, int32_t);
  void OnUpperDisconnected(int32_t handle, int32_t);
  void OnUpperData(int32_t, int32_t conn, const char* data, int32_t count);
  void OnUpperStatus(int32_t, int32_t, int32_t handle, int32_t code, int32_t);

  // The sent routine: the link's send queue has room again.
  void OnUpperSent(int32_t handle);
  // The end of a batch of answers: what was matched in it goes to the answer threads.
  void OnUpperBatchEnd(int32_t handle);

  // A decoded answer (header and body) for its waiting request.
  void OnUpperAnswer(const char* decoded, int32_t length);

  // Threads that format answers and write them to the clients; 0 (as made):
  // the thread that matched the answer does it. Set before the link opens.
  void SetAnswerThreads(int count) { answerThreads_.SetCount(count); }
  // Requests waiting for room in the send queue.
  size_t WaitingSends() const;

  TLinkLibraries& Libraries() { return libraries_; }

  // The answer text of a matched answer; unset: TSendPrepare::PrepareAnswer.
  // Set before the link opens.
  std::function<std::string(TSendPrepare& prepare, int32_t upperFunc)> Format;

  // Moves on at every opening and every close of ours: the connection
  // requests go out on, and the one whose window messages still count.
  std::atomic<uint64_t> LinkGeneration{0};
  std::atomic<int32_t> UpperHandle{-1};
  std::atomic<uint8_t> LoginPending{1};
  std::atomic<uint8_t> UpperConnected{0};
  // Whether the last codec call succeeded; a status only.
  std::atomic<uint8_t> CodecOk{0};

 private:
  void RegisterRoutines();
  void CountProcessed();
  // Marks the waiting request SubId of ConnId as sent on connection Link
  // (0: not sent after all); false when the request is no longer waiting.
  bool MarkSent(ConnId connId, uint16_t subId, uint64_t link);
  // The connections up to Closed are gone: every request sent on them and
  // still waiting is answered with the loss, and its connection's answers
  // leave in order.
  void FailSentOn(uint64_t closed);
  // The requests still waiting for room when the connection closed never
  // left: each is answered as not sent.
  void FailWaiting();

  // The link thread's part of an answer: its checks and the request it
  // belongs to, taken so that no other answer matches it. False: dropped.
  bool TakeAnswer(const char* decoded, int32_t length, TAnswerJob& job);
  // The answer threads' part: the answer's text, put into its request.
  void FinishAnswer(TAnswerJob& job);

  // Under sendLock_: seals and queues one request; Sent or why not.
  TUpperSendResult SealAndQueue(const std::string& plain, uint16_t subId, ConnId connId, uint64_t link);
  // Under sendLock_: the waiting requests that now fit go up, oldest first.
  void SendWaiting();
  // The request is answered with the text, if it still waits.
  void AnswerUnsent(ConnId connId, uint16_t subId, const std::string& text);

  TServiceState& state_;
  TUpperLinkEvents& events_;
  TLinkLibraries& libraries_;
  mutable std::mutex activeLock_;
  std::shared_ptr<const TUpperConfig> active_;
  bool started_ = false;
  // The generation of the last connection the library reported closed.
  std::atomic<uint64_t> closedLink_{0};

  // SendLock: room is looked at, the message sealed and queued under it, so
  // nothing is sealed that the queue will not take and the numbers the
  // upper side sees never skip.
  mutable std::mutex sendLock_;
  struct TWaitingSend {
    ConnId Conn = 0;
    uint16_t SubId = 0;
    uint64_t Link = 0;
    std::string Plain;
  };
  std::deque<TWaitingSend> waiting_;

  // The link thread's answers of the current batch.
  std::vector<TAnswerJob> batch_;
  std::atomic<bool> batchEnds_{false};
  TAnswerThreads answerThreads_;
};

// The answer of a request that found no logged-in connection to go up on.
const std::string& UpperNotReadyText();
// The answer of a request that was on its way when the connection went:
// "上级连接中断，结果未知请先查询". Short enough to reach the client whole in
// the reply's message, where the advice to query first matters most.
const std::string& UpperLinkLostText();

// The waiting request an answer belongs to, among those not answered yet.
// An answer that echoes a SubId belongs to the request of that number alone
// (sent with the same upper function), or to none. One with SubId 0 comes
// from an upper system that does not echo it: the first request sent with
// the answer's upper function, else the first of its client function, else
// the oldest. nullptr when none waits. Under the list's lock.
TProcessData* MatchPending(std::deque<std::unique_ptr<TProcessData>>& items, int32_t upperFunc,
                           const std::string& clientId, uint16_t subId = 0);

}  // namespace kelv
