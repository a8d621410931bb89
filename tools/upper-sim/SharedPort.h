#pragma once
// One port for both upper links, the way the gateway reaches its upper
// system: a single address and port for the asynchronous and the
// synchronous link alike.
//
// The links are told apart by the first byte a connection sends. This is a
// rule of our own stand-ins' wires, not of any real upper system: the
// asynchronous link opens with its login frame, whose 4-byte big-endian
// length starts with 0x00 for any frame under 16 MiB (ours are far smaller);
// the synchronous link opens with its 24-byte registration, whose 4-byte
// little-endian length starts with 0x18. So 0x00 means asynchronous and
// anything else synchronous. A connection that sends nothing within
// kFirstByteMs is closed.
//
// An asynchronous connection is handed over to the link server as it is; a
// synchronous one is relayed byte for byte to the synchronous side's own
// loopback port, since that side's transport owns its sockets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncSide.h"
#include "SimLog.h"

namespace kelv::uppersim {

class SharedPort {
 public:
  static constexpr int kFirstByteMs = 5000;
  // Connections being told apart or relayed at once; more are closed.
  static constexpr size_t kMaxConnections = 64;

  SharedPort(AsyncSide& async, uint16_t syncPort, SimLog& log, uint16_t port);
  ~SharedPort();
  SharedPort(const SharedPort&) = delete;
  SharedPort& operator=(const SharedPort&) = delete;

  bool Start(std::string* error);
  // Closes the listener and every relayed connection; adopted asynchronous
  // connections belong to the asynchronous side.
  void Stop();
  uint16_t Port() const { return port_; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void AcceptLoop();
  void Serve(int fd);
  void Relay(int client, int upper);
  void Reap(bool all);

  AsyncSide& async_;
  const uint16_t syncPort_;
  SimLog& log_;
  uint16_t port_;
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};  // readable once Stop begins
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace kelv::uppersim
