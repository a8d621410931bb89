/*
 * Drives load at a gateway from several threads and prints one JSON line of results. RunLoad fills
 * a Plan, splits the connections among Workers, runs each on its own thread and adds up their
 * Totals after the join. A Worker is a single-threaded epoll loop over non-blocking connections,
 * so its state needs no lock; the atomic count of requests left is what the threads change in
 * common. The Mode decides what a connection does once it is up: refill on replies, send on a
 * schedule, write without reading, or just stay open. Latency is taken by pairing replies with
 * requests in the order they were sent.
 */
#include "tools/gwclient/LoadRun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "messaging/SysError.h"
#include "tools/gwclient/ClientBody.h"
#include "tools/gwclient/ClientFrame.h"

namespace kelv::gwclient {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxThreads = 64;
constexpr double kMaxRate = 10'000'000;
// Connects in progress at once in idle mode: a steady arrival of clients,
// not a burst of handshakes larger than any listen queue.
constexpr size_t kMaxConnectsInProgress = 256;
// The longest a worker sleeps, and so roughly how late it may notice a deadline that no socket
// event announces.
constexpr int kTickMs = 20;

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The whole text must be a number above 0 and up to max. Empty text is tested for itself because
// strtod stops at its terminator just as it does after a good number; errno catches overflow such
// as 1e999, and isfinite catches "inf" and "nan". On failure *out keeps its value.
bool ParsePositive(const std::string& v, double max, double* out) {
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(d) || d <= 0 || d > max) return false;
  *out = d;
  return true;
}

enum class Mode { kClosed, kOpen, kNeverRead, kIdle };

// A connection goes from connecting to connected to done, and done is final: there is no
// reconnect. Its index in the worker's vector is also its epoll tag, so that vector must not be
// reordered while the loop runs.
struct Conn {
  int fd = -1;
  bool connecting = false;  // a connect is in progress
  bool connected = false;
  bool done = false;
  bool wantWrite = false;   // EPOLLOUT is armed
  // Bytes queued for sending; those before outPos are already with the kernel.
  std::string out;
  size_t outPos = 0;
  std::deque<Clock::time_point> waiting;  // when each unanswered request was due
  FrameReader reader;
  Clock::time_point connectStart;
  size_t requestPos = 0;  // never-read: how much of the current request has gone
};

// Each worker fills its own copy without locking, and RunLoad reads it after the thread has been
// joined.
struct Totals {
  size_t sent = 0, received = 0, refused = 0, errors = 0, unsent = 0;
  size_t connected = 0, failed = 0, closedByPeer = 0;
  uint64_t bytesSent = 0;
  double openMs = 0;
  std::vector<float> latencies;
};

// What every worker shares, read-only but for the counters.
struct Plan {
  Plan(const RunConfig& r, Mode m) : run(r), mode(m) {}
  // A reference, so the configuration must outlive the plan and the workers that use it.
  const RunConfig& run;
  Mode mode;
  double ratePerThread = 0;
  sockaddr_in addr{};
  Clock::time_point start;
  Clock::time_point sendUntil;
  std::atomic<size_t> remaining{0};  // requests still to send in all
};

