#include "platform/AsyncLink.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace kelv::comm32 {

std::string MakeFrame(std::string_view payload) {
  std::string frame;
  frame.reserve(kFrameHeaderBytes + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  frame.append(payload);
  return frame;
}

bool FrameReader::Feed(const char* data, size_t size, std::vector<std::string>& frames) {
  if (broken_) return false;
  buf_.append(data, size);
  size_t pos = 0;
  while (buf_.size() - pos >= kFrameHeaderBytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos);
    uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (n == 0 || n > max_) {
      broken_ = true;
      buf_.clear();
      return false;
    }
    if (buf_.size() - pos - kFrameHeaderBytes < n) break;
    frames.emplace_back(buf_, pos + kFrameHeaderBytes, n);
    pos += kFrameHeaderBytes + n;
  }
  buf_.erase(0, pos);
  return true;
}

namespace {

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Routines {
  ConnectedRoutine connected;
  DisconnectedRoutine disconnected;
  DataRoutine data;
  EventRoutine event;
  StatusRoutine status;
};

enum class State { kPending, kConnecting, kConnected };

struct Conn {
  int32_t handle = 0;
  std::string host;
  int port = 0;
  // Written under the library's lock; read by the I/O thread.
  State state = State::kPending;
  std::atomic<bool> closeRequested{false};
  std::string out;  // frames not yet written, from outOff on; under the lock
  size_t outOff = 0;
  size_t sentSinceDrain = 0;  // under the lock
  // The I/O thread's alone.
  int fd = -1;
  int64_t deadline = 0;
  FrameReader reader;
};

}  // namespace

struct Library::Impl {
  std::mutex mu;  // connections, their states and send queues, the thread
  std::map<int32_t, std::shared_ptr<Conn>> conns;
  int32_t lastHandle = 0;
  std::thread thread;
  bool running = false;
  bool stop = false;
  int wakeRead = -1;
  int wakeWrite = -1;

  std::mutex routinesMu;
  std::shared_ptr<const Routines> routines = std::make_shared<Routines>();

  ~Impl() {
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  void Wake() {
    if (wakeWrite < 0) return;
    char b = 1;
    ssize_t r = ::write(wakeWrite, &b, 1);
    (void)r;  // a full pipe already means "wake up"
  }

  std::shared_ptr<const Routines> Snapshot() {
    std::lock_guard lock(routinesMu);
    return routines;
  }

  template <typename F>
  int Register(F Routines::*member, F routine) {
    std::lock_guard lock(routinesMu);
    auto next = std::make_shared<Routines>(*routines);
    (*next).*member = std::move(routine);
    routines = std::move(next);
    return 0;
  }

  void Run();
  void Close(const std::shared_ptr<Conn>& c, const Routines& r, int32_t status, int sysError);
  void StartConnect(const std::shared_ptr<Conn>& c, const Routines& r);
  void MarkConnected(const std::shared_ptr<Conn>& c, const Routines& r);
  void ReadFrom(const std::shared_ptr<Conn>& c, const Routines& r);
  void WriteTo(const std::shared_ptr<Conn>& c, const Routines& r);
};

void Library::Impl::Close(const std::shared_ptr<Conn>& c, const Routines& r, int32_t status,
                          int sysError) {
  {
    std::lock_guard lock(mu);
    conns.erase(c->handle);
  }
  if (c->fd >= 0) {
    ::close(c->fd);
    c->fd = -1;
  }
  if (status != 0 && r.status) r.status(0, 0, c->handle, status, sysError);
  if (r.disconnected) r.disconnected(c->handle, 0);
}

void Library::Impl::StartConnect(const std::shared_ptr<Conn>& c, const Routines& r) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(c->port);
  // Upper addresses are numeric in practice; a name is resolved here, on the
  // link's own thread, never on the caller's.
  if (getaddrinfo(c->host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    Close(c, r, kStatusConnectError, 0);
    return;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    freeaddrinfo(found);
    Close(c, r, kStatusConnectError, err);
    return;
  }
  c->fd = fd;
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  int err = errno;
  freeaddrinfo(found);
  if (rc == 0) {
    MarkConnected(c, r);
  } else if (err == EINPROGRESS) {
    {
      std::lock_guard lock(mu);
      c->state = State::kConnecting;
    }
    c->deadline = MonotonicMs() + kConnectTimeoutMs;
  } else {
    Close(c, r, kStatusConnectError, err);
  }
}

void Library::Impl::MarkConnected(const std::shared_ptr<Conn>& c, const Routines& r) {
  int one = 1;
  ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard lock(mu);
    c->state = State::kConnected;
  }
  if (r.connected) r.connected(kKindTcpClient, c->handle, 0, 0);
}

