#include "platform/AsyncLinkServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "platform/AsyncLink.h"
#include "platform/LinkCodec.h"

namespace kelv::comm32 {
namespace {

struct Peer {
  AsyncLinkServer::ConnId id = 0;
  int fd = -1;  // the server thread's alone
  FrameReader reader;
  // Under the server's lock.
  std::unique_ptr<linkcodec::Session> session;
  bool loggedIn = false;
  bool closeAfterFlush = false;
  std::string out;
  size_t outOff = 0;
  std::atomic<bool> dropRequested{false};
};

}  // namespace

struct AsyncLinkServer::Impl {
  explicit Impl(AsyncLinkServer& owner) : owner(owner) {}
  ~Impl() {
    for (int fd : {listenFd, wakeRead, wakeWrite})
      if (fd >= 0) ::close(fd);
    OPENSSL_cleanse(secret.data(), secret.size());
  }

  AsyncLinkServer& owner;
  std::string secret;
  MessageHandler onMessage;
  EventHandler onEvent;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;

  std::mutex mu;  // peers, their sessions' sending halves and queues; stop
  std::map<ConnId, std::shared_ptr<Peer>> peers;
  ConnId lastId = 0;
  bool stop = false;
  bool running = false;
  std::vector<int> adopted;  // handed over by Adopt, taken in by the thread

  void Wake() {
    char b = 1;
    ssize_t r = ::write(wakeWrite, &b, 1);
    (void)r;
  }

  bool Queue(ConnId id, std::string_view bytes, bool encode) {
    {
      std::lock_guard lock(mu);
      auto it = peers.find(id);
      if (it == peers.end()) return false;
      Peer& p = *it->second;
      if (p.dropRequested || p.closeAfterFlush) return false;
      if (p.out.size() - p.outOff + bytes.size() + kFrameHeaderBytes + linkcodec::kTagBytes >
          kMaxQueuedBytes)
        return false;
      if (encode) {
        if (!p.loggedIn || !p.session || bytes.empty() ||
            bytes.size() + linkcodec::kTagBytes > kMaxFrameBytes)
          return false;
        std::string sealed;
        if (!p.session->Seal(bytes, sealed, nullptr)) return false;
        p.out += MakeFrame(sealed);
      } else {
        p.out.append(bytes);
      }
    }
    Wake();
    return true;
  }

  void Close(const std::shared_ptr<Peer>& p) {
    {
      std::lock_guard lock(mu);
      peers.erase(p->id);
      p->session.reset();
    }
    if (p->fd >= 0) {
      ::close(p->fd);
      p->fd = -1;
    }
    if (onEvent) onEvent(p->id, Event::kClosed);
  }

  // Takes in one accepted connection; closes it when the table is full.
  void AddPeer(int fd) {
    ConnId id;
    {
      std::lock_guard lock(mu);
      if (peers.size() >= kMaxConnections) {
        ::close(fd);
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto p = std::make_shared<Peer>();
      p->id = id = ++lastId;
      p->fd = fd;
      peers.emplace(p->id, p);
    }
    if (onEvent) onEvent(id, Event::kAccepted);
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      AddPeer(fd);
    }
  }

  void TakeAdopted() {
    std::vector<int> fds;
    {
      std::lock_guard lock(mu);
      fds.swap(adopted);
    }
    for (int fd : fds) AddPeer(fd);
  }

  void HandleFrame(const std::shared_ptr<Peer>& p, const std::string& frame) {
    bool loggedIn;
    {
      std::lock_guard lock(mu);
      loggedIn = p->loggedIn;
    }
    if (!loggedIn) {
      std::string answer;
      std::unique_ptr<linkcodec::Session> session;
      if (!owner.refuseLogin_) session = linkcodec::AnswerLogin(secret, frame, answer, nullptr);
      else answer = linkcodec::RefusalAnswer();
      {
        std::lock_guard lock(mu);
        p->out += MakeFrame(answer);
        if (session) {
          p->session = std::move(session);
          p->loggedIn = true;
        } else {
          p->closeAfterFlush = true;
        }
        loggedIn = p->loggedIn;
      }
      if (onEvent) onEvent(p->id, loggedIn ? Event::kLoggedIn : Event::kLoginRefused);
      return;
    }
    std::string plain;
    // Only this thread opens, so the receiving half needs no lock; the
    // session itself lives until Close, which runs on this thread too.
    if (!p->session->Open(frame, kMaxFrameBytes, plain, nullptr)) {
      p->dropRequested = true;
      return;
    }
    if (onMessage) onMessage(p->id, plain);
  }

