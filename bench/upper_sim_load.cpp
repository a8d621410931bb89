// upper_sim_load: drives the simulated upper system's asynchronous link
// directly, the way the gateway does (the link library, the login, the codec
// and the request builder of the program), with no gateway in between. It
// tells how many answers the simulator itself gives per second, so that a
// gateway run through it can be checked for the simulator not being what
// limits it.
//
//   upper_sim_load --deploy PATH --port P --func ID --body TEXT
//                  [--window N] [--seconds S] [--json]
//
// One link connection (as the gateway keeps one) with N requests in flight
// (default 256); sends for S seconds (default 3), then waits at most 10 s for
// the answers outstanding. Prints one line: answers, failures (RetCode not 0),
// answers per second and latency p50/p99/max.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/Packet.h"
#include "messaging/TradeFunc/PrepareRequest.h"
#include "messaging/UpperHead.h"
#include "platform/AsyncLink.h"
#include "platform/Deployment.h"
#include "platform/LinkCodec.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace c32 = kelv::comm32;
namespace c32a = kelv::comm32a;

struct Config {
  std::string deploy, func, body;
  int port = 0;
  size_t window = 256;
  double seconds = 3;
  bool json = false;
};

// Each option but --json takes the next argument as its value. Text that is no number converts to
// 0 and fails the range check at the end, and a negative window turns into a huge size_t and fails
// the upper bound. An empty body is accepted.
bool ParseArgs(int argc, char** argv, Config& c) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      c.json = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--deploy") c.deploy = v;
    else if (a == "--func") c.func = v;
    else if (a == "--body") c.body = v;
    else if (a == "--port") c.port = std::atoi(v.c_str());
    else if (a == "--window") c.window = static_cast<size_t>(std::atol(v.c_str()));
    else if (a == "--seconds") c.seconds = std::atof(v.c_str());
    else return false;
  }
  return !c.deploy.empty() && !c.func.empty() && c.port > 0 && c.port < 65536 && c.window >= 1 &&
         c.window <= 100000 && c.seconds > 0 && c.seconds <= 600;
}

// A closed-loop load generator. Run starts the link and sleeps; the callbacks do the work:
// connecting sends the login, the first data completes it and fills the window, and each answer
// then triggers the next request until the sending time is over. Finish wakes Run with the
// outcome.
class Driver {
 public:
  Driver(const Config& c, std::string request) : cfg_(c), request_(std::move(request)) {}

