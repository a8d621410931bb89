#pragma once
// The UDP sockets of the broadcast relay that are bound to a port of their
// own: every listener's broadcast sender (local clients register there and
// receive the relayed reports from it) and the subscription socket. They
// bind as the relay's receiver does, so they are that class under the name
// the service gives them.

#include "service/Loop/WMySockets.h"

namespace kelv {

class TWSocket : public TUDPServer {
 public:
  using TUDPServer::TUDPServer;
};

}  // namespace kelv
