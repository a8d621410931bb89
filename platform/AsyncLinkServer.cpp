/*
 * Serves the listening end of the link on one event-loop thread and lets other threads queue
 * messages to its peers. A socket, accepted or handed over through Adopt, becomes a peer whose
 * first frame is taken as its login; later frames are opened with the session that login made and
 * passed to the message handler. Outgoing messages are sealed and queued under the peer's lock by
 * the sending thread, then written in batches by the server thread. The table's lock and a peer's
 * lock are not nested, and handlers run with neither held.
 */
#include "platform/AsyncLinkServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "platform/AsyncLink.h"
#include "platform/LinkCodec.h"

namespace kelv::comm32 {
namespace {

using asio::ip::tcp;

constexpr size_t kReadBytes = 64 * 1024;

struct Peer {
  Peer(asio::io_context& io, AsyncLinkServer::ConnId i) : id(i), socket(io) {}

  const AsyncLinkServer::ConnId id;

  // Under the peer's own lock: the sending half of the session and the queue,
  // so that answers from many threads are sealed in the order they are sent.
  std::mutex mu;
  std::condition_variable room;  // the queue has shrunk, or the peer is closing
  std::unique_ptr<linkcodec::Session> session;
  bool loggedIn = false;
  bool closing = false;          // dropped, refused or closed: takes nothing more
  // While this is set nothing new is queued or handled, but bytes already queued still go out;
  // Flush closes the peer once they have.
  bool closeAfterFlush = false;  // a refusal is on its way out
  std::string queued;
  size_t writingBytes = 0;
  bool flushScheduled = false;

  // The server thread's alone.
  tcp::socket socket;
  bool closed = false;
  std::string writing;
  FrameReader reader;
  std::unique_ptr<char[]> readBuf = std::make_unique<char[]>(kReadBytes);
};

}  // namespace

struct AsyncLinkServer::Impl {
  explicit Impl(AsyncLinkServer& owner) : owner(owner) {}
  // A plain memset on memory about to be freed may be optimized away; OPENSSL_cleanse is not.
  ~Impl() { OPENSSL_cleanse(secret.data(), secret.size()); }

  AsyncLinkServer& owner;
  std::string secret;
  MessageHandler onMessage;
  EventHandler onEvent;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  std::mutex mu;  // peers, lastId, running
  std::map<ConnId, std::shared_ptr<Peer>> peers;
  ConnId lastId = 0;
  bool running = false;
  // Sockets Adopt has taken but the server thread has not yet picked up; counted so that a burst
  // of calls cannot overrun the limit.
  size_t adoptsInFlight = 0;

  std::shared_ptr<Peer> Find(ConnId id) {
    std::lock_guard lock(mu);
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
  }

  // Appends bytes to the peer's queue, sealing them first when encode is
  // set; wakes the server thread when no flush is on its way. Any thread.
  bool Queue(Peer& p, std::string_view bytes, bool encode, const std::shared_ptr<Peer>& self,
             std::chrono::milliseconds waitForRoom = std::chrono::milliseconds(0)) {
    {
      std::unique_lock lock(p.mu);
      const size_t adds = encode ? kFrameHeaderBytes + bytes.size() + linkcodec::kTagBytes : bytes.size();
      auto full = [&] { return p.writingBytes + p.queued.size() + adds > kMaxQueuedBytes; };
      // The server's thread writes the queue out; it must never wait for itself.
      if (waitForRoom.count() > 0 && full() && std::this_thread::get_id() != thread.get_id())
        p.room.wait_for(lock, waitForRoom, [&] { return p.closing || p.closeAfterFlush || !full(); });
      // Checked after the wait, which gives up the lock: the peer may have closed in that time,
      // and a wait that ran out leaves the queue full.
      if (p.closing || p.closeAfterFlush) return false;
      if (full()) return false;
      if (encode) {
        if (!p.loggedIn || !p.session || bytes.empty() ||
            bytes.size() + linkcodec::kTagBytes > kMaxFrameBytes)
          return false;
        const auto n = static_cast<uint32_t>(bytes.size() + linkcodec::kTagBytes);
        const size_t base = p.queued.size();
        // The message is sealed straight into the queue, so the frame's place is made first. When
        // Seal fails the queue is cut back to base, or the peer would be sent a frame without a
        // sealed message in it.
        p.queued.resize(base + kFrameHeaderBytes + n);
        char* frame = p.queued.data() + base;
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
        if (!p.session->Seal(bytes, reinterpret_cast<unsigned char*>(frame + kFrameHeaderBytes),
                             nullptr)) {
          p.queued.resize(base);
          return false;
        }
      } else {
        p.queued.append(bytes);
      }
      if (p.flushScheduled) return true;
      p.flushScheduled = true;
    }
    asio::post(io, [this, self] { Flush(self); });
    return true;
  }

