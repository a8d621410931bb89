#pragma once
// The client listeners and client sockets on the service loop, giving the
// intake the events it expects: client connect and disconnect on the
// listening server, data available and error on each client socket. Thin on
// purpose: every decision is the intake's.
//
// Events and Receive run on the service loop's thread. Send may be called
// from any thread (the upper link's and the worker's threads write their
// answers themselves): under the connection's own lock it writes at once
// while nothing waits to go, and queues behind what waits otherwise; the loop
// writes the queue out as the socket takes it. Queued output is bounded: past
// the high-water mark the connection is not read until it drains to the low
// mark, and past the hard cap it is closed. The output of all connections
// together is bounded too (TOutputBudget, shared by the listeners).

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/Intake/ClientSocket.h"
#include "service/Intake/OutputBudget.h"

namespace kelv {

class TWSocketServer;

// Output bounds of one client connection, in bytes queued and not yet taken
// by the socket.
struct TOutputLimits {
  size_t HighWater = 1 << 20;
  size_t LowWater = 256 << 10;
  size_t HardCap = 16 << 20;
};

class TWSocketClient : public TClientSocket, public std::enable_shared_from_this<TWSocketClient> {
 public:
  TWSocketClient(asio::ip::tcp::socket socket, TWSocketServer* server);
  ~TWSocketClient() override;
  TWSocketClient(const TWSocketClient&) = delete;
  TWSocketClient& operator=(const TWSocketClient&) = delete;

  std::string ListenPort() const override;
  int32_t ServerClientCount() const override;
  bool PeerAddress(std::string& address) const override;
  int64_t Receive(char* data, int64_t max) override;
  bool Send(const std::string& bytes) override;
  void Shutdown() override;
  void Close() override;
  bool OutputBusy() const override { return QueuedBytes() > limits_.LowWater; }
  // Loop thread: the descriptor is only closed there.
  bool SendProgress(TSendProgress& progress) const override;
  bool AskForWindow(int seconds) override;

  TWSocketServer* Server() const { return server_; }
  // Bytes queued for the socket and not yet taken by it.
  size_t QueuedBytes() const;
  bool ReadingPaused() const;

  // Whether output waits that the client has taken none of for StallMs:
  // neither the socket took queued bytes nor the client's kernel acknowledged
  // any since the last look (Held: the bytes the queue holds). Loop thread.
  bool TakesNothing(int64_t nowMs, int64_t stallMs, size_t& held);
  // Loop thread: the total bound needs this connection's memory back.
  void CloseForBudget();

  // (Sender, ErrCode): bytes wait to be received. Raised again while bytes
  // remain and the handler takes some, as a socket's read event is.
  std::function<void(TWSocketClient*, int)> OnDataAvailable;
  // (Sender): the connection failed (not a plain close by the peer).
  std::function<void(TWSocketClient*)> OnError;
  // (Sender): the client is being closed because its queued output passed
  // the hard cap: it takes nothing it is sent. Loop thread, before the close.
  std::function<void(TWSocketClient*)> OnOverflow;

 private:
  friend class TWSocketServer;
  void Begin();
  void WaitRead();
  void ReadReady();
  void WaitWrite();
  void Uncork();
  void WriteReady();
  // Writes what is queued; caller holds lock_. False on a socket error.
  bool FlushLocked();
  // After a write: sent bytes leave the buffer, and a buffer much larger than
  // what still waits is given back. Caller holds lock_.
  void CompactLocked();
  // Brings what this connection charges to the total up to date; true when
  // the total is over its bound. Caller holds lock_.
  bool RechargeLocked();
  void CloseNow(bool graceful);
  void Gone();

  asio::ip::tcp::socket socket_;
  TWSocketServer* server_;
  const TOutputLimits limits_;
  const std::shared_ptr<TOutputBudget> budget_;  // nullptr: no bound in all
  const int fd_;
  std::string peer_;
  bool peerKnown_ = false;

  mutable std::mutex lock_;  // over everything below
  std::string out_;          // queued output; out_[outPos_..] still to go
  size_t outPos_ = 0;
  size_t charged_ = 0;       // what out_ holds, as last charged to budget_
  int64_t lastTakenMs_ = 0;  // the socket last took queued bytes (or the queue began)
  uint64_t ackedSeen_ = 0;   // the client's kernel's acknowledged bytes at TakesNothing's last look
  bool writeArmed_ = false;  // a write wait is posted or pending on the loop
  bool closed_ = false;      // no more bytes may go out
  bool closing_ = false;     // Shutdown: close once the queue is out
  bool overflow_ = false;
  bool paused_ = false;
  bool corked_ = false;      // a read is being handled: its replies wait for its end
  // Loop thread only.
  bool eof_ = false;
  bool failed_ = false;
  bool wouldBlock_ = false;  // the last Receive found nothing waiting
  bool received_ = false;    // the data handler called Receive
  bool reading_ = false;
  bool goneReported_ = false;
};

class TWSocketServer {
 public:
  explicit TWSocketServer(asio::io_context& context);
  // Closes every client still open first, with its disconnect event.
  ~TWSocketServer();
  TWSocketServer(const TWSocketServer&) = delete;
  TWSocketServer& operator=(const TWSocketServer&) = delete;

  // Listens on every IPv4 address at Port (0: a free port). False on failure.
  bool Listen(uint16_t port);
  void Close();
  // Closes every client, the newest first.
  void CloseClients();
  bool IsListening() const;
  // The port listened on, as decimal text; empty while closed.
  std::string ListenPortText() const;
  // Open connections of this server.
  int32_t ClientCount() const { return static_cast<int32_t>(clients_.size()); }
  std::string ErrorString() const { return error_; }

  TOutputLimits Limits;
  // The bound on all connections' output, shared with the other listeners;
  // nullptr: none. Read by each client as it is accepted.
  std::shared_ptr<TOutputBudget> Budget;

  // (Sender, Client, Error): a client was accepted. The handler may close it.
  std::function<void(TWSocketServer*, TWSocketClient*, int)> OnClientConnect;
  // (Sender, Client, Error): a client closed or was closed; the client object
  // goes once the handler returns to the loop.
  std::function<void(TWSocketServer*, TWSocketClient*, int)> OnClientDisconnect;
  // (Sender, Error text): accepting failed for a reason other than a
  // shortage; the server tries again a little later.
  std::function<void(TWSocketServer*, const std::string&)> OnAcceptError;
  // (Sender, Error text): accepting found no descriptor or memory (EMFILE,
  // ENFILE, ENOBUFS, ENOMEM), or a new connection would take one of the
  // descriptors the program keeps for itself (the limit's last quarter, at
  // most 64). The server pauses accepting and tries again,
  // waiting longer while the shortage lasts; the connections it holds go on.
  // The handler runs with one descriptor set free, so it can write its line.
  std::function<void(TWSocketServer*, const std::string&)> OnAcceptPaused;

 private:
  friend class TWSocketClient;
  void Accept();
  void PauseAccepting(const std::string& why);
  void RetryAccept(std::chrono::milliseconds after);
  void Disconnected(TWSocketClient* client);

  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  uint16_t port_ = 0;
  std::string error_;
  std::vector<std::shared_ptr<TWSocketClient>> clients_;
  // A descriptor held back for the moment the process has none left, so the
  // pause can still be logged; -1 while given up.
  int reserve_ = -1;
  // The pause after a shortage, doubled while it lasts.
  std::chrono::milliseconds shortagePause_{0};
  // Set while the server exists: handlers of the acceptor that run late see
  // it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelv
