#pragma once
// Ports for programs under test that take their ports from a configuration
// and so cannot bind port 0 and say which one they got. A port found free and
// let go before the program binds it may be taken meanwhile by a test running
// beside this one; these hold it instead.
//
// Every port handed out here is also marked in a lock file that all test
// programs on the machine share, for the life of the object: two tests never
// get the same port, even while one of them has let its socket go.

#include <cstdint>

namespace kelv::test {

// A TCP port held by a bound socket that never listens, with SO_REUSEADDR:
// no other socket can bind it (nor does the system hand it out), yet a
// listener that sets SO_REUSEADDR itself, as the gateway's do, binds and
// listens on it all the same. Until then a connect to it is refused.
class HeldTcpPort {
 public:
  HeldTcpPort();
  ~HeldTcpPort();
  HeldTcpPort(const HeldTcpPort&) = delete;
  HeldTcpPort& operator=(const HeldTcpPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  int lockFd_ = -1;
  uint16_t port_ = 0;
};

// A UDP port below the range the system hands out by itself, so that no
// socket bound to port 0 and no sender without a port takes it. A UDP socket
// cannot share its port with the program's, so the test holds it with a
// bound socket only until Release, just before the program binds it.
class ReservedUdpPort {
 public:
  ReservedUdpPort();
  // One from Low to High, for a program that picks its port from that range.
  ReservedUdpPort(uint16_t low, uint16_t high);
  ~ReservedUdpPort();
  ReservedUdpPort(const ReservedUdpPort&) = delete;
  ReservedUdpPort& operator=(const ReservedUdpPort&) = delete;
  uint16_t Port() const { return port_; }
  // Lets go of the socket; the port stays marked as this test's.
  void Release();

 private:
  int fd_ = -1;
  int lockFd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kelv::test
