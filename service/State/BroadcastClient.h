#pragma once
// One local client's broadcast registration, and the socket it came through.
// Plain data: the relay's registration table is a list of these records.

#include <cstdint>
#include <string>

namespace kelv {

// A socket that sends one datagram to an IPv4 address and port: a listener's
// broadcast sender, or the subscription socket. Sends are fire-and-forget:
// a failure is the socket's to report, never the relay's to wait on.
class IDatagramSender {
 public:
  virtual ~IDatagramSender() = default;
  virtual void SendTo(const std::string& address, uint16_t port, const std::string& bytes) = 0;
};

// Free while it has no Sender; zero-filled before each use.
struct TBroadcastClient {
  int32_t Kind = 0;  // 0, 1 or 2 for a registration whose first byte was 1, 2 or 3
  char ClientAddress[16] = {};
  char ClientPort[6] = {};
  int32_t ClientId = 0;
  IDatagramSender* Sender = nullptr;
};

}  // namespace kelv
