/*
 * Accepts connections on one loopback port and passes each to the side that its first byte names.
 * AcceptLoop runs on its own thread and starts a worker thread per connection. The worker's Serve
 * peeks at the first byte, then either gives the socket to the asynchronous side or stays in Relay
 * until an end closes. A pipe that becomes readable in Stop wakes the acceptor and the workers,
 * and mu_ guards the worker list.
 */
#include "SharedPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelv::uppersim {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Closes with a reset, so the gateway sees what the synchronous side did.
void CloseWithReset(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of the orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

SharedPort::SharedPort(AsyncSide& async, uint16_t syncPort, SimLog& log, uint16_t port)
    : async_(async), syncPort_(syncPort), log_(log), port_(port) {}

SharedPort::~SharedPort() { Stop(); }

bool SharedPort::Start(std::string* error) {
  auto fail = [&](const char* what) {
    // The message is built before close, which could overwrite errno.
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  };
  if (::pipe2(stop_, O_CLOEXEC) != 0) return fail("pipe");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail("socket");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port_);
  socklen_t len = sizeof a;
  // getsockname fills in the port that was really bound. With port 0 the system picks one, and
  // Port() reports it once Start has returned.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return fail("listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void SharedPort::Stop() {
  // No joinable thread means Start did not succeed or Stop has already run, so the destructor may
  // call this again.
  if (!acceptor_.joinable()) return;
  (void)!::write(stop_[1], "x", 1);
  // The acceptor ends first, so no worker can be added while Reap collects them all. The byte in
  // the pipe is never read, which keeps it readable for every poll. The descriptors are closed
  // last because the workers still poll them.
  acceptor_.join();
  Reap(true);
  ::close(listenFd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
  listenFd_ = stop_[0] = stop_[1] = -1;
}

// Finished workers are moved out under the lock and joined after it is released, so a slow join
// does not hold up the list. With all set, the join waits until each Serve has noticed the stop
// pipe.
void SharedPort::Reap(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || *it->done) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

void SharedPort::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // The one-second timeout lets Reap collect finished workers even when no new connection
    // arrives.
    if (::poll(p, 2, 1000) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    Reap(false);
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // A worker counts until it is reaped. An adopted asynchronous connection stops counting soon
    // after the handover, since its Serve returns then.
    if (workers_.size() >= kMaxConnections) {
      log_.Line("EVENT\tport\trefused: too many connections");
      ::close(fd);
      continue;
    }
    // The flag is shared by the thread and its Worker entry, so it stays at one address when the
    // vector moves its entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          Serve(fd);
                          *done = true;
                        }),
                        done});
  }
}

void SharedPort::Serve(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  int rc;
  do {
    rc = ::poll(p, 2, kFirstByteMs);
  } while (rc < 0 && errno == EINTR);
  unsigned char first = 0;
  // MSG_PEEK leaves the byte in the socket, so whichever side takes the connection still reads the
  // stream from its start.
  if (rc <= 0 || p[1].revents != 0 || ::recv(fd, &first, 1, MSG_PEEK) != 1) {
    log_.Line(std::string("EVENT\tport\t") + (rc == 0 ? "closed: nothing sent" : "closed before a first byte"));
    ::close(fd);
    return;
  }
  if (first == 0) {
    log_.Line("EVENT\tport\tto async");
    // From here on the socket belongs to the asynchronous side and must not be closed by this
    // worker.
    async_.Adopt(fd);
    return;
  }
  log_.Line("EVENT\tport\tto sync");
  const int upper = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(syncPort_);
  if (upper < 0 || ::connect(upper, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (upper >= 0) ::close(upper);
    CloseWithReset(fd);
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(upper, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Relay(fd, upper);
}

// Copies both ways until either end closes; a reset from the synchronous
// side is passed on as a reset, an orderly close as a close.
void SharedPort::Relay(int client, int upper) {
  char buf[65536];
  bool reset = false;
  for (bool open = true; open;) {
    pollfd p[3] = {{client, POLLIN, 0}, {upper, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents != 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-ups and errors also set revents. They go through recv too, which then returns 0 or
      // the error.
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Only a reset from the synchronous side (index 1) is remembered. A client's reset ends in
        // a plain close of both sockets.
        reset = i == 1 && n < 0 && errno == ECONNRESET;
        open = false;
        break;
      }
      const int to = i == 0 ? upper : client;
      for (ssize_t sent = 0; sent < n && open;) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // receiver into an error return instead of a signal that would end the process.
        const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) open = false;
        else sent += w;
      }
    }
  }
  ::close(upper);
  if (reset) CloseWithReset(client);
  else ::close(client);
}

}  // namespace kelv::uppersim
