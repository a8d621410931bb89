#include "service/Intake/ClientListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <asio/post.hpp>

#include "platform/Clock.h"
#include "platform/ProcessLimits.h"
#include "service/Intake/TcpSendProgress.h"

namespace kelv {

namespace {

// A read event hands the intake at most this many reads before the loop
// serves other connections; the rest is read on a later turn.
constexpr int kReadsPerTurn = 8;

// A queue buffer at least this large, four times what still waits in it, is
// given back for one of the right size: one burst must not pin its peak.
constexpr size_t kShrinkFloor = 64 << 10;

constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::chrono::milliseconds kShortagePauseMax{2000};

// The process or the system is out of descriptors or memory: the listener is
// sound, the shortage passes as connections close.
bool IsShortage(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The text of a descriptor shortage, as the accept call would give it.
std::string NoDescriptorText() { return asio::error_code(EMFILE, asio::system_category()).message(); }

// Whether a new connection would still leave the program its kept
// descriptors: the lowest free one, which the next accept would get, lies
// below them.
bool RoomForAConnection(int anyOpen) {
  const int probe = ::fcntl(anyOpen, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool room = !InDescriptorHeadroom(probe);
  ::close(probe);
  return room;
}

}  // namespace

TWSocketClient::TWSocketClient(asio::ip::tcp::socket socket, TWSocketServer* server)
    : socket_(std::move(socket)),
      server_(server),
      limits_(server->Limits),
      budget_(server->Budget),
      fd_(socket_.native_handle()) {
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  // The address is read once: every request of the connection carries it.
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec && remote.address().is_v4()) {
    peer_ = remote.address().to_v4().to_string();
    peerKnown_ = true;
  }
}

TWSocketClient::~TWSocketClient() {
  // Normally charged nothing by now; a client whose loop went first still is.
  if (budget_) {
    budget_->Charge(charged_, 0);
    budget_->Leave(this);
  }
}

std::string TWSocketClient::ListenPort() const { return server_ ? server_->ListenPortText() : std::string(); }

int32_t TWSocketClient::ServerClientCount() const { return server_ ? server_->ClientCount() : 0; }

bool TWSocketClient::PeerAddress(std::string& address) const {
  if (!peerKnown_) return false;
  address = peer_;
  return true;
}

size_t TWSocketClient::QueuedBytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return out_.size() - outPos_;
}

bool TWSocketClient::SendProgress(TSendProgress& progress) const {
  return socket_.is_open() && ReadSendProgress(fd_, progress);
}

bool TWSocketClient::AskForWindow(int seconds) {
  return socket_.is_open() && AskPeerWindow(fd_, seconds);
}

bool TWSocketClient::ReadingPaused() const {
  std::lock_guard<std::mutex> g(lock_);
  return paused_;
}

bool TWSocketClient::TakesNothing(int64_t nowMs, int64_t stallMs, size_t& held) {
  std::lock_guard<std::mutex> g(lock_);
  held = charged_;
  if (closed_ && !closing_) return false;  // already on its way out
  if (out_.size() == outPos_) return false;
  // The kernel's send buffer, grown to megabytes, can keep the queue still
  // for seconds while a slow reader empties it: bytes the client's kernel
  // acknowledged since the last look are a take too. A client that reads
  // nothing stops acknowledging once its receive buffer is full.
  TSendProgress progress;
  if (SendProgress(progress) && progress.Acked != ackedSeen_) {
    ackedSeen_ = progress.Acked;
    lastTakenMs_ = std::max(lastTakenMs_, nowMs);
  }
  return nowMs - lastTakenMs_ >= stallMs;
}

void TWSocketClient::CloseForBudget() { CloseNow(false); }

bool TWSocketClient::RechargeLocked() {
  if (!budget_) return false;
  static const size_t kInline = std::string().capacity();
  const size_t held = out_.capacity() > kInline ? out_.capacity() : 0;
  const size_t before = charged_;
  if (held == before) return false;
  budget_->Charge(before, held);
  charged_ = held;
  return held > before && budget_->Over();
}

int64_t TWSocketClient::Receive(char* data, int64_t max) {
  received_ = true;
  if (max <= 0 || eof_ || failed_) return 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return 0;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, data, static_cast<size_t>(max), MSG_DONTWAIT);
    if (n > 0) return n;
    if (n == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      wouldBlock_ = true;
    else
      failed_ = true;
    return 0;
  }
}

