/*
 * Drives many non-blocking TCP connections from a single poll loop, keeping a set number of
 * requests ahead of their replies and gathering counts and latencies. A round first checks
 * timeouts, tops up requests and closes finished connections, and only then polls and handles what
 * the sockets report. Incoming bytes pass through the connection's frame reader, and a reply is
 * paired with the oldest request still waiting there, so replies are taken to come in request
 * order. A failure on one connection ends that one and is counted, while the others carry on.
 */
#include "tools/gwclient/Runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "tools/gwclient/ClientBody.h"
#include "tools/gwclient/ClientFrame.h"
#include "tools/gwclient/Tags.h"

namespace kelv::gwclient {
namespace {

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Bytes from 0x80 up pass through, so UTF-8 stays intact. The range test uses the unsigned value
// because a signed char would make those bytes negative, and so less than 0x20.
std::string JsonEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  for (char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", u);
          out += esc;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string OneChar(char c) { return std::string(1, c); }

// The GBK bytes are turned into UTF-8 before JsonEscape sees them: the second byte of a GBK
// character can equal a backslash, which must not be escaped by itself.
void PrintReply(const Reply& r, const std::string& text, size_t conn, size_t seq, bool json) {
  const std::string message = GbkToUtf8(r.head.message);
  const std::string body = GbkToUtf8(text);
  std::string line;
  if (json) {
    line = "{\"conn\":" + std::to_string(conn) + ",\"seq\":" + std::to_string(seq) +
           ",\"status\":\"" + JsonEscape(GbkToUtf8(OneChar(r.head.status))) + "\",\"func\":\"" +
           JsonEscape(GbkToUtf8(r.head.funcId)) + "\",\"length\":" + std::to_string(r.head.length) +
           ",\"count\":\"" + JsonEscape(GbkToUtf8(r.head.count)) + "\",\"message\":\"" +
           JsonEscape(message) + "\",\"body\":\"" + JsonEscape(body) + "\"}\n";
  } else {
    line = "[conn " + std::to_string(conn) + " #" + std::to_string(seq) + "] Status=" +
           GbkToUtf8(OneChar(r.head.status)) + " FuncId=" + GbkToUtf8(r.head.funcId) +
           " Length=" + std::to_string(r.head.length) + " Count=" + GbkToUtf8(r.head.count) +
           " Message=" + message + "\n";
    if (!body.empty()) line += body + (body.back() == '\n' ? "" : "\n");
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// A connection goes from connecting (connected false) to open to done, where fd is -1 again. The
// bytes of out from outPos on are still to be sent.
struct Conn {
  int fd = -1;
  bool connected = false;
  bool done = false;
  size_t index = 0;
  size_t quota = 0;       // requests still to send
  size_t seq = 0;         // replies read so far
  Clock::time_point connectStart;
  std::string out;
  size_t outPos = 0;
  struct Waiting {
    Clock::time_point at;  // when it was sent
    uint64_t tag = 0;      // a tagged run's tag
  };
  std::deque<Waiting> waiting;  // unanswered requests, oldest first
  FrameReader reader;
};

class Loop {
 public:
  Loop(const RunConfig& c, RunStats& s) : cfg_(c), stats_(s) {}

  int Go() {
    if (!Resolve()) return 2;
    // Taken before the connects, so the time they need counts against loadSeconds and in the
    // reported seconds.
    start_ = Clock::now();
    if (cfg_.loadSeconds > 0)
      sendUntil_ = start_ + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(cfg_.loadSeconds));
    conns_.resize(cfg_.connections);
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      c.index = i;
      // The remainder goes to the first connections: 10 requests over 4 connections give quotas of
      // 3, 3, 2 and 2.
      c.quota = cfg_.count / cfg_.connections + (i < cfg_.count % cfg_.connections ? 1 : 0);
      if (!Open(c)) Fail(c, "cannot connect: " + std::string(std::strerror(errno)));
    }

    std::vector<pollfd> fds;
    std::vector<Conn*> owners;
    for (;;) {
      fds.clear();
      owners.clear();
      const auto now = Clock::now();
      for (Conn& c : conns_) {
        if (c.done) continue;
        if (CheckTimeout(c, now)) continue;
        if (c.connected) Fill(c, now);
        // The test on out keeps a connection open until a keep-alive sent alone has left, as
        // nothing waits for a reply to it.
        if (c.connected && c.quota == 0 && c.waiting.empty() && c.outPos == c.out.size()) {
          Finish(c);
          continue;
        }
        short ev = POLLIN;
        // POLLOUT is asked for only while connecting or with bytes left. An idle socket is nearly
        // always writable, so asking every time would make the loop spin.
        if (!c.connected || c.outPos < c.out.size()) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
        owners.push_back(&c);
      }
      if (fds.empty()) break;
      // The 50 ms limit brings the loop back to CheckTimeout and to the end of a load run even
      // when no socket stirs.
      if (::poll(fds.data(), fds.size(), 50) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "gwclient: poll: %s\n", std::strerror(errno));
        for (Conn* c : owners) Fail(*c, "stopped");
        break;
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        Conn& c = *owners[i];
        // A connection that failed inside Fill this round is still listed with fd -1, which poll
        // skips, leaving revents at 0.
        if (fds[i].revents == 0 || c.done) continue;
        if (!c.connected) {
          if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) Connected(c);
          continue;
        }
        // Errors and hang-ups go to Read too, where recv gives the errno or the end of the stream.
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) Read(c);
        // Read may have closed the connection, so done is tested again before the write.
        if (!c.done && (fds[i].revents & POLLOUT)) Write(c);
      }
    }
    stats_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    Percentiles();
    std::fflush(stdout);
    return stats_.errors == 0 ? 0 : 2;
  }