  // Marks the peer closing and has the server thread close it. Any thread.
  void RequestClose(const std::shared_ptr<Peer>& p) {
    {
      std::lock_guard lock(p->mu);
      if (p->closing) return;
      p->closing = true;
    }
    // Senders waiting for room would otherwise sleep out their whole time limit.
    p->room.notify_all();
    asio::post(io, [this, p] { Close(p); });
  }

  // The rest runs on the server thread.

  void Close(const std::shared_ptr<Peer>& p) {
    if (p->closed) return;
    p->closed = true;
    {
      std::lock_guard lock(mu);
      peers.erase(p->id);
    }
    {
      std::lock_guard lock(p->mu);
      p->closing = true;
      // Dropped under the peer's lock because a sender on another thread may be about to seal with
      // it.
      p->session.reset();
      p->queued.clear();
    }
    p->room.notify_all();
    std::error_code ignored;
    p->socket.close(ignored);
    if (onEvent) onEvent(p->id, Event::kClosed);
  }

  // Raises no kClosed events. Closing the acceptor ends the accept loop, and with closed set the
  // read and write handlers still to come return at once.
  void CloseAllSilently() {
    std::map<ConnId, std::shared_ptr<Peer>> all;
    {
      std::lock_guard lock(mu);
      all.swap(peers);
    }
    std::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    for (auto& [id, p] : all) {
      p->closed = true;
      {
        std::lock_guard lock(p->mu);
        p->closing = true;
        p->session.reset();
        p->queued.clear();
      }
      p->room.notify_all();
      p->socket.close(ignored);
    }
  }

  // Takes in one connected socket; closes it when the table is full.
  void AddPeer(tcp::socket socket) {
    std::shared_ptr<Peer> p;
    {
      std::lock_guard lock(mu);
      // Adopted sockets are checked a second time here, since a Stop or newly accepted peers may
      // have come between Adopt and this call.
      if (!running || peers.size() >= kMaxConnections) {
        std::error_code ignored;
        socket.close(ignored);
        return;
      }
      p = std::make_shared<Peer>(io, ++lastId);
      p->socket = std::move(socket);
      peers.emplace(p->id, p);
    }
    std::error_code ignored;
    p->socket.set_option(tcp::no_delay(true), ignored);
    if (onEvent) onEvent(p->id, Event::kAccepted);
    ReadMore(p);
  }

  void Accept() {
    acceptor->async_accept([this](const std::error_code& ec, tcp::socket socket) {
      // Closing the acceptor ends the loop here; after another error that one attempt is dropped
      // and accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (!ec) AddPeer(std::move(socket));
      Accept();
    });
  }

  void ReadMore(const std::shared_ptr<Peer>& p) {
    p->socket.async_read_some(asio::buffer(p->readBuf.get(), kReadBytes),
                              [this, p](const std::error_code& ec, size_t n) { OnRead(p, ec, n); });
  }

  bool Taking(Peer& p) {
    std::lock_guard lock(p.mu);
    return !p.closing && !p.closeAfterFlush;
  }