class Worker {
 public:
  Worker(Plan& plan, size_t connections) : plan_(plan), conns_(connections) {}
  // Run closes the connections itself at its normal end and Close sets fd to -1, so nothing is
  // closed twice here.
  ~Worker() {
    for (Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    if (timer_ >= 0) ::close(timer_);
    if (ep_ >= 0) ::close(ep_);
  }

  // Each round ends sending if time is up, sends what is due, fails what has waited too long, and
  // then sleeps until an event or the next tick. The timed modes stop once sending is over and
  // Quiet finds nothing outstanding, so late replies are still counted. Idle mode stops when its
  // hold is over. Either way the loop ends early if no connection is left.
  void Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      // Without epoll none of this worker's connections can be tried, so each counts as an error.
      totals_.errors += conns_.size();
      return;
    }
    if (plan_.mode == Mode::kOpen) {
      timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kTimerTag;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &ev);
      nextDue_ = plan_.start;
    }
    StartConnects();
    epoll_event events[256];
    for (;;) {
      const auto now = Clock::now();
      if (plan_.mode == Mode::kIdle) {
        // The hold is counted from the moment the last connect was settled, not from the start of
        // the run, so slow opening does not shorten it.
        if (allOpened_ && now >= holdUntil_) break;
      } else {
        if (now >= plan_.sendUntil) sending_ = false;
        if (plan_.mode == Mode::kOpen) SendDue(now);
        if (!sending_ && Quiet()) break;
      }
      CheckTimeouts(now);
      if (Finished()) break;
      const int n = ::epoll_wait(ep_, events, 256, kTickMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) Handle(events[i]);
      // Handling the events may have finished some connects, which frees places for the next ones.
      if (plan_.mode == Mode::kIdle) StartConnects();
    }
    if (plan_.mode == Mode::kOpen) totals_.unsent += UnsentDue();
    for (Conn& c : conns_) Close(c);
  }

  Totals& totals() { return totals_; }

 private:
  // No connection can have this index, so the timer shares the tag space with them.
  static constexpr uint64_t kTimerTag = ~uint64_t{0};

  // Idle mode opens connections as places come free; the other modes start them all on the first
  // call. Once the last idle connect has succeeded or failed, the opening time is recorded and the
  // hold begins, once only because of allOpened_.
  void StartConnects() {
    while (nextConnect_ < conns_.size() &&
           (plan_.mode != Mode::kIdle || inProgress_ < kMaxConnectsInProgress)) {
      Conn& c = conns_[nextConnect_];
      Open(c, nextConnect_);
      ++nextConnect_;
    }
    if (plan_.mode == Mode::kIdle && !allOpened_ && nextConnect_ == conns_.size() && inProgress_ == 0) {
      allOpened_ = true;
      totals_.openMs = MsBetween(plan_.start, Clock::now());
      holdUntil_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(plan_.run.loadSeconds));
    }
  }

  void Open(Conn& c, size_t index) {
    c.connectStart = Clock::now();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      FailConnect(c, errno);
      return;
    }
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!BindSource(c.fd, plan_.run, index)) {
      FailConnect(c, errno);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = index;
    // Must match the EPOLLOUT just set in ev, because Watch skips the system call when the flag
    // already has the wanted value.
    c.wantWrite = true;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    // Set and counted before connect is called, since connect may succeed at once, and both
    // Connected and FailConnect take this connection off the count again.
    c.connecting = true;
    ++inProgress_;
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&plan_.addr), sizeof plan_.addr) == 0) {
      Connected(c);
    } else if (errno != EINPROGRESS) {
      FailConnect(c, errno);
    }
  }

  void FailConnect(Conn& c, int err) {
    // A socket or bind failure comes here before the connect was counted, so inProgress_ is
    // lowered only if it had been raised.
    if (c.connecting) --inProgress_;
    c.connecting = false;
    ++totals_.failed;
    Fail(c, std::string("cannot connect: ") + std::strerror(err));
  }

  void Connected(Conn& c) {
    --inProgress_;
    c.connecting = false;
    c.connected = true;
    ++totals_.connected;
    switch (plan_.mode) {
      case Mode::kIdle:
        Watch(c, false);  // only a close from the other end is of interest
        break;
      // Done without Watch, which would find wantWrite already true and return with EPOLLIN still
      // set.
      case Mode::kNeverRead: {
        // From here on only the room to write is watched: input is never read.
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantWrite = true;
        WriteNeverRead(c);
        break;
      }
      case Mode::kClosed:
        Fill(c);
        break;
      case Mode::kOpen:
        Watch(c, false);
        // Requests may have come due while no connection was up; the new one can take them at
        // once.
        SendDue(Clock::now());
        break;
    }
  }

  void Watch(Conn& c, bool write) {
    if (c.done || c.wantWrite == write) return;
    c.wantWrite = write;
    epoll_event ev{};
    // A never-reading client must not be told about input it will not read.
    ev.events = (plan_.mode == Mode::kNeverRead ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                (write ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Handle(const epoll_event& e) {
    if (e.data.u64 == kTimerTag) {
      // The read resets the timer; left unread, it would keep waking epoll_wait. The sending
      // itself is done by SendDue at the top of the next round.
      uint64_t expirations = 0;
      (void)!::read(timer_, &expirations, sizeof expirations);
      return;
    }
    Conn& c = conns_[e.data.u64];
    // An event can be out of date by the time it is reached: in open mode, handling one connection
    // may write to another and fail it while that one's event is still in the same batch.
    if (c.done) return;
    if (c.connecting) {
      // A non-blocking connect leaves its outcome in SO_ERROR; being writable alone does not mean
      // it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        FailConnect(c, err);
        return;
      }
      if (e.events & (EPOLLOUT | EPOLLIN)) Connected(c);
      return;
    }
    if (plan_.mode == Mode::kIdle) {
      if (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char b;
        // Peeking tells a close from data without taking the data: 0 is an orderly close, below 0
        // an error, and both count as closed by the peer.
        if (::recv(c.fd, &b, 1, MSG_PEEK) <= 0) {
          ++totals_.closedByPeer;
          Close(c);
        }
      }
      return;
    }
    if (plan_.mode == Mode::kNeverRead) {
      // epoll reports these two even though only EPOLLOUT was asked for, so a broken connection is
      // noticed without reading.
      if (e.events & (EPOLLHUP | EPOLLERR)) {
        ++totals_.closedByPeer;
        Close(c);
        return;
      }
      if (e.events & EPOLLOUT) WriteNeverRead(c);
      return;
    }
    if (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(c);
    // Read may have closed the connection, so done is tested again before writing.
    if (!c.done && (e.events & EPOLLOUT)) Write(c);
  }

  bool Sending(Clock::time_point now) const { return sending_ && now < plan_.sendUntil; }

  // Claims one request from the count shared by the threads. A plain subtraction could pass zero
  // and wrap when two threads go for the last one; here the loser gets the fresh value in left and
  // tries again or gives up. Relaxed order will do because the count guards no other data.
  bool TakeOne() {
    size_t left = plan_.remaining.load(std::memory_order_relaxed);
    while (left > 0)
      if (plan_.remaining.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    return false;
  }

  // Closed loop: tops the connection up to the inflight limit, and Read calls it again after
  // replies. The requests are gathered into one buffer and sent together: with a limit of 4 and 1
  // unanswered, 3 are added and go out in one Write.
  void Fill(Conn& c) {
    const auto now = Clock::now();
    bool added = false;
    while (!c.done && c.waiting.size() < plan_.run.inflight && Sending(now)) {
      if (!TakeOne()) {
        sending_ = false;
        break;
      }
      c.out += plan_.run.request;
      c.waiting.push_back(now);
      ++totals_.sent;
      added = true;
    }
    if (added) Write(c);
  }

  // Open loop: every request that has come due goes out on the next
  // connection with room; the rest wait, their due time kept.
  void SendDue(Clock::time_point now) {
    if (timer_ < 0) return;
    // The time between two requests of this worker. A rate of 1000 over 4 threads is 250 for each,
    // so 4 ms.
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / plan_.ratePerThread));
    while (sending_ && nextDue_ <= now && nextDue_ < plan_.sendUntil) {
      Conn* target = nullptr;
      // Looks at each connection at most once, going on from where the last search stopped, so the
      // load is spread evenly and a full set ends the search.
      for (size_t tried = 0; tried < conns_.size() && !target; ++tried) {
        Conn& c = conns_[roundRobin_];
        roundRobin_ = (roundRobin_ + 1) % conns_.size();
        if (c.connected && !c.done && c.waiting.size() < plan_.run.inflight) target = &c;
      }
      if (!target) break;  // every connection is full; a reply makes room
      if (!TakeOne()) {
        sending_ = false;
        break;
      }
      target->out += plan_.run.request;
      // The due time is stored, not the present, so that time spent waiting for room counts as
      // latency. Due at 100 ms, sent at 130 and answered at 135 gives 35 ms, not 5.
      target->waiting.push_back(nextDue_);
      ++totals_.sent;
      nextDue_ += interval;
      Write(*target);
    }
    if (nextDue_ >= plan_.sendUntil) sending_ = false;
    // If the next request is already due, the connections were full. Arming the timer for a past
    // moment would fire it at once and spin the loop, so it is set one tick ahead; a reply may
    // bring SendDue round sooner.
    if (sending_) ArmTimer(nextDue_ > now ? nextDue_ : now + std::chrono::milliseconds(kTickMs));
  }

  // Requests whose time came before the end but which never found room, worked out from how far
  // the schedule lags: 0.1 s behind at 250 a second is 25. A schedule that kept up gives 0.
  size_t UnsentDue() const {
    if (plan_.ratePerThread <= 0) return 0;
    const double overdue = std::chrono::duration<double>(std::min(plan_.sendUntil, Clock::now()) - nextDue_).count();
    return overdue > 0 ? static_cast<size_t>(overdue * plan_.ratePerThread) : 0;
  }

  // The time is absolute, which works because steady_clock on Linux reads CLOCK_MONOTONIC, the
  // clock the timer was created with.
  void ArmTimer(Clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  // Sends as much as the socket takes. When it is full, EPOLLOUT is armed and Handle calls back in
  // later, going on from outPos. The buffer is emptied only when all of it has gone, so requests
  // added meanwhile simply follow on. MSG_NOSIGNAL turns a broken connection into an error return
  // instead of SIGPIPE.
  void Write(Conn& c) {
    while (c.outPos < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          Watch(c, true);
          return;
        }
        Fail(c, std::string("send failed: ") + std::strerror(errno));
        return;
      }
      c.outPos += static_cast<size_t>(n);
    }
    c.out.clear();
    c.outPos = 0;
    Watch(c, false);
  }

  // Sends the same request over and over straight from the plan, with no buffer. If the socket
  // takes 60 of 100 bytes and is then full, requestPos stays at 60 and the next call sends the
  // other 40. Bytes count as they go; a request counts when its last byte has gone.
  void WriteNeverRead(Conn& c) {
    const std::string& r = plan_.run.request;
    while (Sending(Clock::now())) {
      const ssize_t n = ::send(c.fd, r.data() + c.requestPos, r.size() - c.requestPos, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          Watch(c, true);
          return;
        }
        ++totals_.closedByPeer;
        Close(c);
        return;
      }
      totals_.bytesSent += static_cast<uint64_t>(n);
      c.requestPos += static_cast<size_t>(n);
      if (c.requestPos == r.size()) {
        c.requestPos = 0;
        ++totals_.sent;
      }
    }
    // Time is up, so EPOLLOUT is dropped; a socket with room would otherwise wake the loop without
    // end.
    Watch(c, false);
  }

  void Read(Conn& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        Fail(c, std::string("receive failed: ") + std::strerror(errno));
        return;
      }
      if (n == 0) {
        // A close is an error only while replies are owed; after the last one it is an ordinary
        // end.
        if (!c.waiting.empty())
          Fail(c, "the server closed the connection with " + std::to_string(c.waiting.size()) +
                      " replies outstanding");
        else
          Close(c);
        return;
      }
      c.reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
      if (!Drain(c)) return;
      // A short read most likely emptied the socket, which saves a further call; if more has come,
      // level-triggered epoll reports it again.
      if (static_cast<size_t>(n) < sizeof buf) break;
    }
    if (plan_.mode == Mode::kClosed) Fill(c);
    else SendDue(Clock::now());
  }

  // Takes each complete reply out of the reader and pairs it with the oldest unanswered request.
  // False means the connection has been failed and closed, and the caller must not go on with it.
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
        Fail(c, "a reply came that no request asked for");
        return false;
      }
      totals_.latencies.push_back(static_cast<float>(MsBetween(c.waiting.front(), Clock::now())));
      c.waiting.pop_front();
      ++totals_.received;
      if (r.head.status != '0') ++totals_.refused;
      // Deciphering is a check here and its result is dropped. It comes after the latency is
      // recorded, so its cost is not part of that reply's figure.
      if (plan_.run.replyCipher != '0') {
        try {
          (void)DecodeReplyBody(r.body, plan_.run.replyCipher);
        } catch (const SysError&) {
          Fail(c, "cannot decipher a reply");
          return false;
        }
      }
    }
  }

  void CheckTimeouts(Clock::time_point now) {
    // The scan goes over all connections, so it runs at most once a tick however often events wake
    // the loop.
    if (now < nextTimeoutCheck_) return;
    nextTimeoutCheck_ = now + std::chrono::milliseconds(kTickMs);
    const double limitMs = plan_.run.timeoutSeconds * 1000.0;
    for (Conn& c : conns_) {
      if (c.done) continue;
      if (c.connecting && MsBetween(c.connectStart, now) > limitMs) {
        // The oldest request is at the front, so testing that one is enough.
        FailConnect(c, ETIMEDOUT);
      } else if (!c.waiting.empty() && MsBetween(c.waiting.front(), now) > limitMs) {
        Fail(c, "no reply within the timeout (" + std::to_string(c.waiting.size()) + " outstanding)");
      }
    }
  }

  // Nothing left to wait for on any connection.
  bool Quiet() const {
    for (const Conn& c : conns_)
      if (!c.done && (c.connecting || !c.waiting.empty() || c.outPos < c.out.size())) return false;
    return true;
  }

  // Unlike Quiet, this asks whether each connection is closed for good, which leaves the worker
  // nothing to do in whatever mode.
  bool Finished() const {
    if (nextConnect_ < conns_.size()) return false;
    for (const Conn& c : conns_)
      if (!c.done) return false;
    return true;
  }

  // May be called again on a closed connection. Closing the descriptor also takes it out of the
  // epoll set, so no separate removal is needed.
  void Close(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.done = true;
    c.connected = false;
  }

  void Fail(Conn& c, const std::string& why) {
    // Keeps it to one message and one error for a connection. The number printed is the index
    // within this worker, so two threads can report the same one.
    if (c.done) return;
    std::fprintf(stderr, "gwclient: connection %zu: %s\n", static_cast<size_t>(&c - conns_.data()),
                 why.c_str());
    ++totals_.errors;
    Close(c);
  }

  Plan& plan_;
  std::vector<Conn> conns_;
  Totals totals_;
  int ep_ = -1;
  int timer_ = -1;
  // Goes from true to false once and stays there: time is up, the shared count is used up, or the
  // schedule has reached its end.
  bool sending_ = true;
  Clock::time_point nextDue_;
  Clock::time_point nextTimeoutCheck_;
  size_t roundRobin_ = 0;
  size_t nextConnect_ = 0;
  size_t inProgress_ = 0;
  bool allOpened_ = false;
  Clock::time_point holdUntil_;
};

