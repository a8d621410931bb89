// The broadcast relay's fan-out: 100 type "8" notices to 4096 registration
// records (256 addresses, 16 ports each) through a real UDP socket, as the
// send tick does it. "Whole" sends a tick's messages in one go, as the relay
// always did; "Sliced" sends them in slices of kRelaySendsPerSlice, as the
// service loop now runs them (each slice is followed by whatever else waits
// on the loop). sends_per_s is the relay rate; slice_us is the longest a
// client's request can wait behind the relay.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "service/Broadcast/Relay.h"

namespace {

using namespace kelv;

// With every notice going to every record, one iteration comes to 256 * 16 * 100 = 409,600 sends.
constexpr int kAddresses = 256, kPortsEach = 16, kNotices = 100;

// Sinks on 16 ports of the wildcard address; a thread drains them so the
// loopback never refuses.
class Sinks {
 public:
  Sinks() {
    for (int i = 0; i < kPortsEach; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // The port stays 0 from the zeroed struct, so bind lets the kernel choose a free one;
      // getsockname then reads it back for Setup to register.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      int size = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
    // Started last, once fds_ is complete: the thread reads that vector without a lock, and
    // nothing changes it while the thread runs.
    drain_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        bool any = false;
        // The sockets are non-blocking, so recv returns -1 once one is empty and the scan moves
        // on. The thread sleeps only after a full pass that found nothing.
        for (int fd : fds_)
          while (::recv(fd, buf, sizeof buf, 0) >= 0) any = true;
        if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // The thread must be joined before the sockets are closed, or it could still call recv on a
  // descriptor number already released or reused.
  ~Sinks() {
    stop_ = true;
    drain_.join();
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<uint16_t>& Ports() const { return ports_; }

 private:
  std::vector<int> fds_;
  std::vector<uint16_t> ports_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// What the service's socket sender does: one non-blocking sendto each.
class UdpSender : public IDatagramSender {
 public:
  UdpSender() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpSender() override { ::close(fd_); }
  void SendTo(const std::string& address, uint16_t port, const std::string& bytes) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // An address that does not parse is skipped. The result of sendto is dropped too, so a
    // datagram the kernel cannot take at once is lost without the caller hearing of it.
    if (::inet_aton(address.c_str(), &to.sin_addr) == 0) return;
    (void)::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
};

struct AllIn : ILoginQuery {
  bool IsLoggedIn(int32_t, const std::string&) override { return true; }
};
struct NoLog : IRelayLog {
  void WriteLog(int32_t, const std::string&) override {}
};

// The relay is constructed from the tables, logins and log, so those are declared above it: they
// exist before it and are destroyed after it.
struct Setup {
  Sinks sinks;
  UdpSender sender;
  std::mutex lock;
  std::deque<std::string> queue;
  std::deque<TBroadcastClient> clients;
  uint8_t subscribed = 0;
  AllIn logins;
  NoLog log;
  TBroadcastRelay relay{TBroadcastTables{lock, queue, clients, subscribed}, logins, log};
  std::string datagram;

  Setup() {
    TRelaySettings s;
    // The same address both benchmarks name as the origin when they call OnReceiverDatagram.
    s.UpperAddresses = {"127.0.0.1"};
    relay.Configure(s);
    for (int a = 0; a < kAddresses; ++a)
      for (int p = 0; p < kPortsEach; ++p) {
        const std::string address = "127.3." + std::to_string(a / 200) + "." + std::to_string(1 + a % 200);
        relay.OnRegistrationDatagram(sender, "\x01" + std::to_string(91000001 + a) + "|", address,
                                     sinks.Ports()[static_cast<size_t>(p)]);
      }
    for (int i = 0; i < kNotices; ++i) {
      const std::string text = "notice " + std::to_string(i) + " to every registered client";
      char len[8];
      // The length counts the text alone, without type or length digits. Notice 0 has 35
      // characters and becomes "800035notice 0 to every...", and the 100 notices are joined into
      // one string.
      std::snprintf(len, sizeof len, "%05zu", text.size());
      datagram += "8" + std::string(len) + text;
    }
  }
};

// The count taken after Setup is subtracted, so only sends made by the timed loop enter the rate.
void Report(benchmark::State& state, const TBroadcastRelay& relay, int64_t relayedBefore) {
  const double sends = static_cast<double>(relay.Counts().Relayed - relayedBefore);
  state.counters["sends_per_s"] = benchmark::Counter(sends, benchmark::Counter::kIsRate);
  state.counters["records"] = static_cast<double>(kAddresses * kPortsEach);
}

void BM_RelayFanOutWhole(benchmark::State& state) {
  Setup s;
  const int64_t before = s.relay.Counts().Relayed;
  for (auto _ : state) {
    s.relay.OnReceiverDatagram(s.datagram, "127.0.0.1");
    s.relay.SendTick();
  }
  Report(state, s.relay, before);
}

void BM_RelayFanOutSliced(benchmark::State& state) {
  Setup s;
  const int64_t before = s.relay.Counts().Relayed;
  double longest = 0, slices = 0, spent = 0;
  for (auto _ : state) {
    s.relay.OnReceiverDatagram(s.datagram, "127.0.0.1");
    bool more = true;
    // SendTick opens the tick and Sending tells whether anything is left; after that SendMore
    // answers both. The loop runs until nothing is left, so an iteration hands no unsent work to
    // the next.
    for (bool first = true; more; first = false) {
      const auto t0 = std::chrono::steady_clock::now();
      if (first) {
        s.relay.SendTick(kRelaySendsPerSlice);
        more = s.relay.Sending();
      } else {
        more = s.relay.SendMore(kRelaySendsPerSlice);
      }
      // Only the sending calls are timed here, not OnReceiverDatagram. slice_us is the mean over
      // all slices and slice_max_us the longest single one.
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      longest = std::max(longest, us);
      spent += us;
      ++slices;
    }
  }
  Report(state, s.relay, before);
  state.counters["slice_us"] = slices > 0 ? spent / slices : 0;
  state.counters["slice_max_us"] = longest;
}

// Wall-clock time is used for the iterations and the rate, so time the sending thread spends
// waiting counts as well.
BENCHMARK(BM_RelayFanOutWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RelayFanOutSliced)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