 private:
  bool Resolve() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(cfg_.host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      std::fprintf(stderr, "gwclient: cannot resolve %s: %s\n", cfg_.host.c_str(), ::gai_strerror(rc));
      return false;
    }
    // The hints ask for AF_INET alone, so the first result is a sockaddr_in and fits addr_. No
    // service was looked up, hence the port is set by hand.
    std::memcpy(&addr_, res->ai_addr, sizeof addr_);
    addr_.sin_port = htons(cfg_.port);
    ::freeaddrinfo(res);
    return true;
  }

  bool Open(Conn& c) {
    c.connectStart = Clock::now();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!BindSource(c.fd, cfg_, c.index)) return false;
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0) {
      c.connected = true;
      OnConnected(c);
      return true;
    }
    // EINPROGRESS means the connect is still under way; poll reports its end and Connected reads
    // the outcome.
    return errno == EINPROGRESS;
  }

  void Connected(Conn& c) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      Fail(c, "cannot connect: " + std::string(std::strerror(err)));
      return;
    }
    c.connected = true;
    OnConnected(c);
  }

  // With no quota the keep-alive is queued alone and leaves at the next POLLOUT. If it is empty,
  // the connection just finishes.
  void OnConnected(Conn& c) {
    if (c.quota == 0) c.out += cfg_.keepalive;
  }

  bool Sending(Clock::time_point now) const {
    return cfg_.loadSeconds <= 0 || now < sendUntil_;
  }

  void Fill(Conn& c, Clock::time_point now) {
    // Once the sending time is over the quota drops to 0, so the connection waits for the replies
    // it is owed and then finishes.
    if (!Sending(now)) c.quota = 0;
    bool added = false;
    while (c.quota > 0 && c.waiting.size() < cfg_.inflight) {
      uint64_t tag = 0;
      if (cfg_.ledger != nullptr && cfg_.makeRequest) {
        tag = cfg_.ledger->Next();
        c.out += cfg_.makeRequest(tag);
      } else {
        c.out += cfg_.request;
      }
      // The time is that of the round, taken before the send, so a latency includes any wait in
      // out.
      c.waiting.push_back({now, tag});
      --c.quota;
      ++stats_.sent;
      added = true;
    }
    if (added) Write(c);
  }

  // Sends until out is empty or the socket takes no more. What is left stays behind outPos, and
  // the loop then asks for POLLOUT.
  void Write(Conn& c) {
    while (c.outPos < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        Fail(c, "send failed: " + std::string(std::strerror(errno)));
        return;
      }
      c.outPos += static_cast<size_t>(n);
    }
    c.out.clear();
    c.outPos = 0;
  }

  void Read(Conn& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        Fail(c, "receive failed: " + std::string(std::strerror(errno)));
        return;
      }
      if (n == 0) {
        // An end of stream is normal only when no reply is owed and no request is left to send.
        if (!c.waiting.empty() || c.quota > 0)
          Fail(c, "the gateway closed the connection with " + std::to_string(c.waiting.size()) +
                      " replies outstanding");
        else
          Finish(c);
        return;
      }
      c.reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
      // False means Drain closed the connection, so its descriptor must not be read again.
      if (!Drain(c)) return;
    }
  }

  // Handles every whole reply the reader holds and returns true when it needs more bytes, false
  // once the connection has failed.
  bool Drain(Conn& c) {
    Reply r;
    std::string why;
    for (;;) {
      switch (c.reader.Next(r, &why)) {
        case FrameReader::Result::kNeedMore:
          return true;
        case FrameReader::Result::kError:
          Fail(c, "unreadable reply: " + why);
          return false;
        case FrameReader::Result::kReply:
          break;
      }
      if (c.waiting.empty()) {
        if (cfg_.ledger != nullptr) {
          // Counted, and the connection goes on: the run is to see how often.
          cfg_.ledger->Unasked();
          continue;
        }
        Fail(c, "a reply came that no request asked for");
        return false;
      }
      std::string text;
      try {
        // Deciphering comes before the pop, so a failure here leaves the request in waiting and
        // Fail counts it among those given up.
        text = DecodeReplyBody(r.body, cfg_.replyCipher);
      } catch (const SysError& e) {
        Fail(c, "cannot decipher the reply: " + GbkToUtf8(e.Message()));
        return false;
      }
      const auto now = Clock::now();
      const Conn::Waiting answered = c.waiting.front();
      latencies_.push_back(static_cast<float>(MsBetween(answered.at, now)));
      c.waiting.pop_front();
      ++stats_.received;
      if (cfg_.ledger != nullptr)
        cfg_.ledger->Answer(answered.tag, r.head.status == '0', text, GbkToUtf8(r.head.message));
      else if (cfg_.loadSeconds <= 0)
        PrintReply(r, text, c.index, c.seq, cfg_.json);
      ++c.seq;
    }
  }

  // Looking at the front alone is enough: waiting is in sending order, so no other request is
  // older.
  bool CheckTimeout(Conn& c, Clock::time_point now) {
    const double limitMs = cfg_.timeoutSeconds * 1000.0;
    if (!c.connected && MsBetween(c.connectStart, now) > limitMs) {
      Fail(c, "no connection within the timeout");
      return true;
    }
    if (!c.waiting.empty() && MsBetween(c.waiting.front().at, now) > limitMs) {
      Fail(c, "no reply within the timeout (" + std::to_string(c.waiting.size()) + " outstanding)");
      return true;
    }
    return false;
  }

  void Close(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.done = true;
  }

  void Finish(Conn& c) { Close(c); }

  // Ends a connection with an error. The count goes to the ledger before waiting is cleared, else
  // those requests would be lost from its totals. Errors count failures, not requests.
  void Fail(Conn& c, const std::string& why) {
    std::fprintf(stderr, "gwclient: connection %zu: %s\n", c.index, why.c_str());
    // What still waited will never be answered on this connection.
    if (cfg_.ledger != nullptr) cfg_.ledger->GivenUp(c.waiting.size());
    c.waiting.clear();
    ++stats_.errors;
    Close(c);
  }

  // Uses the nearest rank: of 5 latencies p50 is ceil(2.5) = 3, the third smallest, and of 10 p99
  // is ceil(9.9) = 10, the largest. Without replies the figures stay 0.
  void Percentiles() {
    if (latencies_.empty()) return;
    std::sort(latencies_.begin(), latencies_.end());
    auto at = [&](double q) {
      size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(latencies_.size())));
      if (rank == 0) rank = 1;
      return static_cast<double>(latencies_[rank - 1]);
    };
    stats_.p50Ms = at(0.50);
    stats_.p99Ms = at(0.99);
    stats_.maxMs = latencies_.back();
  }

  const RunConfig& cfg_;
  RunStats& stats_;
  sockaddr_in addr_{};
  Clock::time_point start_;
  Clock::time_point sendUntil_;
  std::vector<Conn> conns_;
  std::vector<float> latencies_;
};

}  // namespace

