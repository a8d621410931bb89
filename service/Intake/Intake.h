#pragma once
// Client connections and request intake: the connection slots from accept to
// close, the framing of each connection's bytes into requests, the header
// checks and their error replies, the counters, the deciphering and inflating
// of bodies, the history-query window and the three roads of a request: a
// local answer, the worker's login queue, or the connection's pending list on
// its way to the upper system.
//
// Runs on the service loop's thread under ServiceLock. It touches sockets only through
// TClientSocket, so the whole of it runs in tests over byte buffers.

#include <cstdint>
#include <functional>
#include <string>

#include "messaging/ServerDef.h"
#include "service/Loop/BoundedLog.h"
#include "service/State/ClientHead.h"
#include "service/State/Records.h"

namespace kelv {

class TPack;
class TServiceState;
class TClientSocket;

// The settings the intake reads; the configuration load and the service
// start fill them in.
struct TIntakeSettings {
  int32_t MaxClientCount = 500;
  bool BackEnd25Mode = false;
  THistoryLimit HistoryLimit;
  // The template lines of the configuration joined by CR LF.
  std::string CodeTemplates;
  // The check value of upper requests, made at service start.
  std::string DateToken;
  // A partial message kept longer than this (ms) closes its connection, and
  // so does a connection that has neither completed a message nor sent a
  // keep-alive this long after its accept: a client that never finishes, or
  // never starts, must not hold a slot for ever.
  int64_t PartialMessageMaxMs = 60000;
};

// The calls the intake makes into units of their own: downloads, the worker,
// the request builders and the upper link. Until those units are in place the
// download and worker steps do nothing: 9002 is refused as outside the
// download hours and 9003 starts no job. The road to the upper system is
// whole once the window has set UpperSend and AnswerSend.
class TIntakeSteps {
 public:
  virtual ~TIntakeSteps() = default;
  virtual bool DownloadAllowedNow() { return false; }
  virtual std::string ListDownloadFiles() { return {}; }
  virtual void AddDownloadJob(TClientSocket* /*client*/, const TClientHead& /*head*/,
                              const std::string& /*body*/) {}
  // Wakes every suspended worker once a login request is queued.
  virtual void ResumeWorkers() {
    if (WakeWorkers) WakeWorkers();
  }
  // Builds the request's upper packet with the request builders. False when
  // nothing can be sent; NotSentReason then says why, for the client.
  virtual bool PrepareRequest(TProcessData& request, TPack& pack, int32_t& upperFunc,
                              const std::string& checkField);
  // Hands the packet to the upper link; when it cannot leave, NotSentReason
  // says why.
  virtual void SendToUpper(int32_t subId, int32_t upperFunc, TPack& pack, ConnId connId);
  // Sends the finished answers of a connection, in request order.
  virtual void SendAnswers(ConnId connId);

  // Why the last PrepareRequest or SendToUpper left its request unsent
  // (GBK, for the error reply); empty when it went or nobody said.
  std::string NotSentReason;

  // The upper link's send: what became of the request.
  std::function<TUpperSendResult(uint16_t subId, int32_t upperFunc, const TPack& pack, ConnId connId)> UpperSend;
  // The answer sender, called on the service loop.
  std::function<void(ConnId connId)> AnswerSend;
  // The worker's wake-up, set while the service runs a worker.
  std::function<void()> WakeWorkers;
  // Set while the service runs without a worker (its remaking failed):
  // login-type requests are refused at once instead of waiting for nobody.
  bool NoWorker = false;
};

// Limits of the intake.
inline constexpr int32_t kHeadSize = 80;
inline constexpr size_t kLoginQueueLimit = 600;
inline constexpr size_t kPendingLimit = 10;
// The protocol's keep-alive: four bytes between requests, never answered.
inline constexpr char kKeepAlive[] = "Test";
// The share of one client address, on all listeners together: an eighth of
// the table, which the address may always fill while a slot is free. Past it
// the address (a broker's proxy, a large office behind NAT) still takes free
// slots, but never the last kSlotReserve of them.
inline constexpr int32_t kSlotsPerAddress = kMaxConnSlots / 8;
// The free slots an address past its share does not take. As large as the
// share itself: however many one address holds, the other addresses still
// find at least a share's worth of slots free, so no one address, honest or
// not, can lock the others out.
inline constexpr int32_t kSlotReserve = kSlotsPerAddress;

// What becomes of a new connection from an address that holds Held slots
// while FreeSlots stand free.
enum class TSlotVerdict { Take, ShareTaken, TableFull };
TSlotVerdict SlotVerdict(int32_t held, int32_t freeSlots, int32_t share = kSlotsPerAddress,
                         int32_t reserve = kSlotReserve);

class TIntake {
 public:
  explicit TIntake(TServiceState& state);

