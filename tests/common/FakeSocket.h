#pragma once
// A client connection without a socket, for the tests of the units over the
// intake: it hands out what the test put in its inbox and keeps what is sent.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "service/Intake/ClientSocket.h"

namespace kelv::test {

class FakeSocket : public TClientSocket {
 public:
  explicit FakeSocket(std::string port = "7000", std::string peer = "10.1.2.3")
      : port(std::move(port)), peer(std::move(peer)) {}
  std::string ListenPort() const override { return port; }
  int32_t ServerClientCount() const override { return serverClients; }
  // False when the test left the peer empty.
  bool PeerAddress(std::string& a) const override {
    if (peer.empty()) return false;
    a = peer;
    return true;
  }
  int64_t Receive(char* data, int64_t max) override {
    const int64_t n = std::min<int64_t>(max, static_cast<int64_t>(inbox.size()));
    std::memcpy(data, inbox.data(), static_cast<size_t>(n));
    inbox.erase(0, static_cast<size_t>(n));
    return n;
  }
  bool Send(const std::string& bytes) override {
    sent.push_back(bytes);
    return sendOk;
  }
  void Shutdown() override { ++shutdowns; }
  void Close() override { ++closes; }

  std::string port;
  std::string peer;
  int32_t serverClients = 1;
  std::string inbox;
  std::vector<std::string> sent;
  bool sendOk = true;
  int shutdowns = 0;
  int closes = 0;
};

}  // namespace kelv::test
