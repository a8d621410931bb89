// The request intake over whatever a client may send: several connections on
// an ordinary and a handheld listener (and one no listener serves), accepts
// and closes interleaved with reads cut at any point, the clock moved on, the
// worker and the upper link taking requests off their queues. After every
// event the intake's state and every reply it sent must hold:
//  - a connection's buffer never above its size, empty on a free slot, and
//    after a read at most one partial message in it (so no read is dropped),
//    none after an error reply that ends the read (a busy refusal does not);
//  - no client address holding more slots than its share, and a connection
//    the timer pass closes (a stale partial message, or no message completed
//    in time) closed through its socket;
//  - every reply is an 80-byte header whose Status is '0' or '1', whose Length
//    is the body that follows right-aligned in five blanks, whose Count is
//    "    1" for an answer and "    0" for an error, and whose Message holds
//    one of the intake's own error texts behind an error;
//  - a connection's pending list never above its limit, the login queue never
//    above its limit plus the one request the "more than" test lets in, and
//    no stored body beyond its area;
//  - no error escapes into the intake's log line while the deployment and
//    the steps of other units behave.
//
// Input: four setting bytes, then events. Setting bytes: flags (history mode,
// limit on, weekend rule, download hours, builders accept, no deployment,
// template choice), login queue fill before the first event, the day and
// hour, the number of slots and the share of one address (the sockets come
// from two addresses). Each event starts with a byte whose value modulo 10
// picks it; see RunEvent.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messaging/NewDesunit.h"
#include "messaging/NewFunction.h"
#include "messaging/Qdes.h"
#include "platform/Clock.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Intake.h"
#include "service/State/MainView.h"
#include "service/State/ServiceState.h"
#include "service/State/OperatorPrompt.h"

