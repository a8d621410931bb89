// A trading client's session through the whole gateway: gwclient talks to the
// built kelvanor, which the watchdog program starts and which reaches the
// simulated upper system over both upper links. Answers are checked field by
// field against the account model of tools/upper-sim/sample-accounts.txt.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Gbk.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

constexpr int kStartMs = 30000;

std::string Bin(const char* rel) { return std::string(KELV_BINARY_DIR) + "/" + rel; }

// Waits for a condition without timing it: the bound only keeps a broken
// program from hanging the run.
template <typename F>
bool WaitFor(F&& f, int rounds = 600) {
  for (int i = 0; i < rounds; ++i) {
    if (f()) return true;
    QThread::msleep(50);
  }
  return f();
}

// A loopback port nobody holds at the moment of the call.
uint16_t FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::string TodayText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + sep.size();
  }
}

// Lines of an answer text (CR LF ended), each cut into its "|"-ended fields.
// A body enciphered with cipher '1' keeps the blanks that filled its last
// block, so a tail of blanks alone is no line.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : Split(text, "\r\n")) {
    if (Trim(line).empty() || line == "|") continue;
    rows.push_back(Split(line, "|"));
  }
  return rows;
}

const std::vector<std::string>* RowWith(const std::vector<std::vector<std::string>>& rows, size_t field,
                                        const std::string& value) {
  for (const auto& r : rows)
    if (r.size() > field && Trim(r[field]) == value) return &r;
  return nullptr;
}

std::string Field(const std::vector<std::string>* row, size_t i) {
  return row != nullptr && i < row->size() ? row->at(i) : std::string("<missing>");
}

