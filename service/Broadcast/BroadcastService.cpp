/*
 * Ties the broadcast relay to the service's UDP sockets, timers and event loop. Datagrams on the
 * receiver and subscription sockets go to the relay as reports, those on a broadcast sender as
 * registrations, together with the TSocketSender of the socket they came in on. A send tick runs
 * the first slice of a fan-out, and further slices are posted to the loop while the relay is still
 * sending. Client records in the state hold bare pointers to senders owned here, so the records
 * are cleared before the senders go.
 */
#include "service/Broadcast/BroadcastService.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/post.hpp>

#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "service/Config/uRCXVParam.h"
#include "service/State/ServiceState.h"
#include "service/Broadcast/BroadcastSockets.h"
#include "service/Loop/WMySockets.h"

namespace kelv {

namespace {

std::string DottedOf(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

// A host text as dotted IPv4: a dotted address as it is (normalised), a name
// looked up; "" when it names nothing.
std::string ResolveIPv4(const std::string& host) {
  if (host.empty()) return {};
  sockaddr_in a{};
  // inet_aton also takes addresses written with fewer than four parts; going through DottedOf
  // gives them the same spelling as the source of a received datagram.
  if (::inet_aton(host.c_str(), &a.sin_addr) != 0) return DottedOf(a);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return {};
  // The text is taken before the list is freed, since ai_addr points into it. Only the first
  // result is used, and the cast holds because the hints ask for AF_INET alone.
  const std::string dotted = DottedOf(*reinterpret_cast<const sockaddr_in*>(list->ai_addr));
  ::freeaddrinfo(list);
  return dotted;
}

}  // namespace

void TSocketSender::SendTo(const std::string& address, uint16_t port, const std::string& bytes) {
  if (socket_ == nullptr || socket_->Handle() == TMyCustomWSocket::kInvalidSocket) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // A host name is dropped here without a lookup, so a send never waits for DNS; names must be
  // resolved beforehand, as RelaySettingsOf does.
  if (::inet_aton(address.c_str(), &to.sin_addr) == 0) return;
  // Fire and forget, as the relay wants: a full buffer loses this datagram only.
  (void)::sendto(socket_->Handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A configured address shuts out the upper links even when it resolves to nothing, and the list
// then stays empty. Without one, Address is tried before BAddress, and the first that resolves
// becomes the subscription address: if only BAddress resolves, the subscription goes there.
TRelaySettings RelaySettingsOf(const TServiceState& state) {
  TRelaySettings r;
  const TConfigSettings& s = state.Settings;
  r.UdpMode = s.BroadcastUdpMode;
  r.BackEnd25Mode = state.BackEnd25Mode;
  r.BroadcastPort = TrimText(FixedText(s.BroadcastPort));
  std::vector<std::string> hosts;
  const std::string configured = TrimText(FixedText(s.BroadcastAddress));
  if (!configured.empty()) {
    hosts.push_back(configured);
  } else if (state.UpperParam) {
    for (const std::string* h : {&state.UpperParam->Address, &state.UpperParam->BAddress})
      if (!TrimText(*h).empty()) hosts.push_back(TrimText(*h));
  }
  for (const std::string& h : hosts) {
    const std::string dotted = ResolveIPv4(h);
    if (!dotted.empty()) r.UpperAddresses.push_back(dotted);
  }
  if (!r.UpperAddresses.empty()) r.SubscribeAddress = r.UpperAddresses.front();
  return r;
}

// The relay is given logins_ and so needs it built first; the order of the members in the class
// decides that, not the order of this list.
TBroadcastService::TBroadcastService(TServiceState& state)
    : state_(state),
      logins_(state),
      relay_(TBroadcastTables{state.BroadcastLock, state.BroadcastQueue, state.BroadcastClients, state.Subscribed},
             logins_, *this) {
  state_.Broadcast = this;
}

TBroadcastService::~TBroadcastService() {
  *alive_ = false;
  if (state_.Broadcast == this) state_.Broadcast = nullptr;
  // A null sender clears every record. The records live on in the state, while senders_ is
  // destroyed right after this body.
  ForgetSender(state_.BroadcastClients, nullptr);
}

void TBroadcastService::WriteLog(int32_t kind, const std::string& text) { state_.WriteLog(kind, text); }

// One sender per socket, made on first use. The map holds it by unique_ptr, so the reference stays
// good while other sockets are added, until SendersFreed empties the map.
TSocketSender& TBroadcastService::SenderFor(TMyCustomWSocket* socket) {
  auto& slot = senders_[socket];
  if (!slot) slot = std::make_unique<TSocketSender>(socket);
  return *slot;
}

void TBroadcastService::Receive(TUDPServer* socket, int handle) {
  if (socket == nullptr) return;
  // Several datagrams a wake-up: under a flood the socket's buffer drains
  // faster than it fills, so the upper system's reports find room in it.
  for (int i = 0; i < kReadsPerEvent; ++i) {
    sockaddr_in from{};
    std::string text;
    if (!socket->ReceiveFrom(handle, from, text)) {
      // A dropped datagram uses up one of the reads but does not end the batch, as others may wait
      // behind it; any other failed read does.
      if (socket->LastReadDropped()) continue;
      return;
    }
    if (!text.empty()) relay_.OnReceiverDatagram(text, DottedOf(from));
  }
}

void TBroadcastService::SubscribeSocketDataAvailable(TUDPServer* socket, int handle) { Receive(socket, handle); }

void TBroadcastService::BroadcastServerData(TUDPServer* socket, int handle) { Receive(socket, handle); }

void TBroadcastService::BroadcastSenderDataAvailable(TUDPServer* socket, int handle) {
  if (socket == nullptr) return;
  // Held for the whole batch. The send slices take the same lock, so a registration cannot change
  // the client records in the middle of a slice.
  std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
  for (int i = 0; i < kReadsPerEvent; ++i) {
    sockaddr_in from{};
    std::string text;
    if (!socket->ReceiveFrom(handle, from, text)) {
      if (socket->LastReadDropped()) continue;
      return;
    }
    if (!text.empty())
      relay_.OnRegistrationDatagram(SenderFor(socket), text, DottedOf(from), ntohs(from.sin_port));
  }
}

void TBroadcastService::SubscribeSocketError(TMyCustomWSocket* socket) {
  // A null socket, or one that is not a TUDPServer, gives null here, and the line is then written
  // with an empty port.
  const auto* udp = dynamic_cast<TUDPServer*>(socket);
  WriteLog(1, SubscribeSocketErrorText(udp != nullptr ? udp->Port : std::string()));
}

void TBroadcastService::BroadcastServerError(TMyCustomWSocket* socket, const std::string& msg) {
  const auto* udp = dynamic_cast<TUDPServer*>(socket);
  WriteLog(1, BroadcastServerErrorText(msg, udp != nullptr ? udp->Port : std::string()));
}

void TBroadcastService::BroadcastSenderError(TMyCustomWSocket* socket) {
  const auto* udp = dynamic_cast<TUDPServer*>(socket);
  WriteLog(1, BroadcastSenderErrorText(udp != nullptr ? udp->Port : std::string()));
}

void TBroadcastService::OversizedDatagram(const sockaddr_in& from, size_t size, bool registration) {
  relay_.OnOversizedDatagram(DottedOf(from), size, registration);
}

void TBroadcastService::ReceiverOpened(const TUDPServer& socket) {
  if (socket.ReceiveBuffer <= 0 || socket.GrantedReceiveBuffer() >= socket.ReceiveBuffer) return;
  WriteLog(2, Gbk("接收广播的缓冲区只有") + std::to_string(socket.GrantedReceiveBuffer()) + Gbk("字节（要求") +
                  std::to_string(socket.ReceiveBuffer) + Gbk("字节），回报过多时可能丢失，端口：") + socket.Port);
}

void TBroadcastService::Configure() {
  const TRelaySettings settings = RelaySettingsOf(state_);
  // Nothing can be told from the upper system then: every report is dropped.
  if (settings.UpperAddresses.empty()) WriteLog(2, Gbk("上级系统的广播地址无效，成交回报将不被接收"));
  relay_.Configure(settings);
}

void TBroadcastService::SendSubscription(TUDPServer& subscribeSocket) {
  // The subscription socket is remade at every stop: no sender is kept for it.
  TSocketSender sender(&subscribeSocket);
  relay_.SendSubscription(sender);
}

// Returns at once while a slice waits on the loop, or the tick would send a second share beside
// it. Otherwise it runs one tick, and PostSlice queues the remainder if there is one.
void TBroadcastService::tmrSendTimer() {
  // A fan-out still going on is carried by its own posted slices.
  if (slicePosted_) return;
  {
    std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
    relay_.SendTick(kRelaySendsPerSlice);
  }
  PostSlice();
}

void TBroadcastService::SendSlice() {
  // Must come before PostSlice, which does nothing while the flag is set. Left set, it would stop
  // the chain of slices and the timer's ticks as well.
  slicePosted_ = false;
  {
    std::lock_guard<std::recursive_mutex> lock(state_.ServiceLock);
    relay_.SendMore(kRelaySendsPerSlice);
  }
  PostSlice();
}

void TBroadcastService::PostSlice() {
  if (slicePosted_ || !relay_.Sending()) return;
  slicePosted_ = true;
  // The handler may still be queued when the service is destroyed. It holds the flag weakly, so
  // lock() then gives null and the dead object is not touched.
  asio::post(state_.Loop.Context(), [this, alive = std::weak_ptr<bool>(alive_)] {
    const auto live = alive.lock();
    if (live && *live) SendSlice();
  });
}

void TBroadcastService::RegTimerTimer(TWSocket* subscribeSocket) {
  if (subscribeSocket != nullptr) SendSubscription(*subscribeSocket);
}

void TBroadcastService::ConnectionClosed() { relay_.ConnectionClosed(); }

void TBroadcastService::SendersFreed() {
  // Records first, map second, because the records point at the senders that clear() destroys. The
  // records stay in the list without a sender and get nothing until a registration fills them
  // again.
  ForgetSender(state_.BroadcastClients, nullptr);
  senders_.clear();
}

}  // namespace kelv
