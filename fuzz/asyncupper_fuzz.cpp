// The asynchronous link's data routine over whatever arrives: a service state
// with a few connection slots whose pending lists hold requests of chosen
// functions (some answered already, some old enough to be dropped, some slots
// closed or taken by a newer connection), then messages as the codec hands
// them over: the upper header with any fields, lengths that disagree with the
// bytes, a packet or junk behind it, a failing decode, a login answer after a
// disconnect. The answer texts come from the real formatters.
//
// Properties, after every message: no crash and no undefined behaviour; each
// pending list only loses requests from its front, and only expired ones;
// at most one request is answered per message, one that was waiting, in the
// list of the connection the message names, and the connection is told once;
// a request answered before never changes; a message for a foreign ConnId, a
// closed slot or a newer connection changes no list; an answer with the
// request's own function goes to the first such waiting request; the
// processed counter grows by one and the pending counter never goes below 0.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messaging/FuncTables.h"
#include "messaging/Packet.h"
#include "messaging/UpperHead.h"
#include "messaging/communication/FormatterTable.h"
#include "platform/Clock.h"
#include "platform/LinkCodec.h"
#include "service/AsyncUpper/AsyncUpper.h"
#include "service/AsyncUpper/Expiry.h"
#include "service/AsyncUpper/LinkLibraries.h"
#include "service/State/ServiceState.h"
#include "service/State/MainView.h"
#include "service/State/OperatorPrompt.h"