  void OnRead(const std::shared_ptr<Peer>& p, const std::error_code& ec, size_t n) {
    if (p->closed) return;
    if (ec) {
      Close(p);
      return;
    }
    const bool good = p->reader.ForEach(p->readBuf.get(), n, [&](const char* f, size_t size) {
      // Asked before every frame, so messages that follow a refused login in the same read, or a
      // Drop from a handler, are discarded. Stopping this way does not count as a bad frame.
      if (!Taking(*p)) return false;
      HandleFrame(p, std::string_view(f, size));
      return true;
    });
    if (!good) {
      RequestClose(p);
      return;
    }
    if (Taking(*p)) ReadMore(p);
  }

  void HandleFrame(const std::shared_ptr<Peer>& p, std::string_view frame) {
    bool loggedIn;
    {
      std::lock_guard lock(p->mu);
      loggedIn = p->loggedIn;
    }
    if (!loggedIn) {
      std::string answer;
      std::unique_ptr<linkcodec::Session> session;
      if (!owner.refuseLogin_) session = linkcodec::AnswerLogin(secret, frame, answer, nullptr);
      else answer = linkcodec::RefusalAnswer();
      const bool accepted = session != nullptr;
      {
        std::lock_guard lock(p->mu);
        // The answer is framed but not sealed. It enters the queue in the same locked step that
        // sets loggedIn, so no sealed message from another thread can get ahead of it.
        p->queued += MakeFrame(answer);
        if (accepted) {
          p->session = std::move(session);
          p->loggedIn = true;
        } else {
          p->closeAfterFlush = true;
        }
      }
      Flush(p);
      if (onEvent) onEvent(p->id, accepted ? Event::kLoggedIn : Event::kLoginRefused);
      return;
    }
    // Only this thread opens, so the receiving half needs no lock; the
    // session itself lives until Close, which runs on this thread too.
    size_t n = 0;
    // Room for the frame less its tag; a frame shorter than the tag gets 0 and is left for Open to
    // judge.
    plain_.resize(frame.size() >= linkcodec::kTagBytes ? frame.size() - linkcodec::kTagBytes : 0);
    if (!p->session->Open(frame, reinterpret_cast<unsigned char*>(plain_.data()), plain_.size(), n,
                          nullptr)) {
      RequestClose(p);
      return;
    }
    plain_.resize(n);
    if (onMessage) onMessage(p->id, plain_);
  }

  void Flush(const std::shared_ptr<Peer>& p) {
    if (p->closed) return;
    {
      std::lock_guard lock(p->mu);
      if (!p->writing.empty()) return;  // the running write takes the queue when it ends
      if (p->queued.empty()) {
        // With nothing left to write, the flag is cleared so that the next Queue posts a flush. A
        // refused peer is closed at this point, its answer having been written.
        p->flushScheduled = false;
        if (p->closeAfterFlush) {
          p->closing = true;
          asio::post(io, [this, p] { Close(p); });
        }
        return;
      }
      // Set here too, because HandleFrame calls Flush directly, without Queue having set it.
      p->flushScheduled = true;
      p->writing.swap(p->queued);
      p->writingBytes = p->writing.size();
    }
    asio::async_write(p->socket, asio::buffer(p->writing), [this, p](const std::error_code& ec, size_t) {
      if (p->closed) return;
      // Emptied before Flush is called again, which would otherwise take the write as still
      // running.
      p->writing.clear();
      {
        std::lock_guard lock(p->mu);
        p->writingBytes = 0;
      }
      p->room.notify_all();
      if (ec) {
        Close(p);
        return;
      }
      Flush(p);
    });
  }