namespace {

using namespace kelv;

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

// KELV_INTAKE_FUZZ_TRACE=1 prints every reply and queue size, to read what a seed does.
bool Trace() {
  static const bool on = std::getenv("KELV_INTAKE_FUZZ_TRACE") != nullptr;
  return on;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Empty() const { return p_ >= end_; }
  uint8_t Byte() { return Empty() ? 0 : *p_++; }
  uint16_t U16() {
    const uint16_t hi = Byte();
    return static_cast<uint16_t>(hi << 8 | Byte());
  }
  std::string Bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

class NoPrompt : public OperatorPrompt {
 public:
  bool Ask(const std::string&, PromptKind) override { return false; }
};

class QuietView : public MainView {
 public:
  void ShowLogLine(const std::string& line, LogKindColour) override { lines.push_back(line); }
  void ShowCounter(Counter, int32_t) override {}
  void AddStatisticsRow(const std::string&, int32_t) override {}
  void ShowStatisticsCount(int, int32_t) override {}
  void ShowMenuStates(const TMenuStates&) override {}
  void ShowCaption(const std::string&) override {}
  void ShowStatusText(int, const std::string&) override {}
  OperatorPrompt& Prompt() override { return prompt; }
  NoPrompt prompt;
  std::vector<std::string> lines;
};

constexpr int kSockets = 8;
const char* const kPorts[] = {"7000", "7001", "7999"};  // ordinary, handheld, nobody's

int openOnPort[3] = {};

class FakeSocket : public TClientSocket {
 public:
  std::string ListenPort() const override { return kPorts[port]; }
  int32_t ServerClientCount() const override { return openOnPort[port]; }
  bool PeerAddress(std::string& a) const override {
    a = peer;
    return true;
  }
  int64_t Receive(char* data, int64_t max) override {
    Check(max > 0 && max <= kMaxClientBody);
    const int64_t n = std::min<int64_t>(max, static_cast<int64_t>(inbox.size()));
    std::memcpy(data, inbox.data(), static_cast<size_t>(n));
    inbox.erase(0, static_cast<size_t>(n));
    return n;
  }
  bool Send(const std::string& bytes) override {
    sent.push_back(bytes);
    return true;
  }
  void Shutdown() override { closedByIntake = true; }
  void Close() override { closedByIntake = true; }

  int port = 0;
  std::string peer;
  bool open = false;
  bool closedByIntake = false;
  std::string inbox;
  std::vector<std::string> sent;
};

// Steps of the units that take requests on from the intake.
class Steps : public TIntakeSteps {
 public:
  bool DownloadAllowedNow() override { return allowDownload; }
  std::string ListDownloadFiles() override { return "Brevandil.exe|1024|\r\n"; }
  void AddDownloadJob(TClientSocket*, const TClientHead&, const std::string& body) override {
    Check(body.size() <= static_cast<size_t>(kMaxClientBody) + 8);
  }
  bool PrepareRequest(TProcessData& r, TPack&, int32_t& upperFunc, const std::string&) override {
    Check(r.BodyLen >= 0 && r.BodyLen <= kBodySize);
    upperFunc = 330001;
    return prepare;
  }
  void SendToUpper(int32_t, int32_t, TPack&, ConnId id) override { Check(id != 0); }
  bool allowDownload = false;
  bool prepare = false;
};

const std::vector<std::string>& ErrorTexts() {
  static const std::vector<std::string> texts = {
      Gbk("数据长度字段非法"),       Gbk("发送数据非法"),
      Gbk("暂不支持该加密算法"),     Gbk("此种加密算法不允许压缩！"),
      Gbk("当前时间不允许查询历史数据！"), Gbk("登录请求繁忙，请稍候再试！"),
      Gbk("服务器请求繁忙，请稍候再试！"),
  };
  return texts;
}

// Refusals of one whole request for the moment: the read goes on behind them.
bool IsBusyRefusal(const std::string& reply) {
  for (const char* utf8 : {"登录请求繁忙，请稍候再试！", "服务器请求繁忙，请稍候再试！"}) {
    const std::string& t = Gbk(utf8);
    if (reply.compare(36, t.size(), t) == 0) return true;
  }
  return false;
}

std::string Pad5(size_t n) { return PadLeftWith(std::to_string(n), " ", 5); }

std::string Decipher(char cipher, const std::string& body) {
  if (body.empty()) return body;
  if (cipher == '1') {
    std::string out;
    DesCrypt(body, ClientCipherKey(), out, false);
    return out;
  }
  if (cipher == '2') return QdesCryptStr(body, 0);
  return body;
}

std::string Encipher(char cipher, const std::string& body) {
  if (body.empty() || !ClientCiphersAvailable()) return body;
  if (cipher == '1') {
    std::string out;
    DesCrypt(body, ClientCipherKey(), out, true);
    return out;
  }
  if (cipher == '2') return QdesCryptStr(body, 1);
  return body;
}

const char* const kFuncIds[] = {"5999", "5308", "9001", "9002", "9003", "9004", "5404", "5440",
                                "5100", "5306", "5424", "5429", "5430", "5300", "5301", "5302",
                                "5304", "5202", "0000", " 53 ", "abcd", "5453", "5200", "-001"};
constexpr size_t kFuncIdCount = sizeof kFuncIds / sizeof kFuncIds[0];

// Requests that only fill the login queue up to its limit: made once and
// lent to every run, since each holds a whole body area that would be
// cleared anew otherwise. The intake only counts them.
std::vector<std::unique_ptr<TLoginRequest>>& Fillers() {
  static std::vector<std::unique_ptr<TLoginRequest>> pool;
  return pool;
}

std::unique_ptr<TLoginRequest> TakeFiller() {
  auto& pool = Fillers();
  if (pool.empty()) return std::make_unique<TLoginRequest>();
  std::unique_ptr<TLoginRequest> r = std::move(pool.back());
  pool.pop_back();
  return r;
}

void ReturnFiller(std::unique_ptr<TLoginRequest> r) {
  if (r && Fillers().size() < kLoginQueueLimit + 8) Fillers().push_back(std::move(r));
}

class Harness {
 public:
  explicit Harness(Input& in) : in_(in) {
    state.AppDir = "/nonexistent-kelv-intake-fuzz";
    for (int p = 0; p < 2; ++p) {
      auto l = std::make_unique<TListenerConfig>();
      std::memcpy(l->ListenPort, kPorts[p], 4);
      l->Handheld = p == 1 ? 1 : 0;
      state.Listeners.push_back(std::move(l));
    }
    // The counters as the window fills them, made once: filling them anew
    // would be most of a short run's work.
    static const TProcessCounts counts = [] {
      TProcessCounts c;
      QuietView v;
      FillStatistics(c, v);
      return c;
    }();
    state.ProcessCounts = counts;
    state.EmptyAnswerIds = MakeEmptyAnswerIds();
    intake.SetSteps(&steps);
    std::fill(std::begin(openOnPort), std::end(openOnPort), 0);
  }

  void Setup() {
    const uint8_t flags = in_.Byte();
    intake.Settings.BackEnd25Mode = flags & 1;
    intake.Settings.HistoryLimit.LimitOn = flags & 2;
    intake.Settings.HistoryLimit.WeekendFree = flags & 4;
    steps.allowDownload = flags & 8;
    steps.prepare = flags & 16;
    ciphers = !(flags & 32);
    switch (flags >> 6) {
      case 0: intake.Settings.CodeTemplates.clear(); break;
      case 1: intake.Settings.CodeTemplates = "IF2406|0.2|300|\r\nIC2406|0.2|200|"; break;
      case 2: intake.Settings.CodeTemplates.assign(kBodySize, 'T'); break;
      default: intake.Settings.CodeTemplates.assign(20000, 'U'); break;
    }
    intake.Settings.DateToken = "20240313";
    static const size_t kFill[] = {0, 595, 599, 600};
    const size_t queued = kFill[in_.Byte() % 4];
    for (size_t i = 0; i < queued; ++i) state.LoginQueue.Items.push_back(TakeFiller());
    const uint8_t when = in_.Byte();
    clock.Set(2024, 3, 10 + when % 7, (when / 7) % 24, 59, 58);  // 10 March 2024 is a Sunday
    const uint8_t slots = in_.Byte();
    intake.MaxSlots = 1 + slots % 4;
    intake.MaxSlotsPerAddress = 1 + (slots / 4) % 4;
  }

  void Run() {
    while (!in_.Empty()) {
      RunEvent();
      CheckState();
    }
  }

  ManualClock clock;
  bool ciphers = true;

 private:
  FakeSocket& Socket() { return sockets_[in_.Byte() % kSockets]; }

  void Connect() {
    const uint8_t b = in_.Byte();
    FakeSocket& s = sockets_[b % kSockets];
    if (s.open) return;  // a listener never hands over a connection twice
    s.port = (b / kSockets) % 3;
    s.peer = (b % kSockets) % 2 ? "10.1.2.4" : "10.1.2.3";
    ++openOnPort[s.port];
    s.open = true;
    s.closedByIntake = false;
    s.inbox.clear();
    const int32_t slot = intake.ClientConnect(&s);
    if (slot < 0) {
      s.open = false;
      --openOnPort[s.port];
      return;
    }
    Check(s.port != 2);
    Check(intake.FindSlot(&s) == slot);
    const TClientConn& c = state.ConnList[static_cast<size_t>(slot)];
    Check(c.Fill == 0 && c.Pending->Items.empty() && c.ConnId != 0);
  }

  void Close(bool error) {
    FakeSocket& s = Socket();
    if (error)
      intake.ClientError(&s);
    else
      intake.ClientDisconnect(&s);
    Check(intake.FindSlot(&s) < 0);
    if (s.open) --openOnPort[s.port];
    s.open = false;
  }

  // Hands the bytes to the data event in the pieces the split points give,
  // each piece as it would arrive (the event takes at most one read area).
  void Deliver(FakeSocket& s, const std::string& bytes, const std::vector<size_t>& cuts) {
    size_t from = 0;
    std::vector<size_t> points = cuts;
    points.push_back(bytes.size());
    std::sort(points.begin(), points.end());
    for (size_t to : points) {
      if (to <= from) continue;
      s.inbox = bytes.substr(from, to - from);
      from = to;
      while (!s.inbox.empty()) {
        const size_t before = s.inbox.size();
        const size_t errorsBefore = ErrorRepliesOf(s);
        intake.ClientDataAvailable(&s, 0);
        Check(s.inbox.size() < before);
        AfterRead(s, errorsBefore);
      }
    }
  }

  // Error replies that end the handling of their read.
  size_t ErrorRepliesOf(const FakeSocket& s) const {
    return static_cast<size_t>(std::count_if(s.sent.begin(), s.sent.end(), [](const std::string& r) {
      return r.size() >= kHeadSize && r[25] == '1' && r.compare(31, 5, "    0") == 0 && !IsBusyRefusal(r);
    }));
  }

  // What a read leaves: nothing after an error reply that ends it, else at
  // most one partial message.
  void AfterRead(FakeSocket& s, size_t errorsBefore) {
    const int32_t slot = intake.FindSlot(&s);
    if (slot < 0) return;
    const TClientConn& c = state.ConnList[static_cast<size_t>(slot)];
    if (ErrorRepliesOf(s) > errorsBefore) {
      Check(c.Fill == 0);
      return;
    }
    if (c.Fill < kHeadSize) return;
    const TClientHead h = TClientHead::From(c.Buffer->data());
    int32_t d = 0;
    Check(detail::ParseDecimalInt32(h.LengthText(), d));
    Check(d >= 0 && d <= kMaxClientBody);
    Check(c.Fill < kHeadSize + d);
  }

  void RawData() {
    FakeSocket& s = Socket();
    const std::string bytes = in_.Bytes(in_.U16());
    std::vector<size_t> cuts;
    for (int n = in_.Byte() % 4; n > 0; --n) cuts.push_back(bytes.empty() ? 0 : in_.U16() % bytes.size());
    Deliver(s, bytes, cuts);
  }

  // A request made the way a client program makes one, so that the ciphered
  // and compressed roads are reached: compressed first, then enciphered.
  void Framed() {
    FakeSocket& s = Socket();
    const uint8_t idChoice = in_.Byte();
    const std::string funcId = idChoice < kFuncIdCount ? kFuncIds[idChoice] : in_.Bytes(4);
    const uint8_t cipherChoice = in_.Byte();
    const char cipher = cipherChoice < 250 ? static_cast<char>('0' + cipherChoice % 3) : static_cast<char>(cipherChoice);
    const uint8_t mode = in_.Byte();
    std::string body;
    if (mode & 1) {
      const std::string today = std::to_string(TodayAsInt());
      // Fields 4 to 6: the history queries' dates, one of them today or not.
      body = "f0|f1|ACC" + std::to_string(mode) + "|f3|" + today + "|" + (mode & 2 ? today : "20240101") + "|" +
             today + "|";
    }
    body += in_.Bytes(in_.U16() % 2048);
    const bool compress = mode & 16;
    // A body past the body area: compressed (it inflates past it) or plain.
    // Enciphering that much uncompressed would cost each run far more than
    // its input; the ciphers' own target covers long texts.
    if ((mode & 4) && (compress || cipher == '0'))
      body.resize(mode & 8 ? kBodySize : kBodySize + 1 + (mode >> 6) * 4000, 'a');
    if (compress) {
      uLongf n = compressBound(static_cast<uLong>(body.size()));
      std::string z(n, '\0');
      compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
                static_cast<uLong>(body.size()), 6);
      z.resize(n);
      body = z;
    }
    body = Encipher(cipher, body);
    if (body.size() > static_cast<size_t>(kMaxClientBody)) body.resize(static_cast<size_t>(kMaxClientBody));

    std::string head(80, ' ');
    head[0] = (mode & 32) ? static_cast<char>(in_.Byte()) : '\x01';
    head.replace(1, 4, "abcd");
    head[5] = compress ? '1' : '0';
    head[6] = 'R';
    head.replace(7, 8, "ACCT0001");
    head[15] = '0';
    head[19] = cipher;
    head.replace(21, 4, (funcId + "    ").substr(0, 4));
    head[25] = 'S';
    head.replace(26, 5, mode & 128 ? in_.Bytes(5) + "     " : Pad5(body.size()), 0, 5);
    head.replace(31, 5, "    7");
    head.replace(36, 32, std::string(32, 'm'));
    head.replace(68, 12, "TAILTAILTAIL");
    std::string bytes = head + body;
    for (int copies = in_.Byte() % 3; copies > 0; --copies) bytes += head + body;

    std::vector<size_t> cuts;
    for (int n = in_.Byte() % 4; n > 0; --n) cuts.push_back(in_.U16() % bytes.size());
    Deliver(s, bytes, cuts);
  }

  void RunEvent() {
    switch (in_.Byte() % 10) {
      case 0: Connect(); break;
      case 1: RawData(); break;
      case 2: Framed(); break;
      case 3: Close(false); break;
      case 4: Close(true); break;
      case 5: {  // time passes, and the service loop's pass once a second
        clock.AdvanceMs(static_cast<int64_t>(in_.Byte()) * 250);
        intake.CloseStalePartials();
        for (FakeSocket& s : sockets_) {
          if (!s.open || intake.FindSlot(&s) >= 0) continue;
          Check(s.closedByIntake);
          s.open = false;
          --openOnPort[s.port];
        }
        break;
      }
      case 6: {  // the worker takes requests
        std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
        for (int n = in_.Byte(); n > 0 && !state.LoginQueue.Items.empty(); --n) {
          ReturnFiller(std::move(state.LoginQueue.Items.front()));
          state.LoginQueue.Items.pop_front();
        }
        break;
      }
      case 7: {  // an upper answer was sent and its request leaves the list
        const int32_t slot = intake.FindSlot(&Socket());
        if (slot < 0) break;
        TPendingList& p = *state.ConnList[static_cast<size_t>(slot)].Pending;
        std::lock_guard<std::mutex> g(p.Lock);
        if (!p.Items.empty()) p.Items.pop_front();
        break;
      }
      case 8: {  // a keep-alive read
        FakeSocket& s = Socket();
        s.inbox = "Test";
        intake.ClientDataAvailable(&s, 0);
        Check(s.inbox.empty());
        break;
      }
      default: {  // a data event with an error code reads nothing
        FakeSocket& s = Socket();
        s.inbox = "x";
        intake.ClientDataAvailable(&s, 10054);
        Check(s.inbox == "x");
        s.inbox.clear();
        break;
      }
    }
  }

  void CheckReply(const FakeSocket& s, const std::string& r) {
    Check(r.size() >= kHeadSize);
    if (Trace()) {
      const std::string m = r.substr(36, 32);
      std::fprintf(stderr, "reply port %s id %.4s status %c count %.5s body %zu message %s\n", kPorts[s.port],
                   r.data() + 21, r[25], r.data() + 31, r.size() - kHeadSize, GbkToUtf8(m.substr(0, m.find('\0'))).c_str());
    }
    const std::string body = r.substr(kHeadSize);
    Check(body.size() <= static_cast<size_t>(kBodySize));
    const char status = r[25];
    Check(status == '0' || status == '1');
    Check(r.compare(26, 5, Pad5(body.size())) == 0);
    const std::string count = r.substr(31, 5);
    Check(count == "    0" || count == "    1");
    const std::string message = r.substr(36, 32);
    const std::string funcId = TClientHead::From(r.data()).FuncId();
    const char cipher = r[19];
    if (count == "    0") {
      // An intake error: its text, NUL behind it.
      Check(status == '1' && body.empty());
      bool known = false;
      for (const std::string& t : ErrorTexts()) {
        if (message.compare(0, t.size(), t) == 0 && message.find_first_not_of('\0', t.size()) == std::string::npos)
          known = true;
      }
      Check(known);
      return;
    }
    // A local answer, with the cipher its request was served under.
    Check(cipher == '0' || ((cipher == '1' || cipher == '2') && ciphers));
    if (s.port == 1) Check(r[15] == '1');
    if (status == '1') {
      Check(funcId == "9002" && body.empty() && !steps.allowDownload);
      Check(message.compare(0, Gbk("此时间段不允许下载").size(), Gbk("此时间段不允许下载")) == 0);
      return;
    }
    std::string plain = Decipher(cipher, body);
    if (funcId == "5999") {
      if (cipher == '1') plain.erase(plain.find_last_not_of(' ') + 1);
      const std::string tail =
          "|" + std::to_string(state.ClientCount) + "|" + std::to_string(intake.Settings.MaxClientCount) + "|";
      // An answer past the body area is cut, its tail with it.
      if (body.size() < static_cast<size_t>(kBodySize))
        Check(plain.size() >= tail.size() && plain.compare(plain.size() - tail.size(), tail.size(), tail) == 0);
      // Field 0 of the request ends at its first separator or NUL.
      Check(plain.find('\0') == std::string::npos);
    } else if (funcId == "5308") {
      std::string want = intake.Settings.CodeTemplates.substr(0, static_cast<size_t>(kBodySize));
      if (cipher == '1' && want.size() % 8 != 0) want.append(8 - want.size() % 8, ' ');
      Check(plain == want);
    } else if (funcId == "9002") {
      Check(steps.allowDownload);
    } else if (funcId != "9001") {
      Check(body.empty());
    }
  }

  void CheckState() {
    Check(static_cast<int32_t>(state.ConnList.size()) <= intake.MaxSlots);
    for (FakeSocket& s : sockets_) {
      const int32_t slot = intake.FindSlot(&s);
      Check((slot >= 0) == s.open);
      Check(s.inbox.empty());
    }
    for (FakeSocket& s : sockets_) {
      for (const std::string& r : s.sent) CheckReply(s, r);
      s.sent.clear();
    }
    for (const char* peer : {"10.1.2.3", "10.1.2.4"}) {
      Check(std::count_if(state.ConnList.begin(), state.ConnList.end(), [peer](const TClientConn& c) {
              return c.ClientSocket != nullptr && c.Peer == peer;
            }) <= intake.MaxSlotsPerAddress);
    }
    for (const TClientConn& c : state.ConnList) {
      Check(c.Fill >= 0 && c.Fill <= kConnBufferSize);
      std::lock_guard<std::mutex> g(c.Pending->Lock);
      if (c.ClientSocket == nullptr) {
        Check(c.Fill == 0 && c.Pending->Items.empty() && c.ConnId == 0);
        continue;
      }
      Check(c.Pending->OwnerConnId == c.ConnId);
      Check(c.Pending->Items.size() <= kPendingLimit);
      for (const auto& p : c.Pending->Items) {
        Check(p->BodyLen >= 0 && p->BodyLen <= kBodySize);
        Check(p->ClientSocket == c.ClientSocket);
      }
    }
    {
      // Queued requests do not change: each is checked once, by CheckQueued.
      std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
      Check(state.LoginQueue.Items.size() <= kLoginQueueLimit + 1);
    }
    if (Trace()) {
      std::fprintf(stderr, "login queue %zu, pending", state.LoginQueue.Items.size());
      for (const TClientConn& c : state.ConnList) std::fprintf(stderr, " %zu/%d", c.Pending->Items.size(), c.Fill);
      std::fprintf(stderr, "\n");
    }
    // The steps here never fail, so nothing may reach the intake's error
    // line; a full slot table or an address's share, a stale partial message
    // or a connection that sent none, and requests the busy rule expired are
    // logged at a bounded rate, and only those.
    for (const std::string& line : view.lines) {
      const bool refused = line.find(Gbk("连接数已满，拒绝客户端连接")) != std::string::npos ||
                           line.find(Gbk("同一地址连接数已达上限")) != std::string::npos;
      const bool stale = line.find(Gbk("秒未收全，连接已关闭")) != std::string::npos;
      const bool expired = line.find(Gbk("上级应答超时，已答复请求结果未知")) != std::string::npos;
      if (refused || stale || expired) continue;
      std::fprintf(stderr, "intake logged: %s\n", GbkToUtf8(line).c_str());
      Check(false);
    }
    view.lines.clear();
  }

 public:
  // Every request in the login queue at the end of the run.
  void CheckQueued() {
    std::lock_guard<std::mutex> g(state.LoginQueue.Lock);
    for (const auto& r : state.LoginQueue.Items) Check(r->BodyLen >= 0 && r->BodyLen <= kBodySize);
  }

  QuietView view;
  TServiceState state{view};
  TIntake intake{state};
  Steps steps;

 private:
  Input& in_;
  std::array<FakeSocket, kSockets> sockets_;
};

std::shared_ptr<const DeploymentSettings> MakeDeployment() {
  auto d = std::make_shared<DeploymentSettings>();
  d->clientCipherKey = "Fz7#kQ2p";  // a placeholder of this target only
  for (int i = 0; i < 256; ++i) d->substitutionTable[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const DeploymentSettings> deployment = MakeDeployment();
  Input in(data, size);
  Harness h(in);
  SetClock(&h.clock);
  h.Setup();
  SetDeployment(h.ciphers ? deployment : nullptr);
  h.Run();
  h.CheckQueued();
  // Every slot is closed at the end, as the service's stop would.
  for (size_t i = 0; i < h.state.ConnList.size(); ++i) {
    if (TClientSocket* s = h.state.ConnList[i].ClientSocket) h.intake.ClientDisconnect(s);
  }
  for (auto& r : h.state.LoginQueue.Items) ReturnFiller(std::move(r));
  h.state.LoginQueue.Items.clear();
  SetClock(nullptr);
  SetDeployment(nullptr);
  return 0;
}