bool TWSocketClient::Send(const std::string& bytes) {
  if (bytes.empty()) return true;
  bool arm = false, overflow = false, overAll = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_ || closing_) return false;
    const size_t queued = out_.size() - outPos_;
    if (queued + bytes.size() > limits_.HardCap) {
      overflow_ = true;
      closed_ = true;
      overflow = true;
    } else if (corked_) {
      // The replies to one read leave together when it has been handled.
      out_.append(bytes);
    } else if (queued == 0) {
      // Nothing waits: straight to the socket, and only the rest is queued.
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The read side sees the failure and closes the connection.
        return false;
      }
      if (done < bytes.size()) {
        out_.assign(bytes, done, std::string::npos);
        outPos_ = 0;
      }
    } else {
      out_.append(bytes);
    }
    // The wait for the peer to take the queue starts with the queue.
    if (queued == 0 && out_.size() > outPos_) lastTakenMs_ = CurrentClock().MonotonicMs();
    overAll = RechargeLocked();
    if (!overflow && !corked_ && out_.size() > outPos_ && !writeArmed_) {
      writeArmed_ = true;
      arm = true;
    }
  }
  if (overAll) budget_->RequestShed();
  auto self = shared_from_this();
  if (overflow) {
    asio::post(socket_.get_executor(), [self] {
      if (self->OnOverflow) self->OnOverflow(self.get());
      self->CloseNow(false);
    });
    return false;
  }
  if (arm) asio::post(socket_.get_executor(), [self] { self->WriteReady(); });
  return true;
}

void TWSocketClient::Begin() { ReadReady(); }

void TWSocketClient::WaitRead() {
  if (reading_) return;
  reading_ = true;
  auto self = shared_from_this();
  socket_.async_wait(asio::socket_base::wait_read, [self](const asio::error_code& ec) {
    self->reading_ = false;
    if (ec) return;
    self->ReadReady();
  });
}

// The socket is read until it has nothing more (the loop's notification comes
// once per arrival, not while bytes wait), a bounded number of reads per turn.
void TWSocketClient::ReadReady() {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    bool overAll = false, pause = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (closed_ || paused_) return;
      const size_t queued = out_.size() - outPos_;
      // While all connections' output is over its bound, one whose own output
      // still waits is not read either: its replies would only add to it.
      overAll = queued > 0 && budget_ && budget_->Over();
      // The client does not read what it is sent: it is not read either
      // until its output drains.
      pause = queued > limits_.HighWater || overAll;
      paused_ = pause;
    }
    if (overAll) budget_->RequestShed();
    if (pause) return;
    wouldBlock_ = false;
    received_ = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      corked_ = true;
    }
    if (OnDataAvailable) OnDataAvailable(this, 0);
    Uncork();
    if (!received_) {
      // Nobody takes the bytes: they are read and dropped, so the socket's
      // notifications keep coming.
      char sink[4096];
      Receive(sink, sizeof sink);
    }
    if (failed_) {
      bool already = false;
      {
        std::lock_guard<std::mutex> g(lock_);
        already = closed_ && !socket_.is_open();
      }
      if (!already && OnError) OnError(this);
      CloseNow(false);
      return;
    }
    if (eof_) {
      // The peer is done sending; what was queued for it still goes out.
      Gone();
      return;
    }
    if (wouldBlock_) {
      WaitRead();
      return;
    }
  }
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [self] { self->ReadReady(); });
}

// What the handling of one read sent goes out in one write (a client that
// pipelines its requests gets their replies together, not a packet each).
void TWSocketClient::Uncork() {
  bool fail = false, arm = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!corked_) return;
    corked_ = false;
    if (closed_ && !closing_) return;
    if (writeArmed_ || outPos_ >= out_.size()) return;
    if (!FlushLocked()) {
      fail = true;
    } else if (outPos_ < out_.size()) {
      writeArmed_ = true;
      arm = true;
    }
  }
  if (fail) {
    failed_ = true;
    return;
  }
  if (arm) WaitWrite();
}