void Library::Impl::ReadFrom(const std::shared_ptr<Conn>& c, const Routines& r) {
  char buf[65536];
  std::vector<std::string> frames;
  // A few reads per pass, so one busy peer cannot starve the others.
  for (int round = 0; round < 4; ++round) {
    ssize_t n = ::read(c->fd, buf, sizeof buf);
    if (n > 0) {
      frames.clear();
      bool good = c->reader.Feed(buf, static_cast<size_t>(n), frames);
      for (const auto& f : frames) {
        if (c->closeRequested) return;
        if (r.data) r.data(0, c->handle, f.data(), static_cast<int32_t>(f.size()));
      }
      if (!good) {
        Close(c, r, kStatusBadFrame, 0);
        return;
      }
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n == 0) {
      Close(c, r, 0, 0);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    Close(c, r, kStatusConnectionReset, errno);
    return;
  }
}

void Library::Impl::WriteTo(const std::shared_ptr<Conn>& c, const Routines& r) {
  size_t drained = 0;
  int err = 0;
  {
    std::lock_guard lock(mu);
    while (c->outOff < c->out.size()) {
      ssize_t n = ::send(c->fd, c->out.data() + c->outOff, c->out.size() - c->outOff,
                         MSG_NOSIGNAL);
      if (n > 0) {
        c->outOff += static_cast<size_t>(n);
        c->sentSinceDrain += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      err = n < 0 ? errno : EPIPE;
      break;
    }
    if (err == 0 && c->outOff == c->out.size()) {
      c->out.clear();
      c->outOff = 0;
      drained = c->sentSinceDrain;
      c->sentSinceDrain = 0;
    }
  }
  if (err != 0) {
    Close(c, r, kStatusConnectionReset, err);
    return;
  }
  if (drained > 0 && r.event) r.event(c->handle, static_cast<int32_t>(drained), 0);
}

void Library::Impl::Run() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Conn>> polled;
  for (;;) {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      if (stop) break;
      all.reserve(conns.size());
      for (auto& [h, c] : conns) all.push_back(c);
    }
    auto routinesNow = Snapshot();
    const Routines& r = *routinesNow;

    // Closes first: a cancelled attempt reports its end before a later
    // connection can report being made.
    for (auto& c : all)
      if (c->closeRequested) Close(c, r, 0, 0);
    for (auto& c : all) {
      if (c->closeRequested) continue;
      State s;
      {
        std::lock_guard lock(mu);
        s = c->state;
      }
      if (s == State::kPending) StartConnect(c, r);
    }

    fds.clear();
    polled.clear();
    fds.push_back(pollfd{wakeRead, POLLIN, 0});
    int64_t now = MonotonicMs();
    int timeout = -1;
    {
      std::lock_guard lock(mu);
      for (auto& [h, c] : conns) {
        if (c->fd < 0 || c->closeRequested) continue;
        short events = 0;
        if (c->state == State::kConnecting) {
          events = POLLOUT;
          int64_t left = c->deadline - now;
          int wait = left < 0 ? 0 : static_cast<int>(left);
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        } else if (c->state == State::kConnected) {
          events = POLLIN;
          if (c->outOff < c->out.size()) events |= POLLOUT;
        }
        fds.push_back(pollfd{c->fd, events, 0});
        polled.push_back(c);
      }
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      char sink[256];
      while (::read(wakeRead, sink, sizeof sink) > 0) {
      }
    }
    now = MonotonicMs();
    for (size_t i = 0; i < polled.size(); ++i) {
      auto& c = polled[i];
      short ev = rc > 0 ? fds[i + 1].revents : 0;
      if (c->closeRequested || c->fd < 0) continue;
      State s;
      {
        std::lock_guard lock(mu);
        s = c->state;
      }
      if (s == State::kConnecting) {
        if (ev != 0) {
          int soErr = 0;
          socklen_t len = sizeof soErr;
          if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
          if (soErr == 0) {
            MarkConnected(c, r);
          } else {
            Close(c, r, kStatusConnectError, soErr);
          }
        } else if (now >= c->deadline) {
          Close(c, r, kStatusConnectError, ETIMEDOUT);
        }
        continue;
      }
      if (ev & (POLLIN | POLLERR | POLLHUP)) ReadFrom(c, r);
      if (c->fd >= 0 && !c->closeRequested && (ev & POLLOUT)) WriteTo(c, r);
    }
  }
  // Cleanup: the connections go without routines.
  std::lock_guard lock(mu);
  for (auto& [h, c] : conns)
    if (c->fd >= 0) {
      ::close(c->fd);
      c->fd = -1;
    }
  conns.clear();
}