  // One buffer serves all peers: the next message overwrites it, whichever peer sends it.
  std::string plain_;  // the server thread's buffer for opened messages
};

AsyncLinkServer::AsyncLinkServer(Options options) : impl_(std::make_unique<Impl>(*this)) {
  impl_->secret = std::move(options.secret);
  OPENSSL_cleanse(options.secret.data(), options.secret.size());
  listenAddress_ = std::move(options.address);
  port_ = options.port;
}

AsyncLinkServer::~AsyncLinkServer() { Stop(); }

// Stored without a lock, and the server thread reads it without one, so handlers must be set
// before Start.
void AsyncLinkServer::SetMessageHandler(MessageHandler handler) {
  impl_->onMessage = std::move(handler);
}

void AsyncLinkServer::SetEventHandler(EventHandler handler) {
  impl_->onEvent = std::move(handler);
}

bool AsyncLinkServer::Start(std::string* error) {
  if (impl_->thread.joinable()) return true;
  if (impl_->secret.size() < linkcodec::kMinSecretBytes) {
    if (error) *error = "link secret missing or too short";
    return false;
  }
  std::error_code ec;
  const auto address = asio::ip::make_address_v4(listenAddress_, ec);
  if (ec) {
    if (error) *error = "listen address is not a numeric IPv4 address";
    return false;
  }
  tcp::acceptor acceptor(impl_->io);
  const tcp::endpoint at(address, port_);
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + ec.message();
    return false;
  };
  if (acceptor.open(at.protocol(), ec)) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(at, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec))
    return fail("listen");
  // With port 0 the system picks one, and the real number is read back. A Start after a Stop then
  // asks for that same port.
  port_ = acceptor.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acceptor));
  {
    std::lock_guard lock(impl_->mu);
    // Set before the loop runs, because AddPeer turns sockets away while it is false.
    impl_->running = true;
  }
  impl_->io.restart();
  impl_->work.emplace(impl_->io.get_executor());
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return true;
}

void AsyncLinkServer::Stop() {
  // A call from a handler returns at once, since the server thread cannot join itself.
  if (!impl_->thread.joinable() || impl_->thread.get_id() == std::this_thread::get_id()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->running = false;
  }
  // Closing every socket ends every operation; the loop runs out of work
  // once the aborted handlers have returned.
  asio::post(impl_->io, [impl = impl_.get()] { impl->CloseAllSilently(); });
  impl_->work.reset();
  impl_->thread.join();
  impl_->acceptor.reset();
}

// Takes over any fd that is not negative: on false it has been closed here, so the caller must not
// close it again. True means it is queued; AddPeer may still turn it away.
bool AsyncLinkServer::Adopt(int fd) {
  if (fd < 0) return false;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const bool tcpSocket = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                         (local.ss_family == AF_INET || local.ss_family == AF_INET6);
  std::lock_guard lock(impl_->mu);
  // With 250 peers and 6 adopted sockets on their way the sum is 256, and the next one is refused.
  if (!tcpSocket || !impl_->running ||
      impl_->peers.size() + impl_->adoptsInFlight >= kMaxConnections) {
    ::close(fd);
    return false;
  }
  ++impl_->adoptsInFlight;
  // Posted under the lock, so that a Stop that follows finds it queued
  // ahead of its own close.
  asio::post(impl_->io, [impl = impl_.get(), fd, v6 = local.ss_family == AF_INET6] {
    {
      std::lock_guard inner(impl->mu);
      --impl->adoptsInFlight;
    }
    tcp::socket socket(impl->io);
    std::error_code ec;
    socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    impl->AddPeer(std::move(socket));
  });
  return true;
}

// False when the peer is unknown, not logged in or closing, or when there is still no room after
// waitForRoom. On the server thread it does not wait.
bool AsyncLinkServer::Send(ConnId conn, std::string_view message, std::chrono::milliseconds waitForRoom) {
  auto p = impl_->Find(conn);
  return p && impl_->Queue(*p, message, true, p, waitForRoom);
}

// The bytes go out with neither header nor sealing, and are taken before login as well.
bool AsyncLinkServer::SendRaw(ConnId conn, std::string_view bytes) {
  if (bytes.empty()) return false;
  auto p = impl_->Find(conn);
  return p && impl_->Queue(*p, bytes, false, p);
}

void AsyncLinkServer::Drop(ConnId conn) {
  if (auto p = impl_->Find(conn)) impl_->RequestClose(p);
}

void AsyncLinkServer::DropAll() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, p] : impl_->peers) all.push_back(p);
  }
  for (auto& p : all) impl_->RequestClose(p);
}

}  // namespace kelv::comm32
