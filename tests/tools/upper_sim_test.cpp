// The simulated upper system, run as a program and spoken to over both links
// on loopback with the gateway's own link libraries.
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
constexpr auto kWait = 20s;
const std::string kToken = "20250106A73";

// The simulator as a child process: its stdout read line by line, its stdin
// the control channel.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // Everything the child needs is made before the fork: other threads of
    // this process may hold the allocator's lock at that moment.
    std::string bin = std::string(KELV_BINARY_DIR) + "/tools/upper-sim/upper-sim";
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~SimProcess() {
    if (pid_ > 0 && !exited_) Terminate();
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
    ::close(stdout_);
  }

  // The first line (from the start) that the predicate accepts; "" on timeout.
  std::string WaitLine(const std::function<bool(const std::string&)>& pred, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, kWait, [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i])) return found = lines_[i], true;
      return closed_;
    });
    return found;
  }
  std::string WaitPrefix(const std::string& prefix, size_t from = 0) {
    return WaitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, from);
  }
  size_t LineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  int Port(const std::string& name) {
    std::string l = WaitPrefix(name + "=");
    return l.empty() ? 0 : std::stoi(l.substr(name.size() + 1));
  }
  // Sends a control line and waits for its acknowledgement.
  std::string Control(const std::string& line) {
    size_t from = LineCount();
    std::string text = line + "\n";
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return WaitPrefix("CONTROL ", from);
  }
  // SIGTERM, then the exit status.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void ReadLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1, stdout_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// The gateway's end of the asynchronous link, driven by hand.
class AsyncClient {
 public:
  AsyncClient() {
    using namespace comm32;
    lib_.SetCallBack(1, ConnectedRoutine([this](int32_t, int32_t h, int32_t, int32_t) { Note(h, "connected"); }));
    lib_.SetCallBack(2, DisconnectedRoutine([this](int32_t h, int32_t) { Note(h, "disconnected"); }));
    lib_.SetCallBack(3, DataRoutine([this](int32_t, int32_t h, const char* d, int32_t n) {
                       std::lock_guard lock(mu_);
                       data_[h].emplace_back(d, static_cast<size_t>(n));
                       cv_.notify_all();
                     }));
    lib_.SetCallBack(5, StatusRoutine([this](int32_t, int32_t, int32_t h, int32_t code, int32_t) {
                       Note(h, "status " + std::to_string(code));
                     }));
    EXPECT_EQ(lib_.Startup(), 0);
  }
  ~AsyncClient() { lib_.Cleanup(); }

  int32_t Connect(int port) { return lib_.AddConnect(comm32::kKindTcpClient, "127.0.0.1", port, 0, 0); }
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
    int32_t h = *handle = Connect(port);
    if (h <= 0 || !WaitEvent(h, "connected")) return false;
    char buf[comm32a::kLoginReqBufBytes];
    int32_t len = sizeof buf;
    if (!codec_.GenerateLoginReq(buf, len, errorText_)) return false;
    lib_.Send(h, buf, len);
    std::string answer = Next(h);
    return codec_.ProcessLoginAns(h, answer.data(), static_cast<int32_t>(answer.size()), errorText_) != 0;
  }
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
  comm32a::Codec codec_;
  char errorText_[comm32a::kCodecErrorTextBytes] = {};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, std::vector<std::string>> events_;
  std::map<int32_t, std::vector<std::string>> data_;
};

using Columns = std::vector<std::pair<std::string, std::string>>;

std::string PackRow(const Columns& cols) {
  TPack p;
  auto& s = p.Section(0);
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
  if (m.size() >= kUpperHeadSize) a.body = m.substr(kUpperHeadSize);
  return a;
}
// The first row's value of a column in an answer body.
std::string Value(const std::string& body, const std::string& column) {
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
    deploy_ = (dir_ / "Deployment.conf").string();
    std::string error;
    ASSERT_TRUE(WriteRandomDeployment(deploy_, &error)) << error;
    ASSERT_TRUE(LoadDeployment(deploy_, &error)) << error;
  }
  void TearDown() override { SetDeployment(nullptr); }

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
    int32_t RowCount() const { return head.RetCode == 0 ? Rows(body) : 0; }
  };
  ClientReply Client(int32_t h, const std::string& funcId, const std::vector<std::string>& fields) {
    std::string request;
    for (const auto& f : fields) request += f + "|";
    ClientReply r;
    TPack pack;
    EXPECT_TRUE(PrepareRequest(funcId, request, "127.0.0.1", pack, r.upper, kToken)) << funcId;
    client_.SendPlain(h, Message(static_cast<int16_t>(r.upper), ++packetId_, std::string(pack.Data())));
    Answer a = Split(client_.NextDecoded(h));
    r.head = a.head;
    r.body = a.body;
    EXPECT_EQ(a.head.PacketId, packetId_);
    EXPECT_EQ(a.head.UpperFunc, r.upper);
    TUnpack u;
    u.ParseAnswer(r.body);
    if (a.head.RetCode != 0) {
      r.error = u.Section(0).FieldByName("error_info").AsString();
      return r;
    }
    TSendPrepare prepare;
    prepare.SetSection(&u.Section(0));
    prepare.SetRequestCopy(request);
    prepare.Account = fields.size() > 2 ? fields[2] : std::string();
    try {
      r.text = prepare.PrepareAnswer(r.upper);
    } catch (const std::exception& e) {
      ADD_FAILURE() << funcId << " answer cannot be formatted: " << GbkToUtf8(e.what());
    }
    return r;
  }
  int32_t packetId_ = 1000;

  test::TempDir dir_;
  std::string deploy_;
  std::unique_ptr<SimProcess> sim_;
  int asyncPort_ = 0, syncPort_ = 0;
  AsyncClient client_;
};