  void ReadFrom(const std::shared_ptr<Peer>& p) {
    char buf[65536];
    std::vector<std::string> frames;
    for (int round = 0; round < 4; ++round) {
      ssize_t n = ::read(p->fd, buf, sizeof buf);
      if (n > 0) {
        frames.clear();
        bool good = p->reader.Feed(buf, static_cast<size_t>(n), frames);
        for (const auto& f : frames) {
          if (p->dropRequested || p->closeAfterFlush) return;
          HandleFrame(p, f);
        }
        if (!good) p->dropRequested = true;
        if (!good || static_cast<size_t>(n) < sizeof buf) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      p->dropRequested = true;
      return;
    }
  }

  void WriteTo(const std::shared_ptr<Peer>& p) {
    bool failed = false, finished = false;
    {
      std::lock_guard lock(mu);
      while (p->outOff < p->out.size()) {
        ssize_t n = ::send(p->fd, p->out.data() + p->outOff, p->out.size() - p->outOff,
                           MSG_NOSIGNAL);
        if (n > 0) {
          p->outOff += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
          break;
        }
      }
      if (p->outOff == p->out.size()) {
        p->out.clear();
        p->outOff = 0;
        finished = p->closeAfterFlush;
      }
    }
    if (failed || finished) p->dropRequested = true;
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Peer>> polled;
    for (;;) {
      fds.clear();
      polled.clear();
      fds.push_back(pollfd{wakeRead, POLLIN, 0});
      fds.push_back(pollfd{listenFd, POLLIN, 0});
      std::vector<std::shared_ptr<Peer>> dropped;
      {
        std::lock_guard lock(mu);
        if (stop) break;
        for (auto& [id, p] : peers) {
          if (p->dropRequested) {
            dropped.push_back(p);
            continue;
          }
          short events = POLLIN;
          if (p->outOff < p->out.size()) events |= POLLOUT;
          fds.push_back(pollfd{p->fd, events, 0});
          polled.push_back(p);
        }
      }
      if (!dropped.empty()) {
        for (auto& p : dropped) Close(p);
        continue;
      }
      int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        char sink[256];
        while (::read(wakeRead, sink, sizeof sink) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) Accept();
      TakeAdopted();
      for (size_t i = 0; i < polled.size(); ++i) {
        auto& p = polled[i];
        short ev = fds[i + 2].revents;
        if (ev & (POLLIN | POLLERR | POLLHUP)) ReadFrom(p);
        if (!p->dropRequested && (ev & POLLOUT)) WriteTo(p);
      }
    }
    std::lock_guard lock(mu);
    running = false;
    for (int fd : adopted) ::close(fd);
    adopted.clear();
    for (auto& [id, p] : peers) {
      if (p->fd >= 0) ::close(p->fd);
      p->fd = -1;
      p->session.reset();
    }
    peers.clear();
  }
};

AsyncLinkServer::AsyncLinkServer(Options options) : impl_(std::make_unique<Impl>(*this)) {
  impl_->secret = std::move(options.secret);
  OPENSSL_cleanse(options.secret.data(), options.secret.size());
  listenAddress_ = std::move(options.address);
  port_ = options.port;
}

AsyncLinkServer::~AsyncLinkServer() { Stop(); }

void AsyncLinkServer::SetMessageHandler(MessageHandler handler) {
  impl_->onMessage = std::move(handler);
}

void AsyncLinkServer::SetEventHandler(EventHandler handler) {
  impl_->onEvent = std::move(handler);
}

bool AsyncLinkServer::Start(std::string* error) {
  auto fail = [&](const char* text) {
    if (error) *error = std::string(text) + ": " + std::strerror(errno);
    return false;
  };
  if (impl_->thread.joinable()) return true;
  if (impl_->secret.size() < linkcodec::kMinSecretBytes) {
    if (error) *error = "link secret missing or too short";
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (::inet_pton(AF_INET, listenAddress_.c_str(), &addr.sin_addr) != 1) {
    if (error) *error = "listen address is not a numeric IPv4 address";
    return false;
  }
  if (impl_->wakeRead < 0) {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return fail("pipe");
    impl_->wakeRead = p[0];
    impl_->wakeWrite = p[1];
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return fail("listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->listenFd = fd;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = false;
    impl_->running = true;
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  return true;
}

void AsyncLinkServer::Stop() {
  if (!impl_->thread.joinable() || impl_->thread.get_id() == std::this_thread::get_id()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->Wake();
  impl_->thread.join();
  ::close(impl_->listenFd);
  impl_->listenFd = -1;
}

bool AsyncLinkServer::Adopt(int fd) {
  if (fd < 0) return false;
  {
    std::lock_guard lock(impl_->mu);
    const int flags = ::fcntl(fd, F_GETFL);
    if (!impl_->running || impl_->stop || impl_->adopted.size() >= kMaxConnections || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(fd);
      return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    impl_->adopted.push_back(fd);
  }
  impl_->Wake();
  return true;
}

bool AsyncLinkServer::Send(ConnId conn, std::string_view message) {
  return impl_->Queue(conn, message, true);
}

bool AsyncLinkServer::SendRaw(ConnId conn, std::string_view bytes) {
  return !bytes.empty() && impl_->Queue(conn, bytes, false);
}

void AsyncLinkServer::Drop(ConnId conn) {
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->peers.find(conn);
    if (it == impl_->peers.end()) return;
    it->second->dropRequested = true;
  }
  impl_->Wake();
}

void AsyncLinkServer::DropAll() {
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, p] : impl_->peers) p->dropRequested = true;
  }
  impl_->Wake();
}

}  // namespace kelv::comm32