// Clears the caller's stats first, so nothing adds up across runs. Loop holds references to both
// arguments, which must live until Go returns.
int Run(const RunConfig& config, RunStats& stats) {
  stats = RunStats{};
  Loop loop(config, stats);
  return loop.Go();
}

// Adds in host order, then converts: with 3 sources, connections 0 to 4 take offsets 0, 1, 2, 0,
// 1. The port stays 0, so the system picks one, and a sources of 0 counts as 1.
bool BindSource(int fd, const RunConfig& config, size_t index) {
  if (config.from == 0) return true;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(config.from + static_cast<uint32_t>(index % std::max<size_t>(config.sources, 1)));
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// The rate is replies, not requests, over the whole run: 500 received in 2 s print as 250.0. A run
// of 0 seconds prints 0 instead of dividing.
std::string FormatSummary(const RunStats& s, bool json) {
  const double rate = s.seconds > 0 ? static_cast<double>(s.received) / s.seconds : 0;
  char buf[512];
  if (json)
    std::snprintf(buf, sizeof buf,
                  "{\"summary\":{\"sent\":%zu,\"received\":%zu,\"errors\":%zu,\"seconds\":%.3f,"
                  "\"per_second\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f}}\n",
                  s.sent, s.received, s.errors, s.seconds, rate, s.p50Ms, s.p99Ms, s.maxMs);
  else
    std::snprintf(buf, sizeof buf,
                  "sent %zu, received %zu, errors %zu in %.3f s: %.1f replies/s, "
                  "latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                  s.sent, s.received, s.errors, s.seconds, rate, s.p50Ms, s.p99Ms, s.maxMs);
  return buf;
}

}  // namespace kelv::gwclient