namespace {

using namespace kelv;

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

// KELV_ASYNCUPPER_FUZZ_TRACE=1 prints what each message did, to read what a seed does.
bool Trace() {
  static const bool on = std::getenv("KELV_ASYNCUPPER_FUZZ_TRACE") != nullptr;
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
  uint32_t U32() {
    const uint32_t hi = U16();
    return hi << 16 | U16();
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
  void ShowLogLine(const std::string&, LogKindColour) override {}
  void ShowCounter(Counter, int32_t) override {}
  void AddStatisticsRow(const std::string&, int32_t) override {}
  void ShowStatisticsCount(int, int32_t) override {}
  void ShowMenuStates(const TMenuStates&) override {}
  void ShowCaption(const std::string&) override {}
  void ShowStatusText(int, const std::string&) override {}
  OperatorPrompt& Prompt() override { return prompt; }
  NoPrompt prompt;
};

// The codec hands the message over as it came, or fails, or (a broken
// library) reports another length within the room it was given.
class FakeLibraries : public TLinkLibraries {
 public:
  int Startup() override { return 0; }
  void Cleanup() override {}
  void SetCallBacks(comm32::ConnectedRoutine, comm32::DisconnectedRoutine, comm32::DataRoutine,
                    comm32::EventRoutine, comm32::StatusRoutine) override {}
  int32_t AddConnect(int32_t, const char*, int32_t, int32_t, int32_t) override { return 7; }
  int32_t Send(int32_t, const char*, int32_t) override { return 0; }
  int32_t DelConnect(int32_t) override {
    ++deleted;
    return 0;
  }
  int GenerateLoginReq(char*, int32_t&, char*) override { return 0; }
  int ProcessLoginAns(int32_t, const char*, int32_t count, char* errorText) override {
    Check(count >= 0);
    if (!loginAccepted) std::strcpy(errorText, "refused");
    return loginAccepted ? 1 : 0;
  }
  int Encode(int32_t, const char*, int32_t, char*, int32_t&, char*) override { return 0; }
  int Decode(int32_t, const char* data, int32_t count, char* out, int32_t& outLen, char* errorText) override {
    Check(count >= 0 && outLen == kMaxDecodedAnswer);
    if (!decodeOk || count > outLen) {
      std::strcpy(errorText, "bad message");
      return 0;
    }
    std::memcpy(out, data, static_cast<size_t>(count));
    outLen = reportedLength >= 0 ? std::min(reportedLength, outLen) : count;
    // A codec writes every byte it reports; the link's buffer is reused, so
    // what it says lies behind the message is written here, as blanks.
    if (outLen > count) std::memset(out + count, ' ', static_cast<size_t>(outLen - count));
    return 1;
  }
  void EndSession(int32_t) override {}

  bool loginAccepted = true;
  bool decodeOk = true;
  int32_t reportedLength = -1;
  int deleted = 0;
};

class RecordingEvents : public TUpperLinkEvents {
 public:
  void PostUpperMessage(TUpperMessage, int32_t) override { ++posted; }
  void SendAnswers(ConnId id) override { answered.push_back(id); }
  int posted = 0;
  std::vector<ConnId> answered;
};

constexpr int kLists = 4;
constexpr int32_t kSlots[kLists] = {0, 1, 37, kMaxConnSlots - 1};

// Columns the formatters read, and the upper system's error text.
const char* const kNames[] = {"entrust_no", "serial_no", "error_info", "fund_account", "enable_balance",
                              "credited_type", "combine_no", "rowcount", "futu_exch_type", "remark",
                              "occur_balance", "post_balance", "bank_no", "enable_amount", "x"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

std::string Clean(std::string s) {
  for (char& c : s) {
    if (c == '\0' || c == '\x01') c = '?';
  }
  return s;
}

// A snapshot of one list, to compare after a message.
struct Item {
  TProcessData* ptr;
  uint8_t answered;
  std::string answer;
  int32_t errorCode;
  std::string errorText;
  int32_t recvTime;
  int32_t upperFunc;
};
struct ListView {
  ConnId owner;
  std::vector<Item> items;
};

class Harness {
 public:
  explicit Harness(Input& in) : in_(in) {
    state.AppDir = "/nonexistent-kelv-asyncupper-fuzz";
    SetClock(&clock);
  }
  ~Harness() {
    state.PendingLists.Clear();
    SetClock(nullptr);
  }

  void Setup() {
    const uint8_t when = in_.Byte();
    // Close to midnight now and then: the age of a request queued before it wraps.
    clock.Set(2024, 3, 12, (when & 1) ? 23 : 10, 59, 55 + when % 5, (when >> 3) * 30);

    const auto table = FormatterTable();
    const uint8_t echo = in_.Byte();
    for (const TFormatterRow& r : table) {
      if ((echo & 3) == 0 || ((echo & 3) == 1 && (r.UpperFunc + echo) % 2 == 0))
        state.EchoRequestIds.push_back(std::to_string(r.ClientId));
    }
    state.PendingCount = in_.Byte() % 3;

    for (int l = 0; l < kLists; ++l) {
      lists_[l] = std::make_unique<TPendingList>();
      const uint8_t b = in_.Byte();
      serial_[l] = static_cast<int32_t>(b % 3 + 1);
      // Some slots are closed (owner 0); the rest are owned by the serial above.
      lists_[l]->OwnerConnId = (b & 0x80) ? 0 : MakeConnId(kSlots[l], serial_[l]);
      const int n = ((b >> 2) & 7) % 6;
      for (int i = 0; i < n; ++i) lists_[l]->Items.push_back(Request(table));
      state.PendingLists.Publish(kSlots[l], lists_[l].get());
    }
    link.LoginPending = 0;
    link.UpperConnected = 1;
  }

  void Run() {
    while (!in_.Empty()) {
      const uint8_t e = in_.Byte();
      switch (e % 16) {
        case 0: link.OnUpperDisconnected(7, 0); break;
        case 1: link.OnUpperStatus(0, 0, 7, (e & 16) ? kUpperConnectError : 0, 0); break;
        case 2: clock.AdvanceMs(static_cast<int64_t>(in_.U16()) * 4); break;
        case 3: libs.loginAccepted = !libs.loginAccepted; break;
        default: Data(e); break;
      }
    }
  }

  ManualClock clock;
  QuietView view;
  TServiceState state{view};
  FakeLibraries libs;
  RecordingEvents events;
  TAsyncUpper link{state, events, libs};

 private:
  std::unique_ptr<TProcessData> Request(std::span<const TFormatterRow> table) {
    auto p = std::make_unique<TProcessData>();
    const TFormatterRow& r = table[in_.Byte() % table.size()];
    const uint8_t b = in_.Byte();
    p->Head.Put(TClientHead::FuncIdAt, TClientHead::FuncIdLen, std::to_string(r.ClientId));
    p->UpperFunc = (b & 1) ? 0 : r.UpperFunc;  // sent or not sent yet
    p->Answered = (b & 2) ? 1 : 0;
    if (p->Answered) {
      p->Answer = "earlier";
      p->ErrorCode = 5;
      p->ErrorText = "kept";
    }
    const int32_t now = Now().MsOfDay();
    const int32_t age = (b & 4) ? 9000 + in_.Byte() : in_.Byte() * 16;
    p->RecvTime = (now - age + 86400000) % 86400000;
    std::string body;
    switch ((b >> 3) & 3) {
      case 0: body = "0|1|1000123456|x|g1|n1|a|b|c|d|e|True|"; break;
      case 1: body = in_.Bytes(in_.Byte()); break;
      case 2: body.assign(kBodySize, '|'); break;
      default: break;
    }
    p->Body = body.substr(0, kBodySize);
    p->BodyLen = (b & 0x20) ? static_cast<int32_t>(in_.U32()) : static_cast<int32_t>(body.size());
    const std::string account = (b & 0x40) ? "1234567890" : in_.Bytes(in_.Byte() % 11);
    std::memcpy(p->Account, account.data(), std::min<size_t>(account.size(), sizeof p->Account));
    return p;
  }

  std::string Body(uint8_t kind) {
    switch (kind % 4) {
      case 0: {
        TPack pack;
        TPackSection& s = pack.Section(0);
        const int32_t cols = 1 + in_.Byte() % 6;
        const int32_t rows = in_.Byte() % 4;
        s.WriteHeader(cols, rows);
        for (int32_t c = 0; c < cols; ++c) s.AddName(kNames[in_.Byte() % kNameCount]);
        for (int32_t i = 0; i < cols * rows; ++i) s.AddValue(Clean(in_.Bytes(in_.Byte() % 8)));
        return std::string(pack.Data());
      }
      case 1: return in_.Bytes(in_.Byte());
      case 2: return std::string();
      default: return std::string(static_cast<size_t>(in_.U16()) % 40000, '\x01');
    }
  }

  ListView View(int l) const {
    ListView v;
    std::lock_guard<std::mutex> g(lists_[l]->Lock);
    v.owner = lists_[l]->OwnerConnId;
    for (const auto& p : lists_[l]->Items)
      v.items.push_back({p.get(), p->Answered, p->Answer, p->ErrorCode, p->ErrorText, p->RecvTime, p->UpperFunc});
    return v;
  }

  void Data(uint8_t e) {
    TUpperHead h;
    h.Flag = in_.Byte();
    h.IsAnswer = in_.Byte();
    h.SubId = in_.U16();
    const uint8_t f = in_.Byte();
    const auto table = FormatterTable();
    h.UpperFunc = f < 200 ? static_cast<int16_t>(table[f % table.size()].UpperFunc) : static_cast<int16_t>(in_.U16());
    const uint8_t who = in_.Byte();
    const int l = who % kLists;
    switch ((who >> 2) % 4) {
      case 0:
      case 1: h.PacketId = static_cast<int32_t>(MakeConnId(kSlots[l], serial_[l])); break;
      case 2: h.PacketId = static_cast<int32_t>(MakeConnId(kSlots[l], serial_[l] + 1)); break;  // another connection
      default: h.PacketId = static_cast<int32_t>(in_.U32()); break;
    }
    const uint8_t r = in_.Byte();
    h.RetCode = (r & 1) ? static_cast<int32_t>(in_.U32()) : 0;
    const std::string body = Body(r >> 1);
    h.BodyLen = static_cast<int32_t>(body.size());
    if (r & 0x10) h.BodyLen += static_cast<int8_t>(in_.Byte());
    if (r & 0x20) h.BodyLen = static_cast<int32_t>(in_.U32());

    std::string msg;
    AppendUpperHead(msg, h);
    msg += body;
    if (e & 0x10) msg.resize(in_.U16() % (msg.size() + 1));  // cut short, even inside the header
    int32_t count = static_cast<int32_t>(msg.size());
    if (e & 0x20) count = -1 - in_.Byte();
    libs.decodeOk = !(e & 0x40);
    libs.reportedLength = (e & 0x80) ? static_cast<int32_t>(in_.U16()) : -1;

    std::array<ListView, kLists> before;
    for (int i = 0; i < kLists; ++i) before[i] = View(i);
    const int32_t pendingBefore = state.PendingCount;
    const int32_t processedBefore = state.ProcessedCount;
    const size_t answeredBefore = events.answered.size();
    const bool loginMessage = link.LoginPending != 0;

    link.OnUpperData(0, 7, msg.data(), count);

    // The header the link reads is the one in the codec's output: the message
    // as it came, blanks behind it, as long as the codec says.
    TUpperHead seen;
    bool haveHead = false;
    if (!loginMessage && count >= 0 && count <= kMaxDecodedAnswer && libs.decodeOk) {
      std::string decoded(kMaxDecodedAnswer, ' ');
      std::memcpy(decoded.data(), msg.data(), static_cast<size_t>(count));
      const int32_t length = libs.reportedLength >= 0 ? std::min(libs.reportedLength, kMaxDecodedAnswer) : count;
      haveHead = DecodeUpperHead(reinterpret_cast<const uint8_t*>(decoded.data()), static_cast<size_t>(length), &seen);
    }

    Check(state.ProcessedCount == processedBefore + 1);
    Check(state.PendingCount == std::max(pendingBefore - 1, 0));
    Check(state.PendingCount >= 0);

    const ConnId target = static_cast<ConnId>(seen.PacketId);
    const int32_t now = Now().MsOfDay();
    int changed = 0;
    int changedList = -1;
    int expired = 0;
    int expiredList = -1;
    for (int i = 0; i < kLists; ++i) {
      const ListView after = View(i);
      const ListView& was = before[i];
      Check(after.owner == was.owner);
      // Only the front leaves, and only what is too old.
      Check(after.items.size() <= was.items.size());
      const size_t dropped = was.items.size() - after.items.size();
      for (size_t k = 0; k < dropped; ++k) Check(PendingAgeMs(was.items[k].recvTime, now) > kPendingMaxAgeMs);
      const bool named = haveHead && was.owner != 0 && was.owner == target;
      if (!named) Check(dropped == 0);
      // Only the leading run of requests still waiting and too old expires.
      size_t expiredRun = 0;
      while (expiredRun < after.items.size()) {
        const Item& w = was.items[expiredRun + dropped];
        if (w.answered != 0 || PendingAgeMs(w.recvTime, now) <= kPendingMaxAgeMs) break;
        ++expiredRun;
      }
      for (size_t k = 0; k < after.items.size(); ++k) {
        const Item& a = after.items[k];
        const Item& b = was.items[k + dropped];
        Check(a.ptr == b.ptr);
        if (b.answered) {
          Check(a.answered == 1 && a.answer == b.answer && a.errorCode == b.errorCode && a.errorText == b.errorText);
          continue;
        }
        if (!a.answered) {
          Check(a.answer.empty() && a.errorCode == 0 && a.errorText.empty());
          continue;
        }
        // Too old and still waiting: answered with the unknown outcome, in
        // the list this message names, not by this message.
        if (PendingAgeMs(b.recvTime, now) > kPendingMaxAgeMs && a.errorCode == -1 &&
            a.errorText == UpperTimeoutText() && a.answer.empty()) {
          ++expired;
          expiredList = i;
          continue;
        }
        // Answered by this message.
        if (Trace())
          std::fprintf(stderr, "list %d item %zu: code %d, %zu-byte answer, error \"%s\"\n", i, k, a.errorCode,
                       a.answer.size(), a.errorText.c_str());
        ++changed;
        changedList = i;
        Check(named);
        if (seen.RetCode == 0) {
          Check(a.errorCode == 0 || (a.errorCode == -1 && !a.errorText.empty()));
        } else {
          // The upper system's own text, which may be empty, or ours when it sent none.
          Check(a.errorCode == seen.RetCode);
        }
        Check(a.answer.find('\0') == std::string::npos);
        // A request sent with the answer's function comes first, oldest of them first.
        for (size_t j = 0; j < after.items.size(); ++j) {
          const Item& c = was.items[j + dropped];
          if (c.answered || c.upperFunc == 0 || c.upperFunc != seen.UpperFunc) continue;
          if (j < expiredRun) continue;  // expired before the match
          Check(j == k);
          break;
        }
      }
    }
    if (Trace())
      std::fprintf(stderr, "func %d to %08x, body %zu, count %d: %d answered\n", seen.UpperFunc, seen.PacketId, body.size(),
                   count, changed);
    Check(changed <= 1);
    if (changed == 1) {
      Check(events.answered.size() == answeredBefore + 1);
      Check(events.answered.back() == before[changedList].owner);
    } else if (expired > 0) {
      // The expired answers leave through one send to their connection.
      Check(events.answered.size() == answeredBefore + 1);
      Check(events.answered.back() == before[expiredList].owner);
    } else {
      Check(events.answered.size() == answeredBefore);
    }
  }

  Input& in_;
  std::array<std::unique_ptr<TPendingList>, kLists> lists_;
  std::array<int32_t, kLists> serial_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Harness h(in);
  h.Setup();
  h.Run();
  return 0;
}
