// Download clients for bench/download_conns.sh, on loopback: connections that
// ask for a file and never read, one fast client, and slow readers at a
// chosen pace. Each prints what it saw as one line of JSON.
//
//   download_clients hold  PORT FILE N SECONDS       N connections from N source
//                                                    addresses, never reading;
//                                                    READY once all have asked
//   download_clients fast  PORT FILE JOBS            JOBS downloads of FILE at once
//                                                    on one connection, read at once
//   download_clients slow  PORT FILE PAUSE_MS MSS SECONDS   one block, then a pause
//   download_clients trickle PORT FILE EVERY_S SECONDS      one byte every EVERY_S s
//
// FILE is the path below the gateway's Download folder (plain, cipher '0').
// Every mode ends by itself within SECONDS (fast: when its files are done).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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
  ::inet_aton("127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 0: the bytes came; 1: the connection ended; 2: nothing came in time.
int ReadExactly(int fd, char* into, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 2;
    if (r <= 0) return 1;
    got += static_cast<size_t>(r);
  }
  return 0;
}

struct Reply {
  char head[80];
  std::string body;
};

int ReadReply(int fd, Reply& r) {
  if (const int e = ReadExactly(fd, r.head, 80)) return e;
  const size_t length = std::strtoul(std::string(r.head + 26, 5).c_str(), nullptr, 10);
  r.body.resize(length);
  return length ? ReadExactly(fd, r.body.data(), length) : 0;
}

void SetReceiveTimeout(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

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
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED) ++open;
    ::close(fd);
  }
  std::printf("{\"mode\":\"hold\",\"connections\":%d,\"still_open\":%d}\n", n, open);
  return 0;
}

int Fast(uint16_t port, const std::string& file, int jobs) {
  const int fd = Connect(port, "", 0);
  if (fd < 0) return 1;
  SetReceiveTimeout(fd, 30);
  std::string requests;
  for (int i = 0; i < jobs; ++i) requests += Request(file, "fast" + std::to_string(i));
  const Clock::time_point start = Clock::now();
  if (!SendAll(fd, requests)) return 1;
  size_t bytes = 0;
  int done = 0, refused = 0;
  Reply r;
  while (done + refused < jobs) {
    if (ReadReply(fd, r) != 0) break;
    if (r.head[25] != '0') {
      ++refused;
      continue;
    }
    bytes += r.body.size();
    if (r.head[16] != '1') ++done;
  }
  const double took = SecondsSince(start);
  ::close(fd);
  std::printf("{\"mode\":\"fast\",\"jobs\":%d,\"done\":%d,\"refused\":%d,\"bytes\":%zu,\"seconds\":%.3f,"
              "\"bytes_per_second\":%.0f}\n",
              jobs, done, refused, bytes, took, took > 0 ? static_cast<double>(bytes) / took : 0.0);
  return done == jobs ? 0 : 1;
}

// Prints a progress line every 30 s and the outcome at the end.
int Slow(uint16_t port, const std::string& file, int pauseMs, int mss, int seconds) {
  const int fd = Connect(port, "", mss);
  if (fd < 0) return 1;
  SetReceiveTimeout(fd, 1);
  const Clock::time_point start = Clock::now();
  if (!SendAll(fd, Request(file, "slow"))) return 1;
  size_t bytes = 0, blocks = 0;
  const char* outcome = "open";
  double next = 30, endedAt = -1, closedAt = -1;
  Reply r;
  for (;;) {
    const double now = SecondsSince(start);
    if (now >= seconds) break;
    if (now >= next) {
      std::printf("{\"mode\":\"slow\",\"at\":%.0f,\"bytes\":%zu}\n", now, bytes);
      std::fflush(stdout);
      next += 30;
    }
    // The gateway's close shows here at once; the bytes before it are
    // still read, as a client would.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (closedAt < 0 &&
        (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED))
      closedAt = SecondsSince(start);
    const int e = ReadReply(fd, r);
    if (e == 1) {
      outcome = "closed";
      endedAt = SecondsSince(start);
      break;
    }
    if (e == 2) continue;
    bytes += r.body.size();
    ++blocks;
    if (r.head[16] != '1') {
      outcome = "finished";
      endedAt = SecondsSince(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  ::close(fd);
  std::printf("{\"mode\":\"slow\",\"pause_ms\":%d,\"mss\":%d,\"outcome\":\"%s\",\"closed_at\":%.1f,"
              "\"ended_at\":%.1f,\"bytes\":%zu,\"blocks\":%zu,\"seconds\":%.1f}\n",
              pauseMs, mss, outcome, closedAt, endedAt, bytes, blocks, SecondsSince(start));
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
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED) {
      closedAt = SecondsSince(start);
      break;
    }
    if (SecondsSince(start) - last >= everySeconds) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) == 1) ++bytes;
      last = SecondsSince(start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(fd);
  std::printf("{\"mode\":\"trickle\",\"every_s\":%d,\"bytes\":%zu,\"closed_at\":%.1f}\n", everySeconds, bytes,
              closedAt);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return i < argc ? std::atoi(argv[i]) : 0; };
  const uint16_t port = static_cast<uint16_t>(arg(2));
  const std::string file = argc > 3 ? argv[3] : "";
  if (mode == "hold" && argc == 6) return Hold(port, file, arg(4), arg(5));
  if (mode == "fast" && argc == 5) return Fast(port, file, arg(4));
  if (mode == "slow" && argc == 7) return Slow(port, file, arg(4), arg(5), arg(6));
  if (mode == "trickle" && argc == 6) return Trickle(port, file, arg(4), arg(5));
  std::fprintf(stderr, "usage: download_clients hold|fast|slow|trickle PORT FILE ... (see the source)\n");
  return 2;
}
