/*
 * Lets a test drive the worker with no network. Requests made by MakeRequest are queued in
 * FakeHost; the worker takes them and sends its own through FakeLink, which decodes each one, gets
 * an answer from the test's script and plays it back on the receives, and the finished replies end
 * up in FakeHost. A receive has meaning only after a send, which prepares the answer. Worker and
 * test run on different threads, so the records of requests, replies and log lines are kept under
 * mutexes, while plain fields such as sendError and env have no lock and must not be changed while
 * the worker may read them.
 */
#pragma once
// A scripted upper system and a host for the worker thread's tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "platform/Deployment.h"
#include "service/GetResult/GetResult.h"

namespace kelv::test {

// One request the worker sent upstream, its columns in order.
struct SentRequest {
  int16_t func = 0;
  int32_t packetId = 0;
  std::vector<std::string> names;
  // Holds one value for each name: if a column is sent twice, names lists it twice and the later
  // value stays here.
  std::map<std::string, std::string> values;
  std::string Get(const std::string& name) const {
    auto it = values.find(name);
    // Throws instead of giving an empty text, so that a column left out is not mistaken for one
    // sent empty.
    if (it == values.end()) throw std::out_of_range("no column " + name);
    return it->second;
  }
  bool Has(const std::string& name) const { return values.count(name) != 0; }
};

struct UpperReply {
  int32_t retCode = 0;
  std::string body;
  // A negative number means foreign frames without end, so the real answer is never delivered.
  int foreignFramesBefore = 0;  // frames with another PacketId sent first
};

// An answer packet of one section.
inline std::string AnswerPacket(const std::vector<std::string>& names,
                                const std::vector<std::vector<std::string>>& rows) {
  TPack p;
  TPackSection& s = p.Section(0);
  // The column count comes from the names alone, so each row must have as many values as there are
  // names. With no rows the packet has only its header and names.
  s.WriteHeader(static_cast<int32_t>(names.size()), static_cast<int32_t>(rows.size()));
  for (const auto& n : names) s.AddName(n);
  for (const auto& r : rows)
    for (const auto& v : r) s.AddValue(std::string_view(v));
  return std::string(p.Data());
}
inline UpperReply Ok(const std::vector<std::string>& names,
                     const std::vector<std::vector<std::string>>& rows) {
  return {0, AnswerPacket(names, rows)};
}
inline UpperReply UpperError(int32_t code, const std::string& info) {
  return {code, AnswerPacket({"error_info"}, {{info}})};
}

// Works out the whole answer during SendFrame and hands it out in RecvFrame; the accessors below
// describe the frame received last.
class FakeLink : public IUpperLink {
 public:
  using Script = std::function<UpperReply(const SentRequest&)>;

  explicit FakeLink(Script script = {}) : script_(std::move(script)) {}