void TWSocketClient::WaitWrite() {
  auto self = shared_from_this();
  socket_.async_wait(asio::socket_base::wait_write, [self](const asio::error_code& ec) {
    if (ec) {
      std::lock_guard<std::mutex> g(self->lock_);
      self->writeArmed_ = false;
      return;
    }
    self->WriteReady();
  });
}

bool TWSocketClient::FlushLocked() {
  bool ok = true, took = false;
  while (outPos_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      outPos_ += static_cast<size_t>(n);
      took = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ok = false;
    break;
  }
  if (took) lastTakenMs_ = CurrentClock().MonotonicMs();
  CompactLocked();
  RechargeLocked();
  return ok;
}

void TWSocketClient::CompactLocked() {
  const size_t queued = out_.size() - outPos_;
  if (queued == 0) {
    // Drained: the memory goes back rather than stay the high-water size.
    std::string().swap(out_);
    outPos_ = 0;
  } else if (out_.capacity() >= kShrinkFloor && out_.capacity() / 4 >= queued) {
    out_ = out_.substr(outPos_);
    outPos_ = 0;
  } else if (outPos_ >= queued) {
    // A client that always has something waiting would otherwise keep every
    // byte it was ever sent; the move costs no more than what was written.
    out_.erase(0, outPos_);
    outPos_ = 0;
  }
}

// Loop thread: writes what the socket takes now, then waits for room again
// (the write is tried first, so readiness that came before the wait is not
// missed).
void TWSocketClient::WriteReady() {
  bool resume = false, finish = false, fail = false, wait = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_ && !closing_) {
      writeArmed_ = false;
      return;
    }
    if (!FlushLocked()) {
      fail = true;
      writeArmed_ = false;
    } else if (outPos_ < out_.size()) {
      wait = true;  // stays armed until the wait's handler runs
    } else {
      writeArmed_ = false;
      finish = closing_;
    }
    if (!fail && paused_ && out_.size() - outPos_ <= limits_.LowWater) {
      paused_ = false;
      resume = true;
    }
  }
  if (fail) {
    if (!failed_) {
      failed_ = true;
      if (OnError) OnError(this);
    }
    CloseNow(false);
    return;
  }
  if (finish) {
    CloseNow(true);
    return;
  }
  if (wait) WaitWrite();
  if (resume) ReadReady();
}

void TWSocketClient::Shutdown() {
  bool now = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return;
    closed_ = true;  // nothing new goes out
    if (out_.size() > outPos_) {
      closing_ = true;
      if (!writeArmed_) {
        writeArmed_ = true;
        auto self = shared_from_this();
        asio::post(socket_.get_executor(), [self] { self->WriteReady(); });
      }
    } else {
      now = true;
    }
  }
  if (now) CloseNow(true);
}

void TWSocketClient::Close() { CloseNow(false); }

// Loop thread. Graceful: the peer gets the end of the stream after what was
// sent; otherwise the connection is reset.
void TWSocketClient::CloseNow(bool graceful) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!socket_.is_open()) return;
    closed_ = true;
    closing_ = false;
    std::string().swap(out_);
    outPos_ = 0;
    RechargeLocked();
  }
  asio::error_code ec;
  if (graceful) {
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
  } else {
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
  }
  socket_.close(ec);
  Gone();
}

// The server forgets the client, with its disconnect event, once.
void TWSocketClient::Gone() {
  if (goneReported_) return;
  goneReported_ = true;
  if (server_) server_->Disconnected(this);
}

// ------------------------------------------------------------------ server

TWSocketServer::TWSocketServer(asio::io_context& context)
    : acceptor_(context), retry_(context) {}