Library::Library() : impl_(std::make_unique<Impl>()) {}

Library::~Library() { Cleanup(); }

int Library::Startup() {
  std::lock_guard lock(impl_->mu);
  if (impl_->running) return 0;
  if (impl_->wakeRead < 0) {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    impl_->wakeRead = p[0];
    impl_->wakeWrite = p[1];
  }
  impl_->stop = false;
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  } catch (const std::system_error&) {
    return -2;
  }
  impl_->running = true;
  return 0;
}

void Library::Cleanup() {
  std::thread t;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running) return;
    // Joining our own thread would never end.
    if (impl_->thread.get_id() == std::this_thread::get_id()) return;
    impl_->stop = true;
    impl_->running = false;
    t = std::move(impl_->thread);
  }
  impl_->Wake();
  if (t.joinable()) t.join();
}

int Library::SetCallBack(int index, ConnectedRoutine routine) {
  return index == 1 ? impl_->Register(&Routines::connected, std::move(routine)) : -1;
}
int Library::SetCallBack(int index, DisconnectedRoutine routine) {
  return index == 2 ? impl_->Register(&Routines::disconnected, std::move(routine)) : -1;
}
int Library::SetCallBack(int index, DataRoutine routine) {
  return index == 3 ? impl_->Register(&Routines::data, std::move(routine)) : -1;
}
int Library::SetCallBack(int index, EventRoutine routine) {
  return index == 4 ? impl_->Register(&Routines::event, std::move(routine)) : -1;
}
int Library::SetCallBack(int index, StatusRoutine routine) {
  return index == 5 ? impl_->Register(&Routines::status, std::move(routine)) : -1;
}

int32_t Library::AddConnect(int32_t kind, const char* address, int32_t port, int32_t, int32_t) {
  if (kind != kKindTcpClient || !address || port < 1 || port > 65535) return -1;
  size_t len = strnlen(address, kMaxAddressBytes + 1);
  if (len == 0 || len > kMaxAddressBytes) return -1;
  auto c = std::make_shared<Conn>();
  c->host.assign(address, len);
  c->port = port;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running) return -2;
    if (impl_->conns.size() >= kMaxConnections) return -3;
    int32_t h = impl_->lastHandle;
    do {
      h = h >= kMaxHandle ? 1 : h + 1;
    } while (impl_->conns.count(h));
    impl_->lastHandle = h;
    c->handle = h;
    // Only one attempt is worth waiting for: the newest.
    for (auto& [other, oc] : impl_->conns)
      if (oc->state != State::kConnected) oc->closeRequested = true;
    impl_->conns.emplace(h, c);
  }
  impl_->Wake();
  return c->handle;
}

int32_t Library::Send(int32_t handle, const char* data, int32_t count) {
  if (!data || count <= 0 || static_cast<uint32_t>(count) > kMaxFrameBytes) return -1;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->conns.find(handle);
    if (it == impl_->conns.end()) return -2;
    Conn& c = *it->second;
    if (c.state != State::kConnected || c.closeRequested) return -2;
    if (c.out.size() - c.outOff + kFrameHeaderBytes + static_cast<size_t>(count) > kMaxQueuedBytes)
      return -3;
    if (c.outOff > 0 && c.outOff == c.out.size()) {
      c.out.clear();
      c.outOff = 0;
    }
    c.out += MakeFrame(std::string_view(data, static_cast<size_t>(count)));
  }
  impl_->Wake();
  return count;
}

int32_t Library::DelConnect(int32_t handle) {
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->conns.find(handle);
    if (it == impl_->conns.end()) return -1;
    it->second->closeRequested = true;
  }
  impl_->Wake();
  return 0;
}

Library& DefaultLibrary() {
  static Library library;
  return library;
}

}  // namespace kelv::comm32