  bool Connected() const override { return connected_; }
  void Open() override {
    // Counted before the failures, so refused attempts are included.
    ++opens;
    if (!openError.empty()) throw SysError(openError);
    if (refused) throw SysError("connect refused");
    connected_ = true;
  }
  void Close() override { connected_ = false; }
  void SetAskOnTimeout(bool ask) override { askOnTimeout = ask; }
  void SendFrame(uint16_t, int16_t upperFunc, int32_t packetId, const uint8_t* data, int32_t len,
                 int timeout) override {
    // Thrown before anything is recorded: a failed send does not show in Sent and never reaches
    // the script.
    if (!sendError.empty()) throw SysError(sendError);
    sendTimeout = timeout;
    SentRequest r;
    r.func = upperFunc;
    r.packetId = packetId;
    TUnpack u;
    u.ParseAnswer(data, len);
    const TUnpackSection& s = u.Section(0);
    for (int32_t c = 0; c < s.ColCount(); ++c) r.names.push_back(s.ColumnName(c));
    // The fields lie in one flat list, names first and then the rows. With 3 columns, 0 to 2 are
    // names and 3 to 5 the first row, the only one read, so a request needs at least one row.
    for (int32_t c = 0; c < s.ColCount(); ++c)
      r.values[r.names[static_cast<size_t>(c)]] = s.Fields()[static_cast<size_t>(s.ColCount() + c)].AsString();
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent.push_back(r);
    }
    // The lock is released by now, so this hook and the script may call Sent() without blocking
    // themselves. The hook runs before the answer exists and can change the scene first, for
    // example drop the client.
    if (beforeAnswer) beforeAnswer(r);
    reply_ = script_ ? script_(r) : UpperReply{};
    pendingId_ = packetId;
    foreignLeft_ = reply_.foreignFramesBefore;
  }
  void RecvFrame(int timeout) override {
    recvTimeout = timeout;
    if (foreignLeft_ < 0) {
      // Endless foreign frames: a peer that never answers this request.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // One off the awaited id, so it never matches; the code and payload stay as they were. The
      // timeout is not applied here, so only a limit of the caller's own ends the wait.
      packetId_ = pendingId_ + 1;
      return;
    }
    // With foreignFramesBefore at 2, two receives give a stale frame under another id and the
    // third gives the answer.
    if (foreignLeft_ > 0) {
      --foreignLeft_;
      packetId_ = pendingId_ + 1000;
      retCode_ = 0;
      payload_ = AnswerPacket({"stale"}, {{"x"}});
      return;
    }
    // Nothing is used up: further receives give the same answer again until the next send.
    packetId_ = pendingId_;
    retCode_ = reply_.retCode;
    payload_ = reply_.body;
  }
  int32_t AnsPacketId() const override { return packetId_; }
  int32_t ReturnCode() const override { return retCode_; }
  // The view points into payload_ and is valid only until the next RecvFrame.
  std::string_view Payload() const override { return payload_; }

  std::vector<SentRequest> Sent() {
    // Returns a copy made under the lock, so a test can look through it while the worker goes on
    // sending.
    std::lock_guard<std::mutex> lock(mu_);
    return sent;
  }
  void SetConnected(bool c) { connected_ = c; }

  std::atomic<int> opens{0};
  std::string openError;
  // The upper system cannot be reached: Open fails. Set from any thread.
  std::atomic<bool> refused{false};
  std::string sendError;
  bool askOnTimeout = true;
  int sendTimeout = 0;
  int recvTimeout = 0;
  // Called on the worker thread after a request was recorded.
  std::function<void(const SentRequest&)> beforeAnswer;

 private:
  Script script_;
  std::mutex mu_;
  std::vector<SentRequest> sent;
  // Starts connected, so a test of the connecting path has to call SetConnected(false) first.
  std::atomic<bool> connected_{true};
  UpperReply reply_;
  int32_t pendingId_ = 0;
  int foreignLeft_ = 0;
  int32_t packetId_ = 0;
  int32_t retCode_ = 0;
  std::string payload_;
};

struct SentReply {
  int32_t slot;
  ConnId id;
  std::string bytes;
};

