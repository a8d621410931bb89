// Download clients for the download benches (bench/download_conns.sh,
// bench/slow_link.sh, bench/distant_download.sh): connections that ask for a
// file and never read, one fast client, slow readers at a chosen pace, and a
// plain TCP sender and reader to compare a link's own pace with. Each prints
// what it saw as one line of JSON.
//
//   download_clients [--to ADDR] MODE ...   ADDR: the gateway's (or the plain
//                                           sender's) address, default 127.0.0.1
//   hold  PORT FILE N SECONDS            N connections from N loopback source
//                                        addresses, never reading; READY once
//                                        all have asked
//   fast  PORT FILE JOBS [SECONDS]       JOBS downloads of FILE at once on one
//                                        connection, read at once (default 600 s)
//   slow  PORT FILE PAUSE_MS MSS SECONDS one block, then a pause (MSS 0: the
//                                        route's segment size)
//   trickle PORT FILE EVERY_S SECONDS    one byte every EVERY_S s (0: none)
//   send  PORT BYTES SECONDS             plain TCP: listens on PORT (0: any
//                                        free one, printed as PORT=), sends
//                                        BYTES to the one client, closes
//   take  PORT SECONDS                   plain TCP: reads until the sender closes
//
// FILE is the path below the gateway's Download folder (plain, cipher '0').
// Every mode ends by itself within SECONDS (fast: when its files are done).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/gwclient/ClientFrame.h"
#include "tools/gwclient/SendAll.h"