TWSocketServer::~TWSocketServer() {
  *alive_ = false;
  if (reserve_ >= 0) ::close(reserve_);
  asio::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  // The service forgets each client before the server goes.
  while (!clients_.empty()) {
    std::shared_ptr<TWSocketClient> c = clients_.back();
    clients_.pop_back();
    c->goneReported_ = true;
    if (OnClientDisconnect) OnClientDisconnect(this, c.get(), 0);
    c->OnDataAvailable = nullptr;
    c->OnError = nullptr;
    c->OnOverflow = nullptr;
    c->CloseNow(false);
    c->server_ = nullptr;
  }
}

bool TWSocketServer::Listen(uint16_t port) {
  asio::error_code ec;
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::any(), port);
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_ = ec.message();
    asio::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  if (reserve_ < 0) reserve_ = OpenReserve();
  Accept();
  return true;
}

// The port text outlives the close: clients of this server that finish
// closing afterwards must still find their slots by it.
void TWSocketServer::Close() {
  asio::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

void TWSocketServer::CloseClients() {
  // Each close takes its client out of the list with its disconnect event.
  std::vector<std::shared_ptr<TWSocketClient>> clients(clients_.rbegin(), clients_.rend());
  for (const auto& c : clients) c->Close();
}

bool TWSocketServer::IsListening() const { return acceptor_.is_open(); }

std::string TWSocketServer::ListenPortText() const { return port_ == 0 ? std::string() : std::to_string(port_); }

void TWSocketServer::Accept() {
  // Near the descriptor limit the connections wait in the backlog: the last
  // descriptors stay the program's own.
  if (!RoomForAConnection(acceptor_.native_handle())) {
    PauseAccepting(NoDescriptorText());
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  acceptor_.async_accept([this, alive](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    auto live = alive.lock();
    if (!live || !*live) return;
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec && IsShortage(ec)) {
      PauseAccepting(ec.message());
      return;
    }
    // Something else took descriptors while this accept waited: the
    // connection is not kept, so that the program keeps its own.
    if (!ec && InDescriptorHeadroom(socket.native_handle())) {
      asio::error_code ignored;
      socket.close(ignored);
      PauseAccepting(NoDescriptorText());
      return;
    }
    if (ec) {
      error_ = ec.message();
      if (OnAcceptError) OnAcceptError(this, error_);
      // Try again shortly rather than spin.
      RetryAccept(kAcceptRetry);
      return;
    }
    shortagePause_ = std::chrono::milliseconds(0);
    if (reserve_ < 0) reserve_ = OpenReserve();
    auto client = std::make_shared<TWSocketClient>(std::move(socket), this);
    if (client->budget_) client->budget_->Join(client);
    clients_.push_back(client);
    if (OnClientConnect) OnClientConnect(this, client.get(), 0);
    if (!client->goneReported_) client->Begin();
    Accept();
  });
}

void TWSocketServer::PauseAccepting(const std::string& why) {
  error_ = why;
  shortagePause_ = std::clamp(shortagePause_ * 2, kAcceptRetry, kShortagePauseMax);
  // The held-back descriptor lets the handler write its line.
  if (reserve_ >= 0) {
    ::close(reserve_);
    reserve_ = -1;
  }
  if (OnAcceptPaused) OnAcceptPaused(this, error_);
  reserve_ = OpenReserve();
  RetryAccept(shortagePause_);
}

void TWSocketServer::RetryAccept(std::chrono::milliseconds after) {
  std::weak_ptr<bool> alive = alive_;
  retry_.expires_after(after);
  retry_.async_wait([this, alive](const asio::error_code& e) {
    auto l = alive.lock();
    if (!e && l && *l && acceptor_.is_open()) Accept();
  });
}

void TWSocketServer::Disconnected(TWSocketClient* client) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [client](const auto& c) { return c.get() == client; });
  if (it == clients_.end()) return;
  std::shared_ptr<TWSocketClient> keep = *it;
  *it = std::move(clients_.back());
  clients_.pop_back();
  if (OnClientDisconnect) OnClientDisconnect(this, client, 0);
  client->OnDataAvailable = nullptr;
  client->OnError = nullptr;
  client->OnOverflow = nullptr;
  // The peer closed while output waits: it still goes out, then the close.
  client->Shutdown();
  // keep: the last reference may go here; handlers still queued hold their own.
}

}  // namespace kelv