// Takes the first IPv4 address found. The lookup is given no service name, so the port is put in
// afterwards.
bool Resolve(const RunConfig& run, sockaddr_in& addr) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(run.host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    std::fprintf(stderr, "gwclient: cannot resolve %s: %s\n", run.host.c_str(), ::gai_strerror(rc));
    return false;
  }
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  addr.sin_port = htons(run.port);
  ::freeaddrinfo(res);
  return true;
}

// Nearest-rank percentile of values sorted in ascending order: with 5 values and q 0.5, ceil(2.5)
// is rank 3, the middle one. A rank of 0 is raised to 1, and no values give 0.
double Percentile(const std::vector<float>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  if (rank == 0) rank = 1;
  return static_cast<double>(sorted[rank - 1]);
}

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kClosed: return "closed";
    case Mode::kOpen: return "open";
    case Mode::kNeverRead: return "never-read";
    case Mode::kIdle: return "idle";
  }
  return "?";
}

}  // namespace

// False means the name is not one of these options and the caller may try it elsewhere. A bad
// value still returns true, with *error set, so the caller has to look at both. value is called
// only for options that take one.
bool ParseLoadOption(const std::string& name, const std::function<std::string()>& value,
                     LoadOptions& o, std::string* error) {
  if (name == "--threads") {
    double d = 0;
    const std::string v = value();
    if (!ParsePositive(v, kMaxThreads, &d) || d != std::floor(d))
      *error = "--threads must be a whole number from 1 to " + std::to_string(kMaxThreads);
    o.threads = static_cast<size_t>(d);
  } else if (name == "--rate") {
    if (!ParsePositive(value(), kMaxRate, &o.rate)) *error = "--rate must be requests per second above 0";
  } else if (name == "--never-read") {
    o.neverRead = true;
  } else if (name == "--idle") {
    if (!ParsePositive(value(), 3600, &o.idleSeconds)) *error = "--idle must be seconds above 0 and at most 3600";
  } else {
    return false;
  }
  return true;
}