  // Steps of other units; nullptr puts the empty steps back. Not owned.
  void SetSteps(TIntakeSteps* steps) { steps_ = steps ? steps : &emptySteps_; }
  TIntakeSteps& Steps() { return *steps_; }

  TIntakeSettings Settings;
  // Slots stop here; ConnId has room for 4096. Tests set a smaller cap.
  int32_t MaxSlots = kMaxConnSlots;
  // The share of one client address and the free slots kept from an address
  // past it (see kSlotsPerAddress and kSlotReserve).
  int32_t MaxSlotsPerAddress = kSlotsPerAddress;
  int32_t SlotReserve = kSlotReserve;

  // Events of the listeners and client sockets.
  // Accept: the slot index, or -1 when the client was closed at once (no
  // listener of its port, its address past its share while only the reserve
  // stands free, or no free slot within MaxSlots).
  int32_t ClientConnect(TClientSocket* client);
  void ClientDisconnect(TClientSocket* client);
  void ClientError(TClientSocket* client);
  void ClientDataAvailable(TClientSocket* client, int errCode);
  // The client's queued output passed its cap: it is about to be closed.
  void ClientOverflow(TClientSocket* client);

  // The service loop, once a second: closes the connections whose partial
  // message is older than Settings.PartialMessageMaxMs by the program's
  // clock, and those accepted longer ago than that that have neither
  // completed a message nor sent a keep-alive. Returns how many it closed.
  int32_t CloseStalePartials();

  // The slot whose connection is Client (and whose port is Client's
  // listening port); -1 when none.
  int32_t FindSlot(TClientSocket* client) const;

  // One read of a connection's bytes (at most kMaxClientBody), as the data
  // event hands it on once it found the slot.
  void HandleRead(int32_t slot, const char* data, int64_t size);

 private:
  enum class Step { Next, Wait, End };

  void CloseSlot(TClientConn& conn, int32_t index, bool shutdown);
  // After a read: what is left of a partial message moves to the slot's own
  // buffer; with nothing left the slot holds none.
  void KeepRest(TClientConn& conn, bool progressed);
  Step NextMessage(int32_t index, TClientConn& conn, std::string& funcId);
  void IntakeError(TClientConn& conn, TClientHead head, int32_t removeLen, const std::string& text);
  // A whole request refused for the moment (the service is busy): it gets
  // its own refusal and the requests behind it are still served.
  Step Refuse(TClientConn& conn, const TClientHead& head, int32_t msgLen, const std::string& text);
  Step LocalAnswer(TClientConn& conn, TClientHead head, int32_t msgLen, const std::string& funcId,
                   const std::string& body);
  Step UpperRoad(int32_t index, TClientConn& conn, const TClientHead& head, int32_t msgLen,
                 const std::string& funcId, std::string body);
  bool HistoryRefused(const std::string& funcId, const std::string& body) const;
  Step QueueLogin(int32_t index, TClientConn& conn, const TClientHead& head, int32_t msgLen,
                  const std::string& body);
  Step QueuePending(int32_t index, TClientConn& conn, const TClientHead& head, int32_t msgLen,
                    const std::string& body);
  std::string StationOf(const TClientConn& conn) const;
  bool IsLocalAnswer(const std::string& funcId) const;

  TServiceState& state_;
  TIntakeSteps emptySteps_;
  TIntakeSteps* steps_ = &emptySteps_;
  // The share rule for a new connection from Peer, on the slots in use now.
  TSlotVerdict VerdictFor(const std::string& peer) const;
  // A keep-alive came: the client is there, though it asked nothing.
  static void NoteKeepAlive(TClientConn& conn);
  void RefusedLine(const std::string& port, const std::string& peer, int64_t n);
  void ShareRefusedLine(const std::string& port, const std::string& peer, int64_t n);
  // Refusals for a full slot table and for an address past its share, and
  // closes of stale partial messages and of connections that sent none.
  TBoundedLog refusedLog_;
  TBoundedLog shareLog_;
  TBoundedLog staleLog_;
};

// Drops the first N bytes of the connection's buffer (never below empty).
void RemoveFromBuffer(TClientConn& conn, int32_t n);

// The reply to a request refused before anyone served it: the request's
// header with status '1', length and count "    0" and Text in a cleared
// message; no body.
std::string RefusalReply(TClientHead request, const std::string& text);

}  // namespace kelv