  int Run() {
    // The callbacks are registered before Startup and AddConnect, so no event can come before its
    // handler is in place.
    lib_.SetCallBack(1, c32::ConnectedRoutine([this](int32_t, int32_t h, int32_t, int32_t) { OnConnected(h); }));
    lib_.SetCallBack(2, c32::DisconnectedRoutine([this](int32_t, int32_t) { Finish("the link closed"); }));
    lib_.SetCallBack(3, c32::DataRoutine([this](int32_t, int32_t h, const char* d, int32_t n) { OnData(h, d, n); }));
    lib_.SetCallBack(5, c32::StatusRoutine([this](int32_t, int32_t, int32_t, int32_t code, int32_t) {
      if (code == c32::kStatusConnectError) Finish("cannot connect");
    }));
    if (lib_.Startup() < 0 || lib_.AddConnect(c32::kKindTcpClient, "127.0.0.1", cfg_.port, 0, 0) < 0) {
      std::fprintf(stderr, "upper_sim_load: cannot start the link\n");
      return 2;
    }
    {
      std::unique_lock lock(mu_);
      // One limit covers connecting, login, sending and the last answers: with the default 3 s it
      // falls 23 s from here. The predicate also catches a Finish that came before the wait began.
      const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(cfg_.seconds + 20));
      cv_.wait_until(lock, limit, [this] { return finished_; });
      if (!finished_) failure_ = "no end within the time allowed";
    }
    // Report reads the link thread's counters without a lock, so the link is shut down first.
    lib_.Cleanup();
    return Report();
  }

 private:
  void OnConnected(int32_t h) {
    handle_ = h;
    char buf[c32a::kLoginReqBufBytes];
    // len goes in as the buffer's capacity and is then used as the length to send; Encode and
    // Decode are called the same way.
    int32_t len = sizeof buf;
    if (!codec_.GenerateLoginReq(buf, len, errorText_) || lib_.Send(h, buf, len) != len)
      Finish("cannot send the login");
  }

  // Each call is taken as one whole message: the first as the login answer, every later one as a
  // single encoded answer.
  void OnData(int32_t h, const char* data, int32_t count) {
    if (!loggedIn_) {
      if (!codec_.ProcessLoginAns(h, data, count, errorText_)) return Finish("the login was refused");
      loggedIn_ = true;
      // The clock starts after the login, so connecting and logging in do not lower the rate.
      start_ = Clock::now();
      sendUntil_ = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg_.seconds));
      // This burst sets the number in flight. Afterwards an answer removes one entry from sentAt_
      // and sends at most one new request, so the window is not exceeded.
      for (size_t i = 0; i < cfg_.window; ++i) SendOne();
      return;
    }
    int32_t outLen = static_cast<int32_t>(decoded_.size());
    if (!codec_.Decode(h, data, count, decoded_.data(), outLen, errorText_)) return Finish("an answer did not decode");
    kelv::TUpperHead head;
    if (!kelv::DecodeUpperHead(reinterpret_cast<const uint8_t*>(decoded_.data()), static_cast<size_t>(outLen), &head))
      return Finish("an answer had no header");
    const auto now = Clock::now();
    // Matching by PacketId lets answers come in any order. A second answer to the same request
    // finds its entry gone and ends the run as a failure.
    auto it = sentAt_.find(head.PacketId);
    if (it == sentAt_.end()) return Finish("an answer came that nobody asked for");
    latencies_.push_back(static_cast<float>(std::chrono::duration<double, std::milli>(now - it->second).count()));
    sentAt_.erase(it);
    ++answers_;
    // A refused request still counts as an answer and has its latency recorded; it also makes the
    // exit status 2.
    if (head.RetCode != 0) ++failures_;
    lastAnswer_ = now;
    // Past the sending time answers are no longer replaced, so sentAt_ drains; the answer that
    // empties it ends the run with an empty reason, meaning success.
    if (now < sendUntil_) SendOne();
    else if (sentAt_.empty()) Finish("");
  }

  void SendOne() {
    kelv::TUpperHead head;
    head.UpperFunc = static_cast<int16_t>(upperFunc_);
    head.PacketId = nextId_++;
    // The length covers the body alone, not the header placed in front of it. The body is the same
    // for every request; only PacketId changes.
    head.BodyLen = static_cast<int32_t>(request_.size());
    std::string plain;
    plain.reserve(kelv::kUpperHeadSize + request_.size());
    kelv::AppendUpperHead(plain, head);
    plain += request_;
    char out[c32a::kMaxEncodedBytes];
    int32_t len = sizeof out;
    if (!codec_.Encode(handle_, plain.data(), static_cast<int32_t>(plain.size()), out, len, errorText_))
      return Finish("a request did not encode (over 1024 bytes?)");
    // Stamped after encoding and before Send, so a latency includes queuing the request but not
    // encoding it.
    sentAt_.emplace(head.PacketId, Clock::now());
    if (lib_.Send(handle_, out, len) != len) Finish("a request could not be queued");
  }

  // The first reason wins and later calls change nothing, so a link closing after a normal end
  // does not turn it into a failure.
  void Finish(const std::string& why) {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    failure_ = why;
    cv_.notify_all();
  }

  int Report() {
    std::sort(latencies_.begin(), latencies_.end());
    // Nearest-rank percentile over the sorted latencies: with 250 of them, 0.99 gives ceil(247.5)
    // = 248, which is index 247. Raising the rank to at least 1 keeps the index from wrapping
    // below zero.
    auto at = [&](double q) {
      if (latencies_.empty()) return 0.0;
      size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(latencies_.size())));
      return static_cast<double>(latencies_[std::max<size_t>(rank, 1) - 1]);
    };
    // Measured up to the last answer, so answers arriving after sending stopped are counted
    // together with their time: 30,000 answers in 3.05 s give 9836.1 a second.
    const double seconds = answers_ ? std::chrono::duration<double>(lastAnswer_ - start_).count() : 0;
    const double rate = seconds > 0 ? static_cast<double>(answers_) / seconds : 0;
    if (cfg_.json)
      std::printf("{\"summary\":{\"answers\":%zu,\"failures\":%zu,\"seconds\":%.3f,\"per_second\":%.1f,"
                  "\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f}}\n",
                  answers_, failures_, seconds, rate, at(0.5), at(0.99), latencies_.empty() ? 0.0 : latencies_.back());
    else
      std::printf("answers %zu, failures %zu in %.3f s: %.1f answers/s, latency p50 %.3f ms, p99 %.3f ms\n",
                  answers_, failures_, seconds, rate, at(0.5), at(0.99));
    if (!failure_.empty()) std::fprintf(stderr, "upper_sim_load: %s\n", failure_.c_str());
    return failure_.empty() && failures_ == 0 ? 0 : 2;
  }

 public:
  // Set by main before Run, since every request header carries it.
  int32_t upperFunc_ = 0;

 private:
  // Held by reference, so the Config must outlive the Driver.
  const Config& cfg_;
  const std::string request_;
  c32::Library lib_;
  c32a::Codec codec_;
  char errorText_[c32a::kCodecErrorTextBytes] = {};
  // Allocated once and reused for every answer. Parentheses make the constant a size; in braces it
  // would be taken as a single element.
  std::vector<char> decoded_ = std::vector<char>(c32a::kMaxDecodedBytes);

  // The link thread's alone once the run has started.
  int32_t handle_ = 0;
  bool loggedIn_ = false;
  int32_t nextId_ = 1;
  // Send time of each request still in flight, by PacketId; an entry leaves when its answer comes.
  std::map<int32_t, Clock::time_point> sentAt_;
  std::vector<float> latencies_;
  size_t answers_ = 0, failures_ = 0;
  Clock::time_point start_, sendUntil_, lastAnswer_;

  // Guards finished_ and failure_ while the link runs, the only state the waiting thread shares
  // with the callbacks then.
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::string failure_;
};

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  if (!ParseArgs(argc, argv, cfg)) {
    std::fprintf(stderr,
                 "usage: upper_sim_load --deploy PATH --port P --func ID --body TEXT [--window N] "
                 "[--seconds S] [--json]\n");
    return 1;
  }
  std::string error;
  if (!kelv::LoadDeployment(cfg.deploy, &error)) {
    std::fprintf(stderr, "upper_sim_load: cannot load %s\n", cfg.deploy.c_str());
    return 1;
  }
  kelv::TPack pack;
  int32_t upperFunc = 0;
  // The request is built once, before the link starts, so building it costs nothing in the
  // measured time. Failures up to here exit with 1, those of the run with 2.
  if (!kelv::PrepareRequest(cfg.func, cfg.body, "127.0.0.1", pack, upperFunc, "")) {
    std::fprintf(stderr, "upper_sim_load: no upper request for %s with that body\n", cfg.func.c_str());
    return 1;
  }
  Driver driver(cfg, std::string(pack.Data()));
  driver.upperFunc_ = upperFunc;
  return driver.Run();
}