namespace {

using kelv::gwclient::SendAll;
using Clock = std::chrono::steady_clock;

// The address the clients connect to (--to).
std::string g_target = "127.0.0.1";

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string Request(const std::string& path, const std::string& tag) {
  const std::string body = "||||" + path + "|";
  kelv::gwclient::HeadFields f;
  f.funcId = "9003";
  f.message = tag;
  f.length = body.size();
  return *kelv::gwclient::BuildHead(f) + body;
}

// Source: a loopback address to connect from (empty: any).
int Connect(uint16_t port, const std::string& source, int mss) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (mss > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_aton(source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_aton(g_target.c_str(), &to.sin_addr) == 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

tcp_info Info(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) info.tcpi_state = TCP_CLOSE;
  return info;
}

bool Established(int fd) { return Info(fd).tcpi_state == TCP_ESTABLISHED; }

// Reads one reply at a time and never past its end, so that what a slow
// client has not read stays with its kernel; a reply whose wait runs out part
// way is finished by the next call.
class ReplyReader {
 public:
  enum Result { kReply, kEnded, kWaiting };

  explicit ReplyReader(int fd) : fd_(fd) {}

  // Waits at most WaitMs for the rest of the current reply.
  Result Next(int waitMs) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      if (got_ == kHead + body_.size() && got_ >= kHead) {
        got_ = 0;
        return kReply;
      }
      const bool inHead = got_ < kHead;
      char* into = inHead ? head_ + got_ : body_.data() + (got_ - kHead);
      const size_t want = inHead ? kHead - got_ : kHead + body_.size() - got_;
      const ssize_t r = ::recv(fd_, into, want, MSG_DONTWAIT);
      if (r == 0) return kEnded;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return kEnded;
      if (r > 0) {
        got_ += static_cast<size_t>(r);
        wire_ += static_cast<size_t>(r);
        if (inHead && got_ == kHead) body_.resize(std::strtoul(std::string(head_ + 26, 5).c_str(), nullptr, 10));
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return kWaiting;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  // Of the last whole reply.
  bool More() const { return head_[16] == '1'; }
  bool Refused() const { return head_[25] != '0'; }
  size_t BodySize() const { return body_.size(); }
  // Every byte read: headers and bodies.
  size_t Wire() const { return wire_; }

 private:
  static constexpr size_t kHead = 80;
  int fd_;
  char head_[kHead] = {};
  std::string body_;
  size_t got_ = 0;
  size_t wire_ = 0;
};

int Hold(uint16_t port, const std::string& file, int n, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    // A source address of its own each: the gateway's share per address
    // does not limit them.
    const std::string source = "127.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const int fd = Connect(port, source, 0);
    if (fd < 0 || !SendAll(fd, Request(file, "hold"))) {
      std::fprintf(stderr, "download_clients: connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("READY\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int open = 0;
  for (int fd : fds) {
    if (Established(fd)) ++open;
    ::close(fd);
  }
  std::printf("{\"mode\":\"hold\",\"connections\":%d,\"still_open\":%d}\n", n, open);
  return 0;
}

// Outcome: finished (every file came), closed (the gateway ended the
// connection first, at closed_at) or out_of_time.
int Fast(uint16_t port, const std::string& file, int jobs, int seconds) {
  const int fd = Connect(port, "", 0);
  if (fd < 0) return 1;
  std::string requests;
  for (int i = 0; i < jobs; ++i) requests += Request(file, "fast" + std::to_string(i));
  const Clock::time_point start = Clock::now();
  if (!SendAll(fd, requests)) return 1;
  size_t bytes = 0;
  int done = 0, refused = 0;
  const char* outcome = "out_of_time";
  double closedAt = -1;
  ReplyReader reader(fd);
  while (done + refused < jobs) {
    const double left = seconds - SecondsSince(start);
    if (left <= 0) break;
    const ReplyReader::Result e = reader.Next(static_cast<int>(std::min(left, 1.0) * 1000) + 1);
    if (e == ReplyReader::kEnded) {
      outcome = "closed";
      closedAt = SecondsSince(start);
      break;
    }
    if (e == ReplyReader::kWaiting) continue;
    if (reader.Refused()) {
      ++refused;
      continue;
    }
    bytes += reader.BodySize();
    if (!reader.More()) ++done;
  }
  if (done == jobs) outcome = "finished";
  const double took = SecondsSince(start);
  const tcp_info info = Info(fd);
  ::close(fd);
  std::printf("{\"mode\":\"fast\",\"jobs\":%d,\"outcome\":\"%s\",\"done\":%d,\"refused\":%d,\"bytes\":%zu,"
              "\"wire_bytes\":%zu,\"seconds\":%.3f,\"closed_at\":%.1f,\"bytes_per_second\":%.0f,"
              "\"rtt_ms\":%.1f}\n",
              jobs, outcome, done, refused, bytes, reader.Wire(), took, closedAt,
              took > 0 ? static_cast<double>(bytes) / took : 0.0, info.tcpi_rtt / 1000.0);
  return done == jobs ? 0 : 1;
}

// Reads one block, pauses, and again, for SECONDS. Prints a progress line
// every 30 s and the outcome at the end: open (kept to the end), closed (the
// gateway ended the connection at closed_at, seen at once whatever the
// reader's pace; the blocks before it are still read, as a client would) or
// finished; the blocks taken; and the longest wait for a block once the
// reader wanted one.
int Slow(uint16_t port, const std::string& file, int pauseMs, int mss, int seconds) {
  const int fd = Connect(port, "", mss);
  if (fd < 0) return 1;
  const Clock::time_point start = Clock::now();
  if (!SendAll(fd, Request(file, "slow"))) return 1;
  size_t bytes = 0, blocks = 0;
  const char* outcome = "open";
  double next = 30, endedAt = -1, closedAt = -1, longestWait = 0;
  auto noteClose = [&] {
    if (closedAt < 0 && !Established(fd)) closedAt = SecondsSince(start);
  };
  ReplyReader reader(fd);
  Clock::time_point wanted = start;
  for (;;) {
    const double now = SecondsSince(start);
    if (now >= seconds) break;
    if (now >= next) {
      std::printf("{\"mode\":\"slow\",\"at\":%.0f,\"bytes\":%zu}\n", now, bytes);
      std::fflush(stdout);
      next += 30;
    }
    noteClose();
    const ReplyReader::Result e = reader.Next(100);
    if (e == ReplyReader::kEnded) {
      outcome = "closed";
      endedAt = SecondsSince(start);
      break;
    }
    if (e == ReplyReader::kWaiting) continue;
    longestWait = std::max(longestWait, SecondsSince(wanted));
    bytes += reader.BodySize();
    ++blocks;
    if (!reader.More()) {
      outcome = "finished";
      endedAt = SecondsSince(start);
      break;
    }
    const Clock::time_point resume = Clock::now() + std::chrono::milliseconds(pauseMs);
    while (Clock::now() < resume && SecondsSince(start) < seconds) {
      noteClose();
      std::this_thread::sleep_for(std::min<Clock::duration>(resume - Clock::now(), std::chrono::milliseconds(100)));
    }
    wanted = Clock::now();
  }
  noteClose();
  // A reader still waiting at the end has waited this long too.
  if (std::strcmp(outcome, "open") == 0) longestWait = std::max(longestWait, SecondsSince(wanted));
  if (std::strcmp(outcome, "closed") == 0 && closedAt < 0) closedAt = endedAt;
  ::close(fd);
  std::printf("{\"mode\":\"slow\",\"pause_ms\":%d,\"mss\":%d,\"outcome\":\"%s\",\"closed_at\":%.1f,"
              "\"ended_at\":%.1f,\"bytes\":%zu,\"blocks\":%zu,\"longest_wait\":%.1f,\"seconds\":%.1f}\n",
              pauseMs, mss, outcome, closedAt, endedAt, bytes, blocks, longestWait, SecondsSince(start));
  return 0;
}

int Trickle(uint16_t port, const std::string& file, int everySeconds, int seconds) {
  const int fd = Connect(port, "", 0);
  if (fd < 0) return 1;
  const Clock::time_point start = Clock::now();
  if (!SendAll(fd, Request(file, "trickle"))) return 1;
  size_t bytes = 0;
  double closedAt = -1, last = 0;
  while (SecondsSince(start) < seconds) {
    if (!Established(fd)) {
      closedAt = SecondsSince(start);
      break;
    }
    if (everySeconds > 0 && SecondsSince(start) - last >= everySeconds) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) == 1) ++bytes;
      last = SecondsSince(start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(fd);
  std::printf("{\"mode\":\"trickle\",\"every_s\":%d,\"outcome\":\"%s\",\"bytes\":%zu,\"closed_at\":%.1f}\n",
              everySeconds, closedAt < 0 ? "open" : "closed", bytes, closedAt);
  return 0;
}

// Plain TCP, the link's own pace: BYTES to the first client that connects.
int Send(uint16_t port, size_t bytes, int seconds) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  socklen_t len = sizeof at;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    std::fprintf(stderr, "download_clients: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("PORT=%u\nREADY\n", ntohs(at.sin_port));
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  pollfd p{ls, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) != 1) return 1;
  const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(ls);
  if (fd < 0) return 1;
  timeval tv{};
  tv.tv_sec = std::max(1, seconds - static_cast<int>(SecondsSince(start)));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const bool sent = SendAll(fd, std::string(bytes, 'k'));
  ::close(fd);
  std::printf("{\"mode\":\"send\",\"bytes\":%zu,\"sent\":%s}\n", bytes, sent ? "true" : "false");
  return sent ? 0 : 1;
}

// Timed from the connection made, as the fast client is.
int Take(uint16_t port, int seconds) {
  const int fd = Connect(port, "", 0);
  if (fd < 0) return 1;
  const Clock::time_point start = Clock::now();
  size_t bytes = 0;
  bool ended = false;
  std::vector<char> buffer(1 << 16);
  while (!ended && SecondsSince(start) < seconds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (r > 0) bytes += static_cast<size_t>(r);
    ended = r == 0 || (r < 0 && errno != EINTR);
  }
  const double took = SecondsSince(start);
  ::close(fd);
  std::printf("{\"mode\":\"take\",\"outcome\":\"%s\",\"bytes\":%zu,\"seconds\":%.3f}\n",
              ended ? "finished" : "out_of_time", bytes, took);
  return ended ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--to") == 0) {
    g_target = argv[2];
    first = 3;
  }
  const int n = argc - first;
  char** a = argv + first;
  const std::string mode = n > 0 ? a[0] : "";
  auto arg = [&](int i) { return i < n ? std::atoi(a[i]) : 0; };
  const uint16_t port = static_cast<uint16_t>(arg(1));
  const std::string file = n > 2 ? a[2] : "";
  if (mode == "hold" && n == 5) return Hold(port, file, arg(3), arg(4));
  if (mode == "fast" && (n == 4 || n == 5)) return Fast(port, file, arg(3), n == 5 ? arg(4) : 600);
  if (mode == "slow" && n == 6) return Slow(port, file, arg(3), arg(4), arg(5));
  if (mode == "trickle" && n == 5) return Trickle(port, file, arg(3), arg(4));
  if (mode == "send" && n == 4) return Send(port, std::strtoull(a[2], nullptr, 10), arg(3));
  if (mode == "take" && n == 3) return Take(port, arg(2));
  std::fprintf(stderr, "usage: download_clients [--to ADDR] hold|fast|slow|trickle|send|take PORT ... (see the source)\n");
  return 2;
}