TEST_F(UpperSimTest, FundsQueryAnsweredUnderTheRequestsPacketIdAndLogged) {
  Start();
  int32_t h = LoggedIn();
  const int32_t packetId = (5 << 20) | 77;
  Answer a = Ask(h, 1508, packetId, FundsRequest("880012", "123456"));
  EXPECT_EQ(a.head.PacketId, packetId);
  EXPECT_EQ(a.head.UpperFunc, 1508);
  EXPECT_EQ(a.head.IsAnswer, 1);
  EXPECT_EQ(a.head.RetCode, 0);
  EXPECT_EQ(a.head.BodyLen, static_cast<int32_t>(a.body.size()));
  for (auto [column, value] : std::vector<std::pair<std::string, std::string>>{
           {"pre_rights_balance", "500000.00"}, {"rights_balance", "512345.67"}, {"enable_balance", "400000.00"},
           {"hold_profit_float", "-2345.00"}, {"futu_impawn_balance", "0.00"}, {"real_hold_balanceA", "112345.67"}})
    EXPECT_EQ(Value(a.body, column), value) << column;

  // One line with every column, the password masked.
  std::string line = sim_->WaitLine([](const std::string& l) { return l.find("func=1508") != std::string::npos; });
  EXPECT_NE(line.find("packet=" + std::to_string(packetId)), std::string::npos) << line;
  EXPECT_NE(line.find("result=ok"), std::string::npos) << line;
  EXPECT_NE(line.find("\tfund_account=880012\tpassword=***\tmoney_type=0\tcheck_field=" + kToken), std::string::npos)
      << line;
  EXPECT_EQ(line.find("123456"), std::string::npos) << line;
}

TEST_F(UpperSimTest, UnknownAccountsAndWrongPasswordsFail) {
  Start();
  int32_t h = LoggedIn();
  struct Case {
    const char* account;
    const char* password;
    int32_t code;
    std::string text;
  } cases[] = {
      {"880012", "654321", 112011, "[112011]" + Gbk("客户交易密码错误")},
      {"880012", "", 112011, "[112011]" + Gbk("客户交易密码错误")},
      {"999999", "123456", 200557, "[200557]" + Gbk("资金帐号不存在")},
      {"0", "", 200557, "[200557]" + Gbk("资金帐号不存在")},
  };
  int32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + std::string("/") + c.password);
    Answer a = Ask(h, 1508, ++id, FundsRequest(c.account, c.password));
    EXPECT_EQ(a.head.PacketId, id);
    EXPECT_EQ(a.head.RetCode, c.code);
    EXPECT_EQ(Value(a.body, "error_info"), c.text);
  }
}