struct Answer {
  bool ok = false;  // gwclient ran and printed one reply
  std::string status, func, message, body;  // UTF-8
  std::string raw;
};

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    deploy_ = (dir_ / "Deployment.conf").string();
    QProcess mk;
    test::EndWithParent(mk);
    mk.start(QString::fromStdString(Bin("tools/mkdeploy/mkdeploy")), {QString::fromStdString(deploy_)});
    ASSERT_TRUE(mk.waitForFinished(kStartMs));
    ASSERT_EQ(mk.exitCode(), 0) << mk.readAllStandardError().toStdString();
  }

  void TearDown() override {
    for (QProcess* p : {&gateway_, &sim_}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(kStartMs);
      }
    }
  }

  void StartUpperSim() {
    sim_.setProgram(QString::fromStdString(Bin("tools/upper-sim/upper-sim")));
    // The gateway reaches both upper links at one address and port; upper-sim
    // serves them together on --port.
    sim_.setArguments({"--deploy", QString::fromStdString(deploy_), "--port", "0", "--log", QString::fromStdString((dir_ / "upper-sim.log").string())});
    test::EndWithParent(sim_);
    sim_.start();
    ASSERT_TRUE(sim_.waitForStarted(kStartMs)) << sim_.errorString().toStdString();
    std::string out;
    while (out.find("READY\n") == std::string::npos) {
      ASSERT_TRUE(sim_.waitForReadyRead(kStartMs)) << "upper-sim: " << out
                                                   << sim_.readAllStandardError().toStdString();
      out += sim_.readAllStandardOutput().toStdString();
    }
    for (const std::string& line : Split(out, "\n"))
      if (line.rfind("PORT=", 0) == 0) upperPort_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    ASSERT_GT(upperPort_, 0);
  }

  // The configuration ini (GBK, CR LF) with one listener and the upper link,
  // and BasicConfig.ini naming it.
  void WriteConfig(uint16_t upperPort) {
    listenPort_ = FreePort(SOCK_STREAM);
    const uint16_t sendPort = FreePort(SOCK_DGRAM);
    const uint16_t broadcastPort = FreePort(SOCK_DGRAM);
    ASSERT_GT(listenPort_, 0);
    const std::string config = (dir_ / "session.ini").string();
    const std::string ini =
        "[实时回报]\r\n接收广播端口=" + std::to_string(broadcastPort) +
        "\r\n接收广播地址=127.0.0.1\r\n接收成交方式=1\r\n"
        "[杂项设置]\r\n客户端最大连接数=500\r\n记录处理请求错误日志=0\r\n"
        "[系统配置]\r\n启用查询历史数据时间限制=0\r\n"
        "[本地侦听配置]\r\n个数=1\r\nConfig1=会话|本地地址|" + std::to_string(listenPort_) + "|不是PDA交易|" +
        std::to_string(sendPort) + "|\r\n"
        // The service runs whatever the hour of the test.
        "[服务时间]\r\n服务时间限制=0\r\n"
        "[登录控制]\r\n客户端最低登录版本=3.0.7.1227\r\n低版本限制登录开始日期=2008-10-30\r\n"
        "[登录提示]\r\n信息=\r\n"
        "[XVParam]\r\nName=模拟上级\r\nAddress=127.0.0.1\r\nPort=" + std::to_string(upperPort) +
        "\r\nBName=\r\nBAddress=\r\nBPort=8008\r\n";
    test::WriteFile(config, Utf8ToGbk(ini));
    test::WriteFile(dir_ / "BasicConfig.ini", "[ConfigFileName]\r\nLastOpenConfigFileName=" + config + "\r\n");
  }

  std::string DayLog() { return test::ReadFile(dir_ / "Log" / (TodayText() + ".log")); }
  std::string SimLog() { return test::ReadFile(dir_ / "upper-sim.log"); }
  bool DayLogHas(const char* utf8) { return DayLog().find(Gbk(utf8)) != std::string::npos; }

  void StartGateway() {
    gateway_.setProgram(QString::fromStdString(Bin("service/kelvanor")));
    gateway_.setWorkingDirectory(QString::fromStdString(dir_.str()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    gateway_.setProcessEnvironment(env);
    test::EndWithParent(gateway_);
    gateway_.start();
    ASSERT_TRUE(gateway_.waitForStarted(kStartMs)) << gateway_.errorString().toStdString();
    ASSERT_TRUE(WaitFor([&] { return DayLogHas("程序启动"); })) << "no start line: " << GbkToUtf8(DayLog());
  }

  void StartService() {
    QProcess dog;
    test::EndWithParent(dog);
    dog.start(QString::fromStdString(Bin("tools/watchdog/watchdog")),
              {"start", "--dir", QString::fromStdString(dir_.str()), "--seconds", "30"});
    ASSERT_TRUE(dog.waitForFinished(60000));
    ASSERT_EQ(dog.exitCode(), 0) << dog.readAllStandardError().toStdString();
    const std::string listening = "开始本地侦听，端口：" + std::to_string(listenPort_);
    ASSERT_TRUE(WaitFor([&] { return DayLogHas(listening.c_str()); })) << GbkToUtf8(DayLog());
    // Orders and queries travel on the asynchronous link, usable once its login is through.
    ASSERT_TRUE(WaitFor([&] { return SimLog().find("\tlogged-in") != std::string::npos; }))
        << "no upper login: " << GbkToUtf8(DayLog()) << "\n" << SimLog();
  }

  // One request through gwclient; fields are joined, each followed by "|".
  Answer Ask(const std::string& func, const std::vector<std::string>& fields, char cipher = '0',
             bool compress = false) {
    std::string body;
    for (const auto& f : fields) body += f + "|";
    QStringList args{"--port", QString::number(listenPort_), "--func", QString::fromStdString(func),
                     "--body", QString::fromStdString(body), "--cipher", QString(QChar(cipher)),
                     "--deploy", QString::fromStdString(deploy_), "--timeout", "20", "--json"};
    if (compress) args << "--compress";
    QProcess client;
    test::EndWithParent(client);
    client.start(QString::fromStdString(Bin("tools/gwclient/gwclient")), args);
    Answer a;
    if (!client.waitForFinished(60000)) {
      client.kill();
      client.waitForFinished();
      return a;
    }
    a.raw = client.readAllStandardOutput().toStdString();
    const std::string err = client.readAllStandardError().toStdString();
    if (client.exitCode() != 0) {
      a.raw += "\nexit " + std::to_string(client.exitCode()) + ": " + err;
      return a;
    }
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(a.raw)).object();
    if (o.isEmpty()) return a;
    a.ok = true;
    a.status = o.value("status").toString().toStdString();
    a.func = o.value("func").toString().toStdString();
    a.message = o.value("message").toString().toStdString();
    a.body = o.value("body").toString().toStdString();
    return a;
  }

  // A control line to upper-sim, applied once the simulator acknowledges it.
  bool SimControl(const std::string& line) {
    sim_.write(QByteArray::fromStdString(line + "\n"));
    if (!sim_.waitForBytesWritten(kStartMs)) return false;
    const std::string ack = "CONTROL ok " + line;
    std::string out;
    while (out.find(ack) == std::string::npos) {
      if (!sim_.waitForReadyRead(kStartMs)) return false;
      out += sim_.readAllStandardOutput().toStdString();
    }
    return true;
  }

  int Terminate(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return -1;
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(kStartMs)) return -2;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
  }

  test::TempDir dir_;
  std::string deploy_;
  QProcess sim_, gateway_;
  uint16_t upperPort_ = 0, listenPort_ = 0;
};

