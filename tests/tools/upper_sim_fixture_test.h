/*
 * Each test starts its own simulator process, sends it requests and checks what comes back. On the
 * asynchronous link a request is packed as one row, put behind an upper head, encoded and sent;
 * callbacks queue the answers by connection, and the test thread takes them off, decodes and
 * splits them. Client goes further, building the request from a client's text and formatting the
 * answer back into text. Start has to run before LoggedIn or Open, because it fills in the ports
 * they connect to. The unnamed namespace gives every including test file its own copy of all this.
 */
#pragma once
// The simulated upper system as a child process, with clients of both links
// and the fixtures its tests share.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/SimProcess.h"
#include "tests/common/TestSupport.h"
#include "messaging/Cl_crypt32.h"
#include "messaging/Comm32CDll.h"
#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "messaging/TradeFunc/TradeFunc.h"
#include "messaging/UpperHead.h"
#include "messaging/communication/communication.h"
#include "platform/AsyncLink.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "platform/LinkCodec.h"
#include "platform/SyncTransport.h"

namespace kelv {
namespace {

using namespace std::chrono_literals;
// Upper limit for one wait on the asynchronous link; a wait ends as soon as its condition holds.
constexpr auto kWait = 20s;
// The simulator is started with this token and the requests are built with it, so both ends agree
// unless a test passes another one.
const std::string kToken = "20250106A73";

using test::SimProcess;

// The gateway's end of the asynchronous link, driven by hand.
class AsyncClient {
 public:
  // The callbacks are registered before Startup, so no early event goes unrecorded. They capture
  // this, which ties the object to its address.
  AsyncClient() {
    using namespace comm32;
    lib_.SetCallBack(1, ConnectedRoutine([this](int32_t, int32_t h, int32_t, int32_t) { Note(h, "connected"); }));
    lib_.SetCallBack(2, DisconnectedRoutine([this](int32_t h, int32_t) { Note(h, "disconnected"); }));
    lib_.SetCallBack(3, DataRoutine([this](int32_t, int32_t h, const char* d, int32_t n) {
                       std::lock_guard lock(mu_);
                       // Built with the explicit length, so zero bytes inside an encoded message
                       // are kept.
                       data_[h].emplace_back(d, static_cast<size_t>(n));
                       cv_.notify_all();
                     }));
    lib_.SetCallBack(5, StatusRoutine([this](int32_t, int32_t, int32_t h, int32_t code, int32_t) {
                       Note(h, "status " + std::to_string(code));
                     }));
    EXPECT_EQ(lib_.Startup(), 0);
  }
  // Cleanup runs in the destructor body, while the mutex and maps the callbacks use still exist;
  // as members declared after lib_, they are destroyed before it.
  ~AsyncClient() { lib_.Cleanup(); }

  int32_t Connect(int port) { return lib_.AddConnect(comm32::kKindTcpClient, "127.0.0.1", port, 0, 0); }
  // Events are searched, not consumed: one that came before the call satisfies it at once, and a
  // second wait for the same text on the same handle returns immediately.
  bool WaitEvent(int32_t h, const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (auto& e : events_[h])
        if (e == what) return true;
      return false;
    });
  }
  // Connects and logs in; true when the login was accepted.
  bool LogIn(int port, int32_t* handle) {
    // The handle is handed out before any check, so the caller has it even when the login fails.
    int32_t h = *handle = Connect(port);
    if (h <= 0 || !WaitEvent(h, "connected")) return false;
    char buf[comm32a::kLoginReqBufBytes];
    // Goes in as the buffer's capacity and comes back as the length to send.
    int32_t len = sizeof buf;
    if (!codec_.GenerateLoginReq(buf, len, errorText_)) return false;
    lib_.Send(h, buf, len);
    // Taken raw, since the login answer goes to ProcessLoginAns and not through Decode.
    std::string answer = Next(h);
    return codec_.ProcessLoginAns(h, answer.data(), static_cast<int32_t>(answer.size()), errorText_) != 0;
  }
  // A failed assertion leaves only this function; the caller carries on and then waits for an
  // answer to a message that was never sent.
  void SendPlain(int32_t h, const std::string& plain) {
    char out[comm32a::kMaxEncodedBytes];
    int32_t len = sizeof out;
    ASSERT_NE(codec_.Encode(h, plain.data(), static_cast<int32_t>(plain.size()), out, len, errorText_), 0);
    lib_.Send(h, out, len);
  }
  // The next message of the connection (decoded unless raw); "" on timeout.
  std::string Next(int32_t h) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !data_[h].empty(); })) return std::string();
    std::string m = data_[h].front();
    data_[h].erase(data_[h].begin());
    return m;
  }
  // Gives "" on timeout and "<refused>" when the codec rejects the message, so a test can tell
  // silence from a bad message.
  std::string NextDecoded(int32_t h) {
    std::string sealed = Next(h);
    if (sealed.empty()) return sealed;
    std::vector<char> out(comm32a::kMaxDecodedBytes);
    int32_t len = comm32a::kMaxDecodedBytes;
    if (!codec_.Decode(h, sealed.data(), static_cast<int32_t>(sealed.size()), out.data(), len, errorText_))
      return "<refused>";
    return std::string(out.data(), static_cast<size_t>(len));
  }

 private:
  void Note(int32_t h, std::string what) {
    std::lock_guard lock(mu_);
    events_[h].push_back(std::move(what));
    cv_.notify_all();
  }
  comm32::Library lib_;
  // Not guarded by mu_: the callbacks never touch it, only the methods the test calls do.
  comm32a::Codec codec_;
  char errorText_[comm32a::kCodecErrorTextBytes] = {};
  // Guards events_ and data_, which the callbacks fill while the test waits on them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, std::vector<std::string>> events_;
  std::map<int32_t, std::vector<std::string>> data_;
};