// Returns an empty string when the options fit together. Capping threads at the number of
// connections gives each worker at least one.
std::string CheckLoadOptions(const LoadOptions& o, const RunConfig& run) {
  const int modes = (o.rate > 0) + o.neverRead + (o.idleSeconds > 0);
  if (modes > 1) return "--rate, --never-read and --idle exclude each other";
  if ((o.rate > 0 || o.neverRead) && run.loadSeconds <= 0) return "--rate and --never-read need --load SECONDS";
  if (o.idleSeconds > 0 && run.loadSeconds > 0) return "--idle and --load exclude each other";
  const size_t threads = std::max<size_t>(o.threads, 1);
  if (threads > run.connections) return "--threads must not be above --connections";
  return "";
}

int RunLoad(const RunConfig& run, const LoadOptions& o) {
  Mode mode = Mode::kClosed;
  if (o.rate > 0) mode = Mode::kOpen;
  if (o.neverRead) mode = Mode::kNeverRead;
  if (o.idleSeconds > 0) mode = Mode::kIdle;
  const size_t threads = std::max<size_t>(o.threads, 1);

  // A copy, because idle mode puts its hold time into loadSeconds, where the workers look for it.
  RunConfig config = run;
  if (mode == Mode::kIdle) config.loadSeconds = o.idleSeconds;  // the hold
  Plan plan(config, mode);
  if (!Resolve(config, plan.addr)) return 2;
  plan.ratePerThread = o.rate / static_cast<double>(threads);
  // Only the closed and open modes draw on this count; the others are bounded by time.
  plan.remaining = mode == Mode::kClosed || mode == Mode::kOpen ? config.count : SIZE_MAX;
  plan.start = Clock::now();
  plan.sendUntil = plan.start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(config.loadSeconds));

  // The remainder goes to the first workers, one each: 10 connections on 4 threads make 3, 3, 2
  // and 2.
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t t = 0; t < threads; ++t)
    workers.push_back(std::make_unique<Worker>(
        plan, config.connections / threads + (t < config.connections % threads ? 1 : 0)));
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w] { w->Run(); });
  for (auto& t : running) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - plan.start).count();

  Totals all;
  for (auto& w : workers) {
    Totals& t = w->totals();
    all.sent += t.sent;
    all.received += t.received;
    all.refused += t.refused;
    all.errors += t.errors;
    all.unsent += t.unsent;
    all.connected += t.connected;
    all.failed += t.failed;
    all.closedByPeer += t.closedByPeer;
    all.bytesSent += t.bytesSent;
    // The workers open their connections side by side, so the slowest one gives the time for the
    // whole; the counts are added up.
    all.openMs = std::max(all.openMs, t.openMs);
    all.latencies.insert(all.latencies.end(), t.latencies.begin(), t.latencies.end());
  }

  char line[768];
  int rc = 0;
  if (mode == Mode::kIdle) {
    std::snprintf(line, sizeof line,
                  "{\"idle\":{\"connections\":%zu,\"connected\":%zu,\"failed\":%zu,\"open_ms\":%.1f,"
                  "\"closed_by_peer\":%zu,\"seconds\":%.3f}}\n",
                  config.connections, all.connected, all.failed, all.openMs, all.closedByPeer, seconds);
    rc = all.connected == config.connections && all.closedByPeer == 0 ? 0 : 2;
  } else if (mode == Mode::kNeverRead) {
    std::snprintf(line, sizeof line,
                  "{\"never_read\":{\"connections\":%zu,\"connected\":%zu,\"requests_sent\":%zu,"
                  "\"bytes_sent\":%llu,\"closed_by_peer\":%zu,\"seconds\":%.3f}}\n",
                  config.connections, all.connected, all.sent,
                  static_cast<unsigned long long>(all.bytesSent), all.closedByPeer, seconds);
    // A server that drops a client which does not read is reported but does not fail the run; only
    // a missing connection does.
    rc = all.connected == config.connections ? 0 : 2;
  } else {
    // Percentiles of single threads cannot be combined, so the latencies are merged first and
    // sorted once.
    std::sort(all.latencies.begin(), all.latencies.end());
    const double rate = seconds > 0 ? static_cast<double>(all.received) / seconds : 0;
    std::snprintf(line, sizeof line,
                  "{\"summary\":{\"mode\":\"%s\",\"threads\":%zu,\"connections\":%zu,\"target_rate\":%.1f,"
                  "\"sent\":%zu,\"received\":%zu,\"errors\":%zu,\"refused\":%zu,\"unsent\":%zu,"
                  "\"seconds\":%.3f,\"per_second\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f}}\n",
                  ModeName(mode), threads, config.connections, o.rate, all.sent, all.received,
                  all.errors, all.refused, all.unsent, seconds, rate, Percentile(all.latencies, 0.50),
                  Percentile(all.latencies, 0.99), all.latencies.empty() ? 0.0 : all.latencies.back());
    // Refused and unsent requests show in the summary but do not change the exit code.
    rc = all.errors == 0 && all.received == all.sent ? 0 : 2;
  }
  std::fputs(line, stdout);
  std::fflush(stdout);
  return rc;
}

}  // namespace kelv::gwclient