const char* const kAccount = "880012";  // 张三 of the sample accounts
const char* const kPassword = "123456";

TEST_F(SessionE2E, TradingSessionThroughTheGateway) {
  ASSERT_NO_FATAL_FAILURE(StartUpperSim());
  ASSERT_NO_FATAL_FAILURE(WriteConfig(upperPort_));
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string d = TodayText();

  // Customer login (worker, synchronous link): field 5 the password, 6 the
  // client's version, 7 the identity kind ("1": the trading codes are asked too).
  {
    const Answer a = Ask("5100", {"0", "1", kAccount, "x", "4", kPassword, "3.0.8.1227", "1", "", ""});
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    EXPECT_EQ(a.func, "5100");
    const auto rows = Rows(a.body);
    const auto* login = RowWith(rows, 1, kAccount);
    ASSERT_NE(login, nullptr) << a.body;
    EXPECT_GE(login->size(), 33u) << a.body;
    EXPECT_EQ(Field(login, 2), "张三");
    EXPECT_EQ(Field(login, 3), "12345678M");
    EXPECT_EQ(Field(login, 4), "1");  // rights hold an 8
    EXPECT_EQ(Field(login, 5), "1");  // and a 7
    EXPECT_EQ(Field(login, 7), "1");  // tabconfirm 1
    EXPECT_EQ(Field(login, 8), "1");
    EXPECT_EQ(Field(login, 12), d);  // init_date
    EXPECT_EQ(Field(login, 18), "2006");
    EXPECT_EQ(Field(login, 19), "0");  // branch
    EXPECT_EQ(Field(login, 20), "1");  // rights hold an M
    EXPECT_EQ(Field(login, 21), "期货25");  // remark of the combined-password check
    const auto* shanghai = RowWith(rows, 2, "SH00880012");
    EXPECT_EQ(Field(shanghai, 0), "1");
    EXPECT_EQ(Field(shanghai, 1), "上海期货交易所");
    EXPECT_NE(RowWith(rows, 2, "DL00880012"), nullptr) << a.body;
  }
  {
    const Answer a = Ask("5100", {"0", "1", kAccount, "x", "4", "654321", "3.0.8.1227", "3", "", ""}, '1');
    ASSERT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(a.status, "1");
    EXPECT_EQ(a.message, "客户交易密码错误！");
    EXPECT_EQ(a.body, "");
  }

  // Funds: one line, in the sample's order.
  {
    const Answer a = Ask("5300", {"0", "x", kAccount, kPassword, ""}, '2');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    const auto rows = Rows(a.body);
    ASSERT_EQ(rows.size(), 1u) << a.body;
    EXPECT_EQ(Field(&rows[0], 0), "500000.00");
    EXPECT_EQ(Field(&rows[0], 1), "512345.67");
    EXPECT_EQ(Field(&rows[0], 2), "400000.00");
    EXPECT_EQ(Field(&rows[0], 3), "380000.00");
    EXPECT_EQ(Field(&rows[0], 9), "112345.67");
    EXPECT_EQ(Field(&rows[0], 12), "21.93");
  }

  // Orders: fields 4 exchange, 5 trading code, 6 contract, 7 open/close,
  // 8 buy/sell, 9 price, 10 lots, 12 hedge. A buy above the contract's 3500
  // fills at once; one below it waits.
  auto order = [&](const std::string& price, const std::string& lots, char cipher) {
    return Ask("5202", {"0", "x", kAccount, kPassword, "1", "SH00880012", "rb2505", "1", "1", price, lots, "", "1"},
               cipher);
  };
  const Answer filled = order("3600", "2", '1');
  ASSERT_TRUE(filled.ok) << filled.raw;
  ASSERT_EQ(filled.status, "0") << filled.raw;
  const auto filledRows = Rows(filled.body);
  ASSERT_EQ(filledRows.size(), 1u) << filled.body;
  const std::string filledNo = Field(&filledRows[0], 0);
  const Answer waiting = order("3400", "1", '0');
  ASSERT_TRUE(waiting.ok) << waiting.raw;
  ASSERT_EQ(waiting.status, "0") << waiting.raw;
  const auto waitingRows = Rows(waiting.body);
  ASSERT_EQ(waitingRows.size(), 1u) << waiting.body;
  const std::string waitingNo = Field(&waitingRows[0], 0);
  EXPECT_NE(filledNo, waitingNo);

  // Order query of the day, its body compressed.
  {
    const Answer a = Ask("5301", {"0", "x", kAccount, kPassword, "", d, d, "", "", "", "", "", ""}, '0', true);
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    const auto rows = Rows(a.body);
    EXPECT_EQ(rows.size(), 2u) << a.body;
    const auto* f = RowWith(rows, 1, filledNo);
    EXPECT_EQ(Field(f, 2), "1");  // exchange letter of F1
    EXPECT_EQ(Field(f, 3), "SH00880012");
    EXPECT_EQ(Field(f, 4), "rb2505");
    EXPECT_EQ(Trim(Field(f, 7)), "3600.00");
    EXPECT_EQ(Trim(Field(f, 8)), "2");
    EXPECT_EQ(Trim(Field(f, 10)), "2");  // traded
    const auto* w = RowWith(rows, 1, waitingNo);
    EXPECT_EQ(Trim(Field(w, 7)), "3400.00");
    EXPECT_EQ(Trim(Field(w, 10)), "0");
  }

  // Trades of the day: the filled order at the contract's price.
  {
    const Answer a = Ask("5302", {"0", "x", kAccount, kPassword, "", d, d, "", "", "", "", ""}, '2');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    const auto rows = Rows(a.body);
    ASSERT_EQ(rows.size(), 1u) << a.body;
    EXPECT_EQ(Field(&rows[0], 1), "1");
    EXPECT_EQ(Field(&rows[0], 3), "rb2505");
    EXPECT_EQ(Field(&rows[0], 6), "3500.00");
    EXPECT_EQ(Field(&rows[0], 7), "2");
    EXPECT_EQ(Field(&rows[0], 12), filledNo);
    EXPECT_EQ(Field(&rows[0], 14), kAccount);
  }

  // Cancelling the waiting order: an answer without data; the order query
  // then shows its lot cancelled.
  {
    const Answer a = Ask("5203", {"0", "x", kAccount, kPassword, waitingNo}, '0');
    ASSERT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(a.status, "0") << a.raw;
    EXPECT_EQ(a.body, "");
    const Answer q = Ask("5301", {"0", "x", kAccount, kPassword, "", d, d, "", "", "", "", "", ""}, '1');
    ASSERT_TRUE(q.ok) << q.raw;
    EXPECT_EQ(Trim(Field(RowWith(Rows(q.body), 1, waitingNo), 11)), "1") << q.body;
    const Answer again = Ask("5203", {"0", "x", kAccount, kPassword, filledNo}, '0');
    ASSERT_TRUE(again.ok) << again.raw;
    EXPECT_EQ(again.status, "1") << "a filled order cannot be cancelled: " << again.raw;
  }

  // Positions: the sample's two and the new long rb2505.
  {
    const Answer a = Ask("5303", {"0", "x", kAccount, kPassword, "", "", "", "", "", "", "", "", ""}, '1');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    const auto rows = Rows(a.body);
    EXPECT_EQ(rows.size(), 3u) << a.body;
    const auto* rb = RowWith(rows, 2, "rb2505");
    EXPECT_EQ(Field(rb, 0), "1");
    EXPECT_EQ(Field(rb, 1), "SH00880012");
    EXPECT_EQ(Field(rb, 3), "1");
    EXPECT_EQ(Field(rb, 5), "2");
    const auto* cu = RowWith(rows, 2, "cu2501");
    EXPECT_EQ(Field(cu, 3), "1");
    EXPECT_EQ(Field(cu, 5), "3");
    const auto* m = RowWith(rows, 2, "m2505");
    EXPECT_EQ(Field(m, 0), "2");
    EXPECT_EQ(Field(m, 1), "DL00880012");
    EXPECT_EQ(Field(m, 3), "2");
    EXPECT_EQ(Field(m, 5), "5");
  }

  // The day's bill (worker, synchronous link): field 5 the frame, 6 "0" a
  // day bill, 7 its date. A text bill: "0|e|" and the date, then its lines.
  {
    const Answer a = Ask("5306", {"0", "x", kAccount, kPassword, "", "0", "0", d, "", ""}, '1');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    EXPECT_EQ(a.func, "5306");
    EXPECT_EQ(a.body.rfind("0|e|" + d + "|0|", 0), 0u) << a.body;
    EXPECT_NE(a.body.find("张三"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(d + " rb2505 买 2 3500.00"), std::string::npos) << a.body;
  }

  // Bank to futures, signed (field 11 "True"): the transfer's number comes
  // back bare and the day's CA.log notes the signature.
  {
    const Answer a =
        Ask("5402", {"0", "x", kAccount, kPassword, "112233", "8888", "11", "1000", "1", "", "", "True"}, '2');
    ASSERT_TRUE(a.ok) << a.raw;
    ASSERT_EQ(a.status, "0") << a.raw;
    EXPECT_FALSE(a.body.empty());
    EXPECT_EQ(a.body.find_first_not_of("0123456789"), std::string::npos) << a.body;
    const auto ca = dir_ / "Log" / (d + "CA.log");
    const std::string line = Gbk(":客户880012进行了数字签名操作-[转账]");
    EXPECT_TRUE(WaitFor([&] { return test::ReadFile(ca).find(line) != std::string::npos; }, 100))
        << GbkToUtf8(test::ReadFile(ca));
    // 400000 usable, less the filled order's margin (3500 x 2 x 10 x 9 %), plus the transfer.
    const Answer funds = Ask("5300", {"0", "x", kAccount, kPassword, ""}, '0');
    ASSERT_TRUE(funds.ok) << funds.raw;
    const auto fundRows = Rows(funds.body);
    EXPECT_EQ(Field(fundRows.empty() ? nullptr : &fundRows[0], 2), "394700.00") << funds.body;
  }

  EXPECT_NE(SimLog().find("EVENT\tport\tto sync"), std::string::npos);
  EXPECT_NE(SimLog().find("EVENT\tport\tto async"), std::string::npos);
  EXPECT_EQ(Terminate(gateway_), 0) << gateway_.readAllStandardError().toStdString();
  EXPECT_TRUE(DayLogHas("程序退出"));
  EXPECT_EQ(Terminate(sim_), 0);
}

// With the asynchronous link down a request is answered with an error at
// once instead of waiting for an upper system that is not there; once the
// link is back the same request is served.
TEST_F(SessionE2E, RequestWhileTheUpperLinkIsDownIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartUpperSim());
  ASSERT_NO_FATAL_FAILURE(WriteConfig(upperPort_));
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::vector<std::string> funds{"0", "x", kAccount, kPassword, ""};
  ASSERT_EQ(Ask("5300", funds).status, "0");

  // Closing the listener closes the link's connection, and the gateway's
  // attempts to connect again are taken and closed at once.
  ASSERT_TRUE(SimControl("fault refuse-connect on"));
  ASSERT_TRUE(WaitFor([&] { return DayLogHas("连接中断，正在尝试重连"); }))
      << GbkToUtf8(DayLog()) << "\n" << SimLog();
  const Answer down = Ask("5300", funds);
  ASSERT_TRUE(down.ok) << down.raw;
  EXPECT_NE(down.status, "0") << down.raw;
  EXPECT_EQ(down.message, "上级连接未就绪，请稍候再试！") << down.raw;
  EXPECT_EQ(down.body, "");

  ASSERT_TRUE(SimControl("fault refuse-connect off"));
  auto logins = [&] {
    const std::string log = SimLog();
    size_t n = 0;
    for (size_t at = log.find("\tlogged-in"); at != std::string::npos; at = log.find("\tlogged-in", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return logins() >= 2; }, 1200)) << SimLog();
  const Answer back = Ask("5300", funds);
  ASSERT_TRUE(back.ok) << back.raw;
  EXPECT_EQ(back.status, "0") << back.raw;
  EXPECT_EQ(Terminate(gateway_), 0) << gateway_.readAllStandardError().toStdString();
  EXPECT_EQ(Terminate(sim_), 0);
}

}  // namespace
}  // namespace kelv