using Columns = std::vector<std::pair<std::string, std::string>>;

std::string PackRow(const Columns& cols) {
  TPack p;
  auto& s = p.Section(0);
  // The header announces the column count and a single row; then come all names, then all values
  // in the same order, which is what pairs them.
  s.WriteHeader(static_cast<int32_t>(cols.size()), 1);
  for (auto& c : cols) s.AddName(c.first);
  for (auto& c : cols) s.AddValue(c.second);
  return std::string(p.Data());
}

Columns FundsRequest(const std::string& account, const std::string& password, const std::string& token = kToken) {
  return {{"version", "1"},       {"identity_type", ""},   {"op_entrust_way", "7"}, {"op_station", "127.0.0.1"},
          {"branch_no", "0"},     {"function_id", "1508"}, {"fund_account", account}, {"password", password},
          {"money_type", "0"},    {"check_field", token}};
}

// bodyLenDelta makes the head lie about the body: 10 bytes with a delta of 5 are announced as 15.
// With 0 the head is truthful.
std::string Message(int16_t func, int32_t packetId, const std::string& body, uint8_t flag = 1, int32_t bodyLenDelta = 0) {
  TUpperHead h;
  h.Flag = flag;
  h.UpperFunc = func;
  h.PacketId = packetId;
  h.BodyLen = static_cast<int32_t>(body.size()) + bodyLenDelta;
  std::string m;
  AppendUpperHead(m, h);
  return m + body;
}

struct Answer {
  TUpperHead head;
  std::string body;
};
Answer Split(const std::string& m) {
  Answer a;
  EXPECT_TRUE(DecodeUpperHead(reinterpret_cast<const uint8_t*>(m.data()), m.size(), &a.head)) << m.size();
  // The size check keeps substr from throwing on a message shorter than the head; the body then
  // stays empty.
  if (m.size() >= kUpperHeadSize) a.body = m.substr(kUpperHeadSize);
  return a;
}
// The first row's value of a column in an answer body.
[[maybe_unused]] std::string Value(const std::string& body, const std::string& column) {
  TUnpack u;
  u.ParseAnswer(body);
  return u.Section(0).FieldByName(column).AsString();
}
int32_t Rows(const std::string& body) {
  TUnpack u;
  u.ParseAnswer(body);
  return u.Section(0).RowCount();
}

class UpperSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test process loads the same file the simulator gets through --deploy, so both ends work
    // from one deployment.
    deploy_ = (dir_ / "Deployment.conf").string();
    std::string error;
    ASSERT_TRUE(WriteRandomDeployment(deploy_, &error)) << error;
    ASSERT_TRUE(LoadDeployment(deploy_, &error)) << error;
  }
  void TearDown() override { SetDeployment(nullptr); }

  // Port 0 leaves the choice of port to the system, and the real numbers are read from the
  // simulator's output. The extra arguments go after the standard ones.
  SimProcess& Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--deploy", deploy_, "--async-port", "0", "--sync-port", "0",
                                  "--date-token", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<SimProcess>(args);
    asyncPort_ = sim_->Port("ASYNC_PORT");
    syncPort_ = sim_->Port("SYNC_PORT");
    EXPECT_GT(asyncPort_, 0);
    EXPECT_GT(syncPort_, 0);
    EXPECT_FALSE(sim_->WaitPrefix("READY").empty());
    return *sim_;
  }
  int32_t LoggedIn() {
    int32_t h = 0;
    EXPECT_TRUE(client_.LogIn(asyncPort_, &h));
    return h;
  }
  // Takes the oldest queued message as the answer, so earlier answers on this connection must have
  // been read already. Unlike Client, it does not compare packet ids.
  Answer Ask(int32_t h, int16_t func, int32_t packetId, const Columns& cols) {
    client_.SendPlain(h, Message(func, packetId, PackRow(cols)));
    return Split(client_.NextDecoded(h));
  }

  // A client request as the gateway sends it: built by the request
  // builders, answered by the simulator, and formatted into the client's
  // text (which fails if the answer lacks a column the formatter reads).
  struct ClientReply {
    int32_t upper = 0;
    TUpperHead head;
    std::string body, text, error;
    // A refused answer counts as no rows, because its body carries the error instead.
    int32_t RowCount() const { return head.RetCode == 0 ? Rows(body) : 0; }
  };
  ClientReply Client(int32_t h, const std::string& funcId, const std::vector<std::string>& fields) {
    std::string request;
    // Every field is closed by a bar, the last one too: {"0", "x"} becomes "0|x|".
    for (const auto& f : fields) request += f + "|";
    ClientReply r;
    TPack pack;
    EXPECT_TRUE(PrepareRequest(funcId, request, "127.0.0.1", pack, r.upper, kToken)) << funcId;
    // PrepareRequest has set r.upper, which names the function here and later selects the answer's
    // formatter. Ids count up from 1001, and the answer must repeat the one sent.
    client_.SendPlain(h, Message(static_cast<int16_t>(r.upper), ++packetId_, std::string(pack.Data())));
    Answer a = Split(client_.NextDecoded(h));
    r.head = a.head;
    r.body = a.body;
    EXPECT_EQ(a.head.PacketId, packetId_);
    EXPECT_EQ(a.head.UpperFunc, r.upper);
    TUnpack u;
    u.ParseAnswer(r.body);
    // An error answer has no columns to format, so text stays empty and error is filled.
    if (a.head.RetCode != 0) {
      r.error = u.Section(0).FieldByName("error_info").AsString();
      return r;
    }
    TSendPrepare prepare;
    // The formatter is given a pointer into u, so u has to outlive PrepareAnswer.
    prepare.SetSection(&u.Section(0));
    prepare.SetRequestCopy(request);
    // The account is the third field of a client request, after the two leading ones.
    prepare.Account = fields.size() > 2 ? fields[2] : std::string();
    try {
      r.text = prepare.PrepareAnswer(r.upper);
    } catch (const std::exception& e) {
      // Turned into a test failure so that the test can go on; the message is converted from GBK
      // to be readable.
      ADD_FAILURE() << funcId << " answer cannot be formatted: " << GbkToUtf8(e.what());
    }
    return r;
  }
  int32_t packetId_ = 1000;

  test::TempDir dir_;
  std::string deploy_;
  std::unique_ptr<SimProcess> sim_;
  int asyncPort_ = 0, syncPort_ = 0;
  // Declared last, so it is destroyed first, before the simulator it talks to and the folder.
  AsyncClient client_;
};

// ------------------------------------------------------------ sync link --

class UpperSimSyncTest : public UpperSimTest {
 protected:
  void SetUp() override {
    UpperSimTest::SetUp();
    ASSERT_EQ(LoadAlgorismLists(), "");
  }
  // Undoes the set-up in reverse: the client goes before the algorithm lists, and the deployment
  // last.
  void TearDown() override {
    client_.reset();
    FreeAlgorismLists();
    UpperSimTest::TearDown();
  }
  TCommClient& Open() {
    client_ = std::make_unique<TCommClient>();
    client_->SetParams(synctransport::kProtocolTcp, "127.0.0.1", static_cast<uint16_t>(syncPort_), 0, nullptr, 0);
    client_->AskOnTimeout = false;
    client_->Open();
    return *client_;
  }
  // Needs Open first, as client_ is null until then. The function number doubles as the packet id,
  // which is how the answer is matched to its request.
  std::string Exchange(int16_t func, const Columns& cols) {
    std::string body = PackRow(cols);
    client_->SendFrame(0, func, func, reinterpret_cast<const uint8_t*>(body.data()),
                       static_cast<int32_t>(body.size()), 20);
    client_->RecvFrame(20);
    EXPECT_EQ(client_->AnsPacketId, func);
    return std::string(reinterpret_cast<const char*>(client_->Payload), static_cast<size_t>(client_->PayloadLen));
  }
  static Columns Common(const std::string& func) {
    return {{"version", "1"}, {"identity_type", " "}, {"op_entrust_way", "7"}, {"op_station", "10.1.2.3"},
            {"branch_no", "0"}, {"function_id", func}};
  }
  static Columns Login(const std::string& account, const std::string& password) {
    Columns c = Common("200");
    c.insert(c.end(), {{"input_content", "1"}, {"password", password}, {"content_type", "0"},
                       {"account_content", account}, {"check_field", kToken}});
    return c;
  }
  std::unique_ptr<TCommClient> client_;
};

// ------------------------------------------------- the account model --

namespace model {

// Column `column` of every row.
[[maybe_unused]] std::vector<std::string> ColumnValues(const std::string& body, const std::string& column) {
  TUnpack u;
  u.ParseAnswer(body);
  auto& s = u.Section(0);
  std::vector<std::string> out;
  // The row count is tested as well as Eof, so an answer without rows yields an empty list.
  for (s.First(); s.RowCount() > 0 && !s.Eof(); s.Next()) out.push_back(s.FieldByName(column).AsString());
  return out;
}

// Marked maybe_unused because a test file may include this header without calling it.
[[maybe_unused]] std::string Today() { return std::to_string(DateAsInt()); }

}  // namespace model

using model::ColumnValues;
using model::Today;

}  // namespace
}  // namespace kelv