TEST_F(UpperSimTest, RequestsFailingTheirChecksAreAnsweredWithAFailure) {
  Start();
  int32_t h = LoggedIn();
  Columns good = FundsRequest("880012", "123456");
  Columns otherFunction = good;
  otherFunction[5].second = "1504";
  Columns noToken(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    std::string message;
    const char* reason;
  } cases[] = {
      {"check_field", Message(1508, 1, PackRow(FundsRequest("880012", "123456", "20250106B00"))),
       "check_field mismatch"},
      {"no check_field", Message(1508, 2, PackRow(noToken)), "no check_field"},
      {"function_id", Message(1508, 3, PackRow(otherFunction)), "function_id 1504 for function 1508"},
      {"Flag", Message(1508, 4, PackRow(good), 2), "Flag 2"},
      {"BodyLen", Message(1508, 5, PackRow(good), 1, -1), "BodyLen"},
      {"packet", Message(1508, 6, "    0\x01         1\x01"), "packet: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = sim_->LineCount();
    client_.SendPlain(h, c.message);
    Answer a = Split(client_.NextDecoded(h));
    TUpperHead sent;
    DecodeUpperHead(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size(), &sent);
    EXPECT_EQ(a.head.PacketId, sent.PacketId);
    EXPECT_EQ(a.head.UpperFunc, 1508);
    EXPECT_EQ(a.head.RetCode, 990001);
    EXPECT_EQ(Value(a.body, "error_info").rfind("[990001]", 0), 0u);
    EXPECT_NE(Value(a.body, "error_info").find(c.reason), std::string::npos) << Value(a.body, "error_info");
    std::string line = sim_->WaitLine([](const std::string& l) { return l.rfind("REQUEST\t", 0) == 0; }, from);
    EXPECT_NE(line.find(std::string("result=refused:") + c.reason), std::string::npos) << line;
  }
}

TEST_F(UpperSimTest, OrderEntryRecordsTheOrderAndFreezesItsMargin) {
  Start();
  int32_t h = LoggedIn();
  auto order = [](const std::string& direction, const std::string& bs, const std::string& amount) {
    return Columns{{"version", "1"},          {"identity_type", ""},       {"op_entrust_way", "7"},
                   {"op_station", "1.2.3.4"}, {"branch_no", "0"},          {"function_id", "1004"},
                   {"fund_account", "880012"}, {"password", "123456"},     {"futures_account", "SH00880012"},
                   {"futu_exch_type", "F1"},  {"contract_code", "rb2505"}, {"futures_direction", direction},
                   {"entrust_bs", bs},        {"futu_entrust_price", "3500"}, {"entrust_amount", amount},
                   {"hedge_type", "0"},       {"check_field", kToken}};
  };
  Answer first = Ask(h, 1004, 1, order("1", "1", "2"));
  ASSERT_EQ(first.head.RetCode, 0) << Value(first.body, "error_info");
  EXPECT_EQ(Value(first.body, "entrust_no"), "1");
  // 3500 x 2 lots x 10 per lot x 9 % margin.
  Answer funds = Ask(h, 1508, 2, FundsRequest("880012", "123456"));
  EXPECT_EQ(Value(funds.body, "enable_balance"), "393700.00");
  EXPECT_EQ(Value(Ask(h, 1004, 3, order("1", "1", "2")).body, "entrust_no"), "2");

  Answer tooMuch = Ask(h, 1004, 4, order("1", "2", "100000"));
  EXPECT_EQ(tooMuch.head.RetCode, 300002);
  // Both orders filled at once (at the contract's price): a long position,
  // but no short one to close.
  Answer noPosition = Ask(h, 1004, 5, order("2", "1", "1"));
  EXPECT_EQ(noPosition.head.RetCode, 300002);
  Answer badAmount = Ask(h, 1004, 6, order("1", "1", "1.5"));
  EXPECT_EQ(badAmount.head.RetCode, 300001);
}

TEST_F(UpperSimTest, LoginWithAnotherSecretIsRefused) {
  Start();
  auto other = std::make_shared<DeploymentSettings>(*CurrentDeployment());
  other->asyncLinkSecret = std::string(32, 'x');
  SetDeployment(other);
  int32_t h = 0;
  EXPECT_FALSE(client_.LogIn(asyncPort_, &h));
  EXPECT_TRUE(client_.WaitEvent(h, "disconnected"));
  EXPECT_FALSE(sim_->WaitLine([](const std::string& l) { return l.find("login-refused") != std::string::npos; })
                   .empty());
}

TEST_F(UpperSimTest, FaultSwitchesChangeTheAnswers) {
  Start({"--fault", "foreign-id"});
  int32_t h = LoggedIn();
  Answer foreign = Ask(h, 1508, 40, FundsRequest("880012", "123456"));
  EXPECT_NE(foreign.head.PacketId, 40);
  EXPECT_EQ(sim_->Control("fault foreign-id off"), "CONTROL ok fault foreign-id off");

  EXPECT_EQ(sim_->Control("fault zero-rows on"), "CONTROL ok fault zero-rows on");
  Answer empty = Ask(h, 1508, 41, FundsRequest("880012", "123456"));
  EXPECT_EQ(empty.head.PacketId, 41);
  EXPECT_EQ(empty.head.RetCode, 0);
  EXPECT_EQ(Rows(empty.body), 0);
  sim_->Control("fault zero-rows off");

  sim_->Control("fault malformed on");
  Answer bad = Ask(h, 1508, 42, FundsRequest("880012", "123456"));
  EXPECT_THROW(Rows(bad.body), SysError);
  sim_->Control("fault malformed off");

  Answer unknown = Ask(h, 1599, 43, {{"function_id", "1599"}, {"check_field", kToken}});
  EXPECT_EQ(unknown.head.RetCode, 990002);
  sim_->Control("fault unknown-empty on");
  Answer unknownEmpty = Ask(h, 1599, 44, {{"function_id", "1599"}, {"check_field", kToken}});
  EXPECT_EQ(unknownEmpty.head.RetCode, 0);
  EXPECT_EQ(Rows(unknownEmpty.body), 0);

  sim_->Control("fault unknown-func on");
  EXPECT_NE(Ask(h, 1508, 45, FundsRequest("880012", "123456")).head.UpperFunc, 1508);
  sim_->Control("fault unknown-func off");

  // A late answer still comes, under its own PacketId.
  sim_->Control("late-ms 200");
  sim_->Control("fault late on");
  EXPECT_EQ(Ask(h, 1508, 46, FundsRequest("880012", "123456")).head.PacketId, 46);
  sim_->Control("fault late off");

  EXPECT_EQ(sim_->Control("fault nonsense on").rfind("CONTROL error", 0), 0u);

  sim_->Control("fault drop on");
  client_.SendPlain(h, Message(1508, 47, PackRow(FundsRequest("880012", "123456"))));
  EXPECT_TRUE(client_.WaitEvent(h, "disconnected"));
}

TEST_F(UpperSimTest, RefusedLoginsAndRefusedConnections) {
  Start();
  sim_->Control("fault refuse-login on");
  int32_t h = 0;
  EXPECT_FALSE(client_.LogIn(asyncPort_, &h));
  sim_->Control("fault refuse-login off");
  EXPECT_NE(LoggedIn(), 0);

  EXPECT_EQ(sim_->Control("fault refuse-connect on"), "CONTROL ok fault refuse-connect on");
  int32_t refused = client_.Connect(asyncPort_);
  EXPECT_TRUE(client_.WaitEvent(refused, "status 18005"));
  EXPECT_EQ(sim_->Control("fault refuse-connect off"), "CONTROL ok fault refuse-connect off");
  EXPECT_NE(LoggedIn(), 0);
}

TEST_F(UpperSimTest, EndsCleanlyOnSigtermAndAfterItsRunTime) {
  Start();
  EXPECT_EQ(sim_->Terminate(), 0);
  EXPECT_FALSE(sim_->WaitPrefix("STOPPED").empty());

  sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--deploy", deploy_, "--run-seconds", "1"});
  EXPECT_EQ(sim_->Wait(), 0);
  sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--deploy", deploy_, "--bogus", "1"});
  EXPECT_NE(sim_->Wait(), 0);
}

TEST_F(UpperSimTest, AccountFilesWithErrorsAreRefusedAtStart) {
  const char* files[] = {
      "account 1 password=a\nexchange 2 type=F1 futures_account=X\n",      // names an account not listed
      "account 1 password=a\naccount 1 password=b\n",                      // listed twice
      "account 1 password=a colour=red\n",                                  // unknown name
      "account 1 password=a\nfunds 1 enable_balance=lots\n",               // not a number
      "contract c1 exchange=F1 price=1 hand=0 margin=0.1\n",                // no lots per hand
      "account 1 password=a\nposition 1 contract=zz bs=1 amount=1 average_price=1\n",  // unknown contract
      "stock 1 a=b\n",                                                      // unknown kind
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    std::string path = (dir_ / "accounts.txt").string();
    test::WriteFile(path, text);
    SimProcess sim({"--deploy", deploy_, "--accounts", path});
    EXPECT_EQ(sim.Wait(), 2);
  }
  test::WriteFile(dir_ / "accounts.txt", "# only a comment\n\naccount 7 password=p name=王五\n");
  SimProcess sim({"--deploy", deploy_, "--accounts", (dir_ / "accounts.txt").string(), "--run-seconds", "1"});
  EXPECT_EQ(sim.Wait(), 0);
}

// ------------------------------------------------------------ sync link --

class UpperSimSyncTest : public UpperSimTest {
 protected:
  void SetUp() override {
    UpperSimTest::SetUp();
    ASSERT_EQ(LoadAlgorismLists(), "");
  }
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

TEST_F(UpperSimSyncTest, CustomerLoginWithRightAndWrongPasswords) {
  Start();
  Open();
  std::string ok = Exchange(200, Login("880012", "123456"));
  ASSERT_EQ(client_->ReturnCode, 0) << ok;
  EXPECT_EQ(Value(ok, "fund_account"), "880012");
  EXPECT_EQ(Value(ok, "client_name"), Gbk("张三"));
  EXPECT_EQ(Value(ok, "client_rights"), "12345678M");
  EXPECT_EQ(Value(ok, "last_date"), "20250102");
  EXPECT_EQ(Value(ok, "last_op_ip"), "10.0.0.8");
  EXPECT_EQ(Value(ok, "tabconfirm_flag"), "1");
  EXPECT_EQ(Value(ok, "init_date").size(), 8u);
  // The next login is told about this one.
  std::string again = Exchange(200, Login("880012", "123456"));
  EXPECT_EQ(Value(again, "last_op_ip"), "10.1.2.3");

  struct Case {
    const char* account;
    const char* password;
    int32_t code;
    const char* prefix;
  } cases[] = {{"880012", "12345", 112011, "[112011]"}, {"880099", "123456", 200557, "[200557]"}};
  for (const auto& c : cases) {
    std::string fail = Exchange(200, Login(c.account, c.password));
    EXPECT_EQ(client_->ReturnCode, c.code);
    EXPECT_EQ(Value(fail, "error_info").rfind(c.prefix, 0), 0u) << Value(fail, "error_info");
  }
  std::string line = sim_->WaitLine([](const std::string& l) { return l.find("\tsync\tfunc=200") != std::string::npos; });
  EXPECT_NE(line.find("\tpassword=***\t"), std::string::npos) << line;
  EXPECT_NE(line.find("\taccount_content=880012\t"), std::string::npos) << line;
}

// Both links on the one port the gateway knows, told apart by their first
// byte; a connection that says nothing is closed after a while.
TEST_F(UpperSimSyncTest, BothLinksOnOnePort) {
  Start({"--port", "0"});
  const int port = sim_->Port("PORT");
  ASSERT_GT(port, 0);
  ASSERT_NE(port, asyncPort_);
  ASSERT_NE(port, syncPort_);

  int32_t h = 0;
  ASSERT_TRUE(UpperSimTest::client_.LogIn(port, &h));
  Answer funds = Ask(h, 1508, 4242, FundsRequest("880012", "123456"));
  EXPECT_EQ(funds.head.PacketId, 4242);
  EXPECT_EQ(funds.head.RetCode, 0);

  syncPort_ = port;
  Open();
  std::string ok = Exchange(200, Login("880012", "123456"));
  ASSERT_EQ(client_->ReturnCode, 0) << ok;
  EXPECT_EQ(Value(ok, "client_name"), Gbk("张三"));
  // The synchronous connection stays usable through the port.
  Exchange(200, Login("880012", "12345"));
  EXPECT_EQ(client_->ReturnCode, 112011);
  EXPECT_FALSE(sim_->WaitLine([](const std::string& l) { return l == "EVENT\tport\tto async"; }).empty());
  EXPECT_FALSE(sim_->WaitLine([](const std::string& l) { return l == "EVENT\tport\tto sync"; }).empty());

  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  char b;
  EXPECT_EQ(::recv(silent, &b, 1, 0), 0);
  ::close(silent);

  // Refused connections on the shared port: taken, then closed at once.
  EXPECT_EQ(sim_->Control("fault refuse-connect on"), "CONTROL ok fault refuse-connect on");
  int32_t refused = UpperSimTest::client_.Connect(port);
  EXPECT_TRUE(UpperSimTest::client_.WaitEvent(refused, "disconnected"));
  EXPECT_EQ(sim_->Control("fault refuse-connect off"), "CONTROL ok fault refuse-connect off");
  int32_t again = 0;
  EXPECT_TRUE(UpperSimTest::client_.LogIn(port, &again));
  EXPECT_EQ(sim_->Terminate(), 0);
}

TEST_F(UpperSimSyncTest, TradingCodesAndCombinedPasswordCheck) {
  Start();
  Open();
  Columns codes = Common("1500");
  codes.insert(codes.end(), {{"fund_account", "880012"}, {"password", "123456"}, {"request_num", "0"},
                             {"position_str", ""}, {"check_field", kToken}});
  std::string seats = Exchange(1500, codes);
  ASSERT_EQ(client_->ReturnCode, 0);
  TUnpack u;
  u.ParseAnswer(seats);
  auto& s = u.Section(0);
  ASSERT_EQ(s.RowCount(), 2);
  EXPECT_EQ(s.FieldByName("futu_exch_type").AsString(), "F1");
  EXPECT_EQ(s.FieldByName("futures_account").AsString(), "SH00880012");
  s.Next();
  EXPECT_EQ(s.FieldByName("exchange_name").AsString(), Gbk("大连商品交易所"));

  for (auto [password, code] : std::vector<std::pair<std::string, int32_t>>{{"123456", 0}, {"123457", 112011}}) {
    Columns check = Common("1016");
    check.insert(check.end(), {{"fund_account", "880012"}, {"combine_password", ScramblePassword(password)},
                               {"combine_no", ""}, {"check_type", ""}, {"valid_date", "20250106"},
                               {"check_field", kToken}});
    std::string answer = Exchange(1016, check);
    EXPECT_EQ(client_->ReturnCode, code) << password;
    if (code == 0) {
      EXPECT_EQ(Value(answer, "remark"), Gbk("期货25"));
    }
  }
  // A sync fault of the link peer: the next answer carries another PacketId.
  EXPECT_EQ(sim_->Control("sync foreign 1"), "CONTROL ok sync foreign 1");
  std::string body = PackRow(codes);
  client_->SendFrame(0, 1500, 1500, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()), 20);
  client_->RecvFrame(20);
  EXPECT_NE(client_->AnsPacketId, 1500);
}

// ------------------------------------------------- the account model --

namespace model {

// Column `column` of every row.
std::vector<std::string> ColumnValues(const std::string& body, const std::string& column) {
  TUnpack u;
  u.ParseAnswer(body);
  auto& s = u.Section(0);
  std::vector<std::string> out;
  for (s.First(); s.RowCount() > 0 && !s.Eof(); s.Next()) out.push_back(s.FieldByName(column).AsString());
  return out;
}

std::string Today() { return std::to_string(DateAsInt()); }

}  // namespace model

using model::ColumnValues;
using model::Today;

TEST_F(UpperSimTest, OrdersFillOrWaitAndShowInTheQueries) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  // Fields: exchange letter, trading code, contract, open/close, buy/sell, price, lots, -, hedge.
  auto order = [&](const std::string& price, const std::string& oc, const std::string& bs, const std::string& lots) {
    return Client(h, "5202", {"0", "x", "880012", "123456", "1", "SH00880012", "rb2505", oc, bs, price, lots, "", "1"});
  };
  auto filled = order("3600", "1", "1", "2");  // above the contract's 3500: fills at 3500
  ASSERT_EQ(filled.head.RetCode, 0) << GbkToUtf8(filled.error);
  EXPECT_EQ(filled.text, "1|\r\n");
  auto waiting = order("3400", "1", "1", "1");
  ASSERT_EQ(waiting.head.RetCode, 0);
  EXPECT_EQ(waiting.text, "2|\r\n");
  EXPECT_EQ(order("4000", "1", "1", "1").head.RetCode, 300001);  // past the upper limit

  auto orders = Client(h, "5301", {"0", "x", "880012", "123456", "", d, d, "", "", "", "", "", ""});
  EXPECT_EQ(orders.upper, 1504);
  EXPECT_EQ(ColumnValues(orders.body, "entrust_status"), (std::vector<std::string>{"8", "2"}));
  EXPECT_EQ(ColumnValues(orders.body, "business_amount"), (std::vector<std::string>{"2", "0"}));
  EXPECT_EQ(std::count(orders.text.begin(), orders.text.end(), '\n'), 2);

  auto trades = Client(h, "5302", {"0", "x", "880012", "123456", "", d, d, "", "", "", "", ""});
  EXPECT_EQ(trades.upper, 1506);
  EXPECT_EQ(ColumnValues(trades.body, "futu_business_price"), (std::vector<std::string>{"3500.00"}));
  EXPECT_NE(trades.text.find("|rb2505|1|1|3500.00|2|"), std::string::npos) << trades.text;

  auto positions = Client(h, "5303", {"0", "x", "880012", "123456", "", "", "", "", "rb2505", "", "", "", ""});
  EXPECT_EQ(ColumnValues(positions.body, "real_amount"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(positions.text, "1|SH00880012|rb2505|1|3500.00|2|0|2|6300.00|2|2|0.00|0.00|3|\r\n");

  // The waiting order holds 3400 x 1 x 10 x 9 %; cancelling gives it back.
  auto funds = Client(h, "5300", {"0", "x", "880012", "123456", ""});
  EXPECT_EQ(Value(funds.body, "enable_balance"), "390640.00");
  auto cancel = Client(h, "5203", {"0", "x", "880012", "123456", "2"});
  EXPECT_EQ(cancel.head.RetCode, 0) << GbkToUtf8(cancel.error);
  EXPECT_EQ(cancel.text, "");
  EXPECT_EQ(Client(h, "5203", {"0", "x", "880012", "123456", "1"}).head.RetCode, 300001);  // filled
  EXPECT_EQ(Client(h, "5203", {"0", "x", "880012", "123456", "99"}).head.RetCode, 300001);
  EXPECT_EQ(Value(Client(h, "5300", {"0", "x", "880012", "123456", ""}).body, "enable_balance"), "393700.00");

  // The client's filter "4" asks for cancelled orders only.
  auto cancelled = Client(h, "5301", {"0", "x", "880012", "123456", "", d, d, "", "", "4", "", "", ""});
  EXPECT_EQ(ColumnValues(cancelled.body, "entrust_no"), (std::vector<std::string>{"2"}));
  // Another customer sees none of them; a wrong password sees nothing at all.
  EXPECT_EQ(Client(h, "5301", {"0", "x", "880013", "abc888", "", d, d, "", "", "", "", "", ""}).RowCount(), 0);
  auto wrong = Client(h, "5301", {"0", "x", "880012", "bad", "", d, d, "", "", "", "", "", ""});
  EXPECT_EQ(wrong.head.RetCode, 112011);
  EXPECT_EQ(wrong.error, "[112011]" + Gbk("客户交易密码错误"));
}

TEST_F(UpperSimTest, ContractsPricesMarginsAndClocks) {
  Start();
  int32_t h = LoggedIn();
  auto contract = Client(h, "5200", {"0", "x", "880012", "123456", "cu2501"});
  ASSERT_EQ(contract.head.RetCode, 0);
  EXPECT_EQ(Value(contract.body, "futu_last_price"), "72000.00");
  EXPECT_EQ(contract.text.substr(contract.text.size() - 5), "|1|\r\n");
  EXPECT_EQ(Client(h, "5200", {"0", "x", "880012", "123456", "zz9999"}).head.RetCode, 300001);

  // 400000 usable / (72000 x 5 x 10 %) = 11 lots to open; 3 held long to close.
  auto open = Client(h, "5201", {"0", "x", "880012", "123456", "1", "cu2501", "1", "1", "72000", "1"});
  EXPECT_EQ(open.text, "        11|1|      1000|\r\n");
  auto close = Client(h, "5455", {"0", "x", "880012", "123456", "1", "cu2501", "2", "2", "72000", "1"});
  EXPECT_EQ(close.upper, 1003);
  EXPECT_EQ(Value(close.body, "enable_amount"), "3");
  EXPECT_EQ(Client(h, "5201", {"0", "x", "880012", "123456", "1", "cu2501", "1", "1", "90000", "1"}).head.RetCode,
            300001);

  auto margins = Client(h, "5309", {"0", "x", "880012", "123456", "F2", "", "", ""});
  EXPECT_EQ(ColumnValues(margins.body, "contract_code"), (std::vector<std::string>{"m2505"}));
  EXPECT_EQ(margins.text.substr(0, 8), "m2505|" + Gbk("豆粕2505").substr(0, 2));
  auto clocks = Client(h, "5506", {"0", "x", "880012", "123456"});
  EXPECT_EQ(ColumnValues(clocks.body, "futu_exch_type"), (std::vector<std::string>{"F1", "F2", "F4"}));
  auto stops = Client(h, "5437", {"0", "x", "880012", "123456"});
  EXPECT_EQ(stops.head.RetCode, 0);
  EXPECT_EQ(stops.text, "");
  auto bill = Client(h, "5307", {"0", "x", "880012", "123456", "20250131"});
  EXPECT_EQ(bill.head.RetCode, 0) << GbkToUtf8(bill.error);
}

TEST_F(UpperSimTest, BankTransfersMoveFundsAndLeaveTheirRecords) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  auto banks = Client(h, "5401", {"0", "x", "880012", "123456"});
  EXPECT_EQ(banks.text, "1|6222020200112233||" + Gbk("工商银行") + "|1||||||||0|\r\n3|6227001234567890||" +
                            Gbk("建设银行") + "|1||||||||0|\r\n");

  // Fields: transfer password, bank password, kind ("11" bank to futures,
  // "12" back, "14" balance), amount, bank.
  auto in = Client(h, "5402", {"0", "x", "880012", "123456", "112233", "8888", "11", "1000", "1"});
  ASSERT_EQ(in.head.RetCode, 0) << GbkToUtf8(in.error);
  EXPECT_EQ(in.upper, 1011);
  EXPECT_EQ(in.text, Value(in.body, "entrust_no"));
  EXPECT_EQ(Value(Client(h, "5300", {"0", "x", "880012", "123456", ""}).body, "enable_balance"), "401000.00");
  auto out = Client(h, "5402", {"0", "x", "880012", "123456", "112233", "8888", "12", "500000", "1"});
  EXPECT_EQ(out.head.RetCode, 300002);  // more than may be fetched
  EXPECT_EQ(Client(h, "5402", {"0", "x", "880012", "123456", "000000", "8888", "11", "1", "1"}).head.RetCode, 112011);
  EXPECT_EQ(Client(h, "5402", {"0", "x", "880012", "123456", "112233", "0000", "11", "1", "1"}).head.RetCode, 112011);
  auto balance = Client(h, "5402", {"0", "x", "880012", "123456", "112233", "6666", " 14", "", "3"});
  EXPECT_EQ(balance.upper, 1013);
  ASSERT_EQ(balance.head.RetCode, 0) << GbkToUtf8(balance.error);

  auto requests = Client(h, "5403", {"0", "x", "880012", "123456", "", "", "", "", "999999999"});
  EXPECT_EQ(ColumnValues(requests.body, "occur_balance"), (std::vector<std::string>{"1000.00", "50000.00"}));
  // Newest first for the client.
  EXPECT_EQ(requests.text.substr(0, 7 + balance.text.size()), "880012|" + balance.text);

  auto today = Client(h, "5304", {"0", "x", "880012", "123456", d, d, ""});
  EXPECT_EQ(today.upper, 404);
  EXPECT_EQ(ColumnValues(today.body, "occur_balance"), (std::vector<std::string>{"1000.00"}));
  auto history = Client(h, "5304", {"0", "x", "880012", "123456", "20241201", "20250131", ""});
  EXPECT_EQ(history.upper, 417);
  EXPECT_EQ(ColumnValues(history.body, "post_balance"), (std::vector<std::string>{"300000.00", "500000.00"}));
  EXPECT_NE(history.text.find("|880012| 300000.00|500000.00|"), std::string::npos) << history.text;

  // The transfer password changes; the old one no longer moves money.
  auto change = Client(h, "5103", {"0", "x", "880012", "123456", "112233", "445566", ""});
  EXPECT_EQ(change.head.RetCode, 0) << GbkToUtf8(change.error);
  EXPECT_EQ(Client(h, "5402", {"0", "x", "880012", "123456", "112233", "8888", "11", "1", "1"}).head.RetCode, 112011);
  EXPECT_EQ(Client(h, "5402", {"0", "x", "880012", "123456", "445566", "8888", "11", "1", "1"}).head.RetCode, 0);
  EXPECT_EQ(Client(h, "5101", {"0", "x", "880012", "123456", "bad", "1", ""}).head.RetCode, 112011);
}

TEST_F(UpperSimTest, LinkedGroupsTradeForTheirMembers) {
  Start();
  int32_t h = LoggedIn();
  const std::string d = Today();
  auto info = Client(h, "5420", {"0", "x", "880012", "123456"});
  EXPECT_EQ(info.text, "1|C01|" + Gbk("张三联合") + "|0|\r\n2|C01|880012|" + Gbk("张三") + "|******|\r\n2|C01|880014|" +
                           Gbk("王五") + "|******|\r\n");

  auto group = Client(h, "5421", {"0", "x", "880012", "123456", "C01", "G1", "g", "1"});
  ASSERT_EQ(group.head.RetCode, 0) << GbkToUtf8(group.error);
  EXPECT_EQ(group.text, "C01|G1|g|1|\r\n");
  EXPECT_NE(Client(h, "5421", {"0", "x", "880012", "123456", "C01", "G1", "g", "1"}).head.RetCode, 0);
  EXPECT_NE(Client(h, "5421", {"0", "x", "880014", "000111", "C01", "G2", "g", "1"}).head.RetCode, 0);  // not owner
  EXPECT_EQ(Client(h, "5423", {"0", "x", "880012", "123456", "C01", "G1", "880014", "2", "1"}).head.RetCode, 0);
  EXPECT_EQ(Client(h, "5423", {"0", "x", "880012", "123456", "C01", "G1", "880013", "2", "1"}).head.RetCode, 200557);
  EXPECT_NE(Client(h, "5420", {"0", "x", "880012", "123456"}).text.find("4|C01|G1|880014|2|1|\r\n"), std::string::npos);

  // The owner orders for the member with the member's password; 70000 is
  // below cu2501's 72000, so the buy waits.
  auto linked = Client(h, "5426", {"0", "x", "880012", "123456", "C01", "G1", "", "cu2501", "1", "1", "70000", "1",
                                   "0", "B", "880014=000111,880012=123456"});
  ASSERT_EQ(linked.head.RetCode, 0) << GbkToUtf8(linked.error);
  EXPECT_EQ(linked.text, Value(linked.body, "serial_no") + "|1|" + Value(linked.body, "entrust_no") + "|\r\n");
  EXPECT_EQ(Client(h, "5426", {"0", "x", "880012", "123456", "C01", "G1", "", "cu2501", "1", "1", "70000", "1", "0",
                               "B", "880014=bad"})
                .head.RetCode,
            112011);

  auto today = Client(h, "5428", {"0", "x", "880012", "123456", "C01", d, d, "", "", "0"});
  EXPECT_EQ(today.upper, 1511);
  EXPECT_EQ(ColumnValues(today.body, "fund_account"), (std::vector<std::string>{"880014"}));
  auto history = Client(h, "5428", {"0", "x", "880012", "123456", "C01", "20250101", d, "", "", "0"});
  EXPECT_EQ(history.upper, 1512);
  EXPECT_EQ(history.RowCount(), 1);

  auto cancel = Client(h, "5427", {"0", "x", "880012", "123456", "C01", "1"});
  EXPECT_EQ(cancel.text, "C01|1|\r\n");
  EXPECT_EQ(Client(h, "5427", {"0", "x", "880012", "123456", "C01", "1"}).text, "C01|0|\r\n");

  EXPECT_EQ(Client(h, "5425", {"0", "x", "880012", "123456", "C01", "G1", "880014"}).text, "C01|G1|880014|\r\n");
  EXPECT_EQ(Client(h, "5425", {"0", "x", "880012", "123456", "C01", "G1", "880014"}).head.RetCode, 200557);
  EXPECT_EQ(Client(h, "5422", {"0", "x", "880012", "123456", "C01", "G1"}).text, "C01|G1|\r\n");
  EXPECT_EQ(Client(h, "5420", {"0", "x", "880012", "123456"}).text.find("3|C01|G1"), std::string::npos);
}

// ------------------------------------------- the worker's bill and details --

// The worker's bill request: a day when begin and end are the same date.
Columns BillRequest(const std::string& account, const std::string& password, const std::string& begin,
                    const std::string& end) {
  return {{"version", "1"},          {"identity_type", " "},      {"op_entrust_way", "7"},
          {"op_station", "10.1.2.3"}, {"branch_no", "0"},         {"function_id", "1521"},
          {"fund_account", account},  {"password", password},     {"begin_date", begin},
          {"end_date", end},          {"money_type", "0"},        {"total_type", "0"},
          {"vc_frame", "0"},          {"check_field", kToken}};
}

// True when one of the lines holds every one of the parts.
bool AnyLineHas(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  for (const auto& l : lines) {
    bool all = true;
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

TEST_F(UpperSimSyncTest, BillOfTheDayListsFundsTradesAndPositions) {
  Start();
  Open();
  const std::string d = Today();
  // rb2505 at 3600 is above its 3500: the buy fills today.
  Columns order = Common("1004");
  order.insert(order.end(), {{"fund_account", "880012"}, {"password", "123456"}, {"futures_account", "SH00880012"},
                             {"futu_exch_type", "F1"}, {"contract_code", "rb2505"}, {"futures_direction", "1"},
                             {"entrust_bs", "1"}, {"futu_entrust_price", "3600"}, {"entrust_amount", "2"},
                             {"hedge_type", "0"}, {"check_field", kToken}});
  Exchange(1004, order);
  ASSERT_EQ(client_->ReturnCode, 0);

  const std::string day = Exchange(1521, BillRequest("880012", "123456", d, d));
  ASSERT_EQ(client_->ReturnCode, 0) << day;
  {
    // A text bill: its one column is vc_frame, never the frame bill's l_customer_id.
    TUnpack u;
    u.ParseAnswer(day);
    ASSERT_EQ(u.Section(0).ColCount(), 1);
    EXPECT_EQ(u.Section(0).ColumnName(0), "vc_frame");
  }
  const auto lines = ColumnValues(day, "vc_frame");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], Gbk("交易结算单(日)"));
  EXPECT_TRUE(AnyLineHas(lines, {Gbk("客户名称"), Gbk("张三")}));
  EXPECT_TRUE(AnyLineHas(lines, {Gbk("客户权益"), "512345.67"}));
  EXPECT_TRUE(AnyLineHas(lines, {Gbk("上日结存"), "500000.00"}));
  EXPECT_TRUE(AnyLineHas(lines, {d + " rb2505 " + Gbk("买") + " 2 3500.00"}));
  EXPECT_TRUE(AnyLineHas(lines, {"cu2501 " + Gbk("买") + " 3 71800.00"}));
  EXPECT_TRUE(AnyLineHas(lines, {"m2505 " + Gbk("卖") + " 5 2950.00"}));
  EXPECT_TRUE(AnyLineHas(lines, {"rb2505 " + Gbk("买") + " 2 3500.00"}));  // the new position

  // Another day holds none of today's trades; a month holds them.
  const auto before = ColumnValues(Exchange(1521, BillRequest("880012", "123456", "20250102", "20250102")), "vc_frame");
  EXPECT_FALSE(AnyLineHas(before, {" rb2505 " + Gbk("买") + " 2 3500.00"}));
  EXPECT_TRUE(AnyLineHas(before, {Gbk("无")}));
  const auto month = ColumnValues(
      Exchange(1521, BillRequest("880012", "123456", d.substr(0, 6) + "01", d.substr(0, 6) + "31")), "vc_frame");
  ASSERT_FALSE(month.empty());
  EXPECT_EQ(month[0], Gbk("交易结算单(月)"));
  EXPECT_TRUE(AnyLineHas(month, {d + " rb2505 "}));

  struct Case {
    const char* account;
    const char* password;
    const char* begin;
    int32_t code;
  } cases[] = {{"880012", "12345", "20250102", 112011},
               {"880099", "123456", "20250102", 200557},
               {"880012", "123456", "202501", 990001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + std::string(" ") + c.begin);
    std::string fail = Exchange(1521, BillRequest(c.account, c.password, c.begin, "20250102"));
    EXPECT_EQ(client_->ReturnCode, c.code);
    EXPECT_EQ(Value(fail, "error_info").rfind("[" + std::to_string(c.code) + "]", 0), 0u);
  }
}

TEST_F(UpperSimSyncTest, LinkedOrderDetailsOfACombination) {
  Start();
  Open();
  auto ask = [&](const std::string& func, const Columns& more) {
    Columns c = Common(func);
    c.insert(c.end(), more.begin(), more.end());
    c.emplace_back("check_field", kToken);
    return Exchange(static_cast<int16_t>(std::stoi(func)), c);
  };
  auto details = [&](const std::string& batch, const std::string& password = "123456") {
    return ask("1524", {{"fund_account", "880012"}, {"password", password}, {"query_direction", "1"},
                        {"request_num", ""}, {"position_str", ""}, {"batch_no", batch},
                        {"futu_entrust_type", "5"}});
  };
  const std::string none = details("C01");
  ASSERT_EQ(client_->ReturnCode, 0) << none;
  EXPECT_EQ(Rows(none), 0);

  ask("1018", {{"fund_account", "880012"}, {"password", "123456"}, {"combine_no", "C01"}, {"group_no", "G1"},
               {"group_name", "g"}, {"futu_base_type", "1"}});
  ASSERT_EQ(client_->ReturnCode, 0);
  ask("1022", {{"fund_account", "880012"}, {"password", "123456"}, {"combine_no", "C01"}, {"group_no", "G1"},
               {"fund_account_join", "880014"}, {"futu_base_ratio", "2"}, {"order_no", "1"}});
  ASSERT_EQ(client_->ReturnCode, 0);
  // 70000 is below cu2501's 72000: the member's buy waits.
  const std::string placed =
      ask("1026", {{"fund_account", "880014"}, {"password", "000111"}, {"fund_account_main", "880012"},
                   {"combine_no", "C01"}, {"group_no", "G1"}, {"contract_code", "cu2501"},
                   {"futures_direction", "1"}, {"entrust_bs", "1"}, {"futu_entrust_price", "70000"},
                   {"entrust_amount", "1"}, {"hedge_type", "0"}});
  ASSERT_EQ(client_->ReturnCode, 0) << placed;

  for (const std::string batch : {"C01", ""}) {
    SCOPED_TRACE(batch);
    const std::string one = details(batch);
    ASSERT_EQ(client_->ReturnCode, 0) << one;
    TUnpack u;
    u.ParseAnswer(one);
    auto& s = u.Section(0);
    ASSERT_EQ(s.RowCount(), 1);
    const std::map<std::string, std::string> expected = {
        {"entrust_no", Value(placed, "entrust_no")}, {"fund_account", "880014"},
        {"contract_code", "cu2501"},                 {"futures_direction", "1"},
        {"entrust_bs", "1"},                         {"futu_entrust_price", "70000.00"},
        {"entrust_amount", "1"},                     {"hedge_type", "0"},
        {"entrust_status", "2"},                     {"status_name", Gbk("已报")},
        {"business_amount", "0"},                    {"cancel_amount", "0"},
        {"futu_exch_type", "F1"},                    {"futures_account", "SH00880014"}};
    for (const auto& [column, value] : expected) EXPECT_EQ(s.FieldByName(column).AsString(), value) << column;
  }

  // Another's combination and a wrong password fail.
  details("C99");
  EXPECT_EQ(client_->ReturnCode, 300001);
  details("C01", "bad");
  EXPECT_EQ(client_->ReturnCode, 112011);
}

}  // namespace
}  // namespace kelv