class FakeHost : public IWorkerHost {
 public:
  bool TakeRequest(TWorkerRequest& out) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Takes the oldest request meant for the worker and steps over the others, which keep their
    // places in the queue.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (IsWorkerFuncId(it->Head)) {
        out = std::move(*it);
        queue.erase(it);
        return true;
      }
    }
    return false;
  }
  bool RequestWaiting() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : queue)
      if (IsWorkerFuncId(r.Head)) return true;
    return false;
  }
  bool ConnectionAlive(int32_t slot, ConnId id) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Slot and id must both match, so a slot taken over by a new connection does not count as the
    // old one.
    return alive.count({slot, id}) != 0;
  }
  bool SendToClient(int32_t slot, ConnId id, const std::string& bytes) override {
    if (!sendError.empty()) throw SysError(sendError);
    std::lock_guard<std::mutex> lock(mu_);
    // Noted before the check below, so a send to a connection that is gone is included, while one
    // that fails with sendError is not.
    sendThreads.push_back(std::this_thread::get_id());
    if (alive.count({slot, id}) == 0) return false;
    replies.push_back({slot, id, bytes});
    cv_.notify_all();
    return true;
  }
  void WriteLog(int32_t kind, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    logs.emplace_back(kind, text);
    cv_.notify_all();
  }
  void AppendLogLine(const std::string& fileName, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    appended.emplace_back(fileName, text);
  }
  // Wakes nobody: a WaitFor on this count alone looks again only when a reply or log line arrives
  // or its time runs out.
  void AddProcessedCount() override { ++processed; }
  TWorkerEnv Env() override { return env; }
  std::string LocalAddress() override { return "10.9.8.7"; }

  void Queue(TWorkerRequest r, bool connected = true) {
    std::lock_guard<std::mutex> lock(mu_);
    // Entered under the same lock as the request, so the worker cannot take a request whose
    // connection is not yet known. Passing false adds nothing but does not remove an entry made
    // earlier.
    if (connected) alive.insert({r.Slot, r.ConnId});
    queue.push_back(std::move(r));
  }
  // Waits (up to a generous bound) until pred holds; the bound only keeps a
  // broken worker from hanging the test run.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    // pred runs with mu_ held, so it must read the fields directly; ReplyCount or LogCount would
    // lock the same mutex again and hang. The result is false when the time runs out.
    return cv_.wait_for(lock, std::chrono::seconds(20), pred);
  }
  size_t ReplyCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return replies.size();
  }
  size_t LogCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs.size();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TWorkerRequest> queue;
  std::set<std::pair<int32_t, ConnId>> alive;
  std::vector<SentReply> replies;
  std::vector<std::pair<int32_t, std::string>> logs;
  std::vector<std::pair<std::string, std::string>> appended;
  std::atomic<int> processed{0};
  std::string sendError;
  // The thread of every SendToClient call.
  std::vector<std::thread::id> sendThreads;
  TWorkerEnv env;
};

// A request header: the bytes the worker keeps are letters it never writes.
inline std::array<char, kClientHeadSize> MakeHead(const std::string& funcId, char cipher = '0',
                                                  char entryWay = '1',
                                                  const std::string& count = "    3") {
  std::array<char, kClientHeadSize> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<char>('A' + i % 26);
  h[0] = 0x01;
  h[5] = '1';
  h[6] = '1';
  h[15] = '0';
  h[16] = '1';
  h[17] = '3';
  h[18] = '5';
  h[19] = cipher;
  h[20] = entryWay;
  // funcId needs at least 4 characters and count at least 5, the number padded on the left with
  // spaces. Bytes 26 to 30 between them keep their filler, 'A' to 'E'.
  for (size_t i = 0; i < 4; ++i) h[21 + i] = funcId[i];
  h[25] = ' ';
  for (size_t i = 0; i < 5; ++i) h[31 + i] = count[i];
  return h;
}

inline TWorkerRequest MakeRequest(const std::string& funcId, const std::string& body, int32_t slot = 3,
                                  ConnId id = (3u << 20) | 17u, char cipher = '0', char entryWay = '1',
                                  const std::string& count = "    3") {
  // The default id holds the default slot above its low 20 bits, 3 * 1048576 + 17 = 3145745. A
  // test that passes another slot gets the same id unless it passes one too.
  TWorkerRequest r;
  r.ConnId = id;
  r.Slot = slot;
  r.Station = "192.168.1.20";
  r.Head = MakeHead(funcId, cipher, entryWay, count);
  r.Body = body;
  return r;
}

// A deployment with placeholder values of our own.
inline std::shared_ptr<DeploymentSettings> TestDeployment() {
  auto d = std::make_shared<DeploymentSettings>();
  d->clientCipherKey = "k7Q2m9Zp";
  // XOR with a constant gives each of the 256 values once and undoes itself: 0 maps to 0x5A and
  // 0x5A to 0. The table can therefore be reversed.
  for (int i = 0; i < 256; ++i) d->substitutionTable[static_cast<size_t>(i)] = static_cast<uint8_t>(i ^ 0x5A);
  d->scramblerC1 = 52845;
  d->scramblerC2 = 22719;
  d->scramblerFallback = std::string(27, 'Q');
  return d;
}

}  // namespace kelv::test
