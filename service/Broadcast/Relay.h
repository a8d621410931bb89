#pragma once
// The broadcast relay without sockets or timers: the owner of the loop hands
// it each datagram it reads and calls its ticks; it sends through the
// IDatagramSender each registration came in on. Its tables (the queue and
// the registration records) belong to the service state and are given by
// reference.
//
// Threads: every call is made on the loop that owns the sockets. The queue
// is guarded by its own lock (BroadcastLock); the registration records are
// the loop's alone. Sends are made with no lock held.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "service/State/BroadcastClient.h"
#include "service/Broadcast/Datagram.h"
#include "service/Broadcast/DatagramDrops.h"
#include "service/Broadcast/Registrations.h"

namespace kelv {

// "Is this account logged in (a 5100 answered with success) on a client
// connection that is still open, from this IPv4 address?"
class ILoginQuery {
 public:
  virtual ~ILoginQuery() = default;
  virtual bool IsLoggedIn(int32_t account, const std::string& address) = 0;
};

// The service's log: kind 0 information, 1 error, other warning (GBK text).
class IRelayLog {
 public:
  virtual ~IRelayLog() = default;
  virtual void WriteLog(int32_t kind, const std::string& text) = 0;
};

// The service state's broadcast fields.
struct TBroadcastTables {
  std::mutex& BroadcastLock;
  std::deque<std::string>& BroadcastQueue;    // under BroadcastLock
  std::deque<TBroadcastClient>& BroadcastClients;
  uint8_t& Subscribed;
};

// What a service start gives the relay.
struct TRelaySettings {
  bool UdpMode = true;
  bool BackEnd25Mode = false;
  // The upper system's addresses (dotted IPv4): only datagrams from one of
  // them are taken, in either mode.
  std::vector<std::string> UpperAddresses;
  // Subscription mode: where the subscription datagrams go.
  std::string SubscribeAddress;
  std::string BroadcastPort;  // the configured port text, trimmed
};

// Reports kept in the queue at most; the oldest goes first.
inline constexpr size_t kMaxBroadcastQueue = 20000;
// Messages relayed per send tick.
inline constexpr int kRelayPerTick = 100;
// What one slice of the fan-out may cost on the loop, in sends (a record
// looked at and passed over costs 1/kRelayScansPerSend): a few hundred
// microseconds, so a client's request waits at most that behind the relay,
// and few enough slices that passing between them costs the relay little.
inline constexpr int kRelaySendsPerSlice = 64;
inline constexpr int kRelayScansPerSend = 32;
// Repeated refusals and drops are logged once, then at most once in this
// span with the number since, so a flood cannot flood the log.
inline constexpr int64_t kDropLogSpanMs = 10000;

class TBroadcastRelay {
 public:
  TBroadcastRelay(TBroadcastTables tables, ILoginQuery& logins, IRelayLog& log,
                  const Clock& clock = CurrentClock());

  void Configure(const TRelaySettings& settings) { settings_ = settings; }
  const TRelaySettings& Settings() const { return settings_; }

  // One datagram read by the receiver (BroadcastServer in UDP mode,
  // SubscribeSocket in subscription mode) from sourceAddress.
  void OnReceiverDatagram(std::string_view bytes, const std::string& sourceAddress);
  // A datagram too long to be read whole, on the receiver or (registration
  // true) on a listener's broadcast sender: dropped and counted. The source
  // is looked at first, so a forged one counts as forged.
  void OnOversizedDatagram(const std::string& sourceAddress, size_t size, bool registration);

  // One datagram read by a listener's broadcast sender from address:port.
  TRegistrationOutcome OnRegistrationDatagram(IDatagramSender& sender, std::string_view bytes,
                                              const std::string& address, uint16_t port);

  // The send tick: takes up to kRelayPerTick queued messages, unless those of
  // an earlier tick are still being sent, relays them, and writes the drop
  // lines that are due. Gives the number of messages taken. With maxSends at
  // 0 or above it stops after that many sends (see kRelaySendsPerSlice) and
  // SendMore goes on where it stopped.
  int SendTick(int maxSends = -1);
  // Goes on with the messages a tick took; true while some are left.
  bool SendMore(int maxSends);
  // Messages taken and not yet sent to every record.
  bool Sending() const { return next_ < batch_.size(); }

  // "Login" while Subscribed is 0, "KeepConnect" after, to SubscribeAddress
  // at BroadcastPort. Throws SysError when the port text is not a number.
  void SendSubscription(IDatagramSender& subscribeSocket);

  // A client connection closed: registrations whose account is no longer
  // logged in from their address on an open connection are freed.
  void ConnectionClosed();

  // The listeners' senders are freed: no record may keep one.
  void ForgetSenders(const IDatagramSender* sender = nullptr) { ForgetSender(tables_.BroadcastClients, sender); }

  // Counters since creation (for tests and the operator).
  struct TCounts {
    int64_t ForeignDropped = 0;   // datagrams not from the upper system
    int64_t OversizedDropped = 0; // datagrams too long to be read whole
    int64_t EmptiedDropped = 0;   // reports the status re-coding emptied
    int64_t QueueDropped = 0;     // oldest reports dropped at the queue's cap
    int64_t Refused = 0;          // registrations refused
    int64_t Relayed = 0;          // datagrams sent to clients
  };
  const TCounts& Counts() const { return counts_; }

 private:
  // A line that is written at the first event, then at most once a span with
  // the number of events since.
  struct TThrottledLine {
    int64_t LastMs = 0;
    bool Written = false;
    int64_t Pending = 0;
    std::string Last;  // the text of the latest event
  };
  void Note(TThrottledLine& line, int32_t kind, const std::string& text);
  void Flush(TThrottledLine& line, int32_t kind, bool force);

  bool FromUpper(const std::string& address) const;
  void Enqueue(std::vector<std::string>& messages);

  TBroadcastTables tables_;
  ILoginQuery& logins_;
  IRelayLog& log_;
  const Clock& clock_;
  TRelaySettings settings_;
  TCounts counts_;
  TThrottledLine emptied_, queueFull_, refused_;
  TDatagramDrops drops_;
  // Refused registrations of an account: one line a minute at most.
  TRegistrationRefusals refusals_;
  // The tick's messages; next_ is the one being sent, cursor_ the record
  // below the last one it went to, target_ its recipients.
  std::vector<std::string> batch_;
  size_t next_ = 0;
  size_t cursor_ = 0;
  bool started_ = false;
  TRelayTarget target_;
};

// The error lines of the relay's sockets, as the log shows them.
std::string SubscribeSocketErrorText(const std::string& port);
std::string BroadcastServerErrorText(const std::string& msg, const std::string& port);
std::string BroadcastSenderErrorText(const std::string& port);
std::string ReceiveErrorText(const std::string& what);

}  // namespace kelv
