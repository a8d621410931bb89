#pragma once
// The broadcast relay on today's sockets: the socket events of the receiver,
// the subscription socket and the listeners' broadcast senders read their
// datagram and hand it to the relay; the window's send and registration
// timers call its ticks; the service start configures it. The relay itself
// (Relay.h) owns no socket and no timer, so the loop can change under it.

#include <netinet/in.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "service/Broadcast/LoginRegistry.h"
#include "service/Broadcast/Relay.h"

namespace kelv {

class TMyCustomWSocket;
class TServiceState;
class TUDPServer;
class TWSocket;

// A bound UDP socket of the service as a datagram sender.
class TSocketSender : public IDatagramSender {
 public:
  explicit TSocketSender(TMyCustomWSocket* socket) : socket_(socket) {}
  void SendTo(const std::string& address, uint16_t port, const std::string& bytes) override;

 private:
  TMyCustomWSocket* socket_;
};

// The relay's upper-system addresses and subscription address from the
// state's settings: BroadcastAddress, or the [XVParam] links when it is
// empty, each resolved to dotted IPv4 (names are looked up).
TRelaySettings RelaySettingsOf(const TServiceState& state);

// The receive buffer asked for on the sockets the upper system's reports
// arrive on: room for a burst of genuine reports while a flood of others is
// read and dropped.
inline constexpr int kReportReceiveBuffer = 4 * 1024 * 1024;
// Datagrams read at most per socket wake-up, so one socket cannot keep the
// loop from the others.
inline constexpr int kReadsPerEvent = 64;

class TBroadcastService : public IRelayLog {
 public:
  // Becomes the state's Broadcast for its life.
  explicit TBroadcastService(TServiceState& state);
  ~TBroadcastService() override;
  TBroadcastService(const TBroadcastService&) = delete;
  TBroadcastService& operator=(const TBroadcastService&) = delete;

  // Socket events.
  void SubscribeSocketDataAvailable(TUDPServer* socket, int handle);
  void BroadcastServerData(TUDPServer* socket, int handle);
  void BroadcastSenderDataAvailable(TUDPServer* socket, int handle);
  void SubscribeSocketError(TMyCustomWSocket* socket);
  void BroadcastServerError(TMyCustomWSocket* socket, const std::string& msg);
  void BroadcastSenderError(TMyCustomWSocket* socket);
  // A datagram too long to read whole arrived on the receiver or the
  // subscription socket (registration false), or on a listener's broadcast
  // sender (true).
  void OversizedDatagram(const sockaddr_in& from, size_t size, bool registration);
  // The report socket is open: a receive buffer below the one asked for is
  // told to the operator.
  void ReceiverOpened(const TUDPServer& socket);

  // The service start, before the receiver opens.
  void Configure();
  // "Login" or "KeepConnect" through the subscription socket; throws
  // SysError when the port text is not a number.
  void SendSubscription(TUDPServer& subscribeSocket);
  // The send timer (5 ms) and the registration timer (3 s). The send tick's
  // fan-out goes in slices of kRelaySendsPerSlice sends; the rest is posted
  // behind whatever else waits on the loop, so thousands of records never
  // hold a client's request for longer than a slice.
  void tmrSendTimer();
  void RegTimerTimer(TWSocket* subscribeSocket);
  // A client connection closed.
  void ConnectionClosed();
  // The configuration load freed the listeners' senders.
  void SendersFreed();

  TBroadcastRelay& Relay() { return relay_; }
  TLoginRegistry& Logins() { return logins_; }

  void WriteLog(int32_t kind, const std::string& text) override;

 private:
  TSocketSender& SenderFor(TMyCustomWSocket* socket);
  void Receive(TUDPServer* socket, int handle);
  void SendSlice();
  void PostSlice();

  TServiceState& state_;
  TLoginRegistry logins_;
  TBroadcastRelay relay_;
  std::map<TMyCustomWSocket*, std::unique_ptr<TSocketSender>> senders_;
  bool slicePosted_ = false;
  // Cleared when the object goes: a slice posted before then does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelv
