// Registrations through the whole gateway under a logged-in client that asks
// for far more than its share from many ports: the account and the address
// each keep to their share, and another account still registers and gets
// its reports. The test's own UDP sockets register for the accounts that a
// gwclient logged in from their address; which of them are registered shows
// in which receive the notices upper-sim sends to every registered client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Gbk.h"
#include "platform/HexText.h"
#include "tests/common/GatewayConfig.h"
#include "tests/common/GatewayProcesses.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

// The shares the gateway gives, as its README says.
constexpr int kPerAccount = 16;
constexpr int kPerAddress = 64;

using test::BuiltProgram;
using test::PollUntil;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using Program = test::ChildProgram;

// UDP sockets of one address that register for one account and keep what
// they are sent.
class Registrants {
 public:
  Registrants(const std::string& address, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_aton(address.c_str(), &at.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds_.push_back(fd);
      got_.emplace_back();
    }
  }
  ~Registrants() {
    for (int fd : fds_) ::close(fd);
  }
  size_t Size() const { return fds_.size(); }
  // In bursts of a hundred, so that the gateway's receive buffer keeps them.
  void Register(const std::string& account, uint16_t sendPort) {
    const std::string reg = "\x01" + account + "|";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sendPort);
    ::inet_aton("127.0.0.1", &to.sin_addr);
    for (size_t i = 0; i < fds_.size(); ++i) {
      ::sendto(fds_[i], reg.data(), reg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 100 == 99) QThread::msleep(5);
    }
  }
  void Read() {
    char buf[65536];
    for (size_t i = 0; i < fds_.size(); ++i)
      for (ssize_t n; (n = ::recv(fds_[i], buf, sizeof buf, 0)) > 0;) got_[i].emplace_back(buf, static_cast<size_t>(n));
  }
  // How many of the sockets were sent something.
  size_t Reached() {
    Read();
    size_t n = 0;
    for (const auto& g : got_) n += g.empty() ? 0 : 1;
    return n;
  }

 private:
  std::vector<int> fds_;
  std::vector<std::vector<std::string>> got_;
};

// The relay sends a notice to its records in slices, so the witness may hear
// it before every earlier record has: waits until Want sockets have it, then
// a little longer, so that any past the share would show too.
size_t ReachedOnceSent(const std::function<size_t()>& reached, size_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reached() < want && std::chrono::steady_clock::now() < until) QThread::msleep(10);
  QThread::msleep(200);
  return reached();
}

class RegistrationSharesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    deploy_ = (dir_ / "Deployment.conf").string();
    ASSERT_NO_FATAL_FAILURE(test::MakeDeployment(deploy_));
    std::string accounts;
    for (int a = 1; a <= 6; ++a)
      accounts += "account " + Account(a) + " password=pw" + std::to_string(a) + " name=客户" + std::to_string(a) +
                  " rights=1234 branch=0\n";
    test::WriteFile(dir_ / "accounts.txt", accounts);
    ASSERT_NO_FATAL_FAILURE(StartUpperSim());
    ASSERT_NO_FATAL_FAILURE(WriteConfig());
    ASSERT_NO_FATAL_FAILURE(StartGatewayAndService());
  }

  void TearDown() override {
    clients_.clear();
    test::EndChild(gateway_.Process());
  }

  static std::string Account(int n) { return std::to_string(890000 + n); }

  void StartUpperSim() {
    receivePort_ = receiveHold_.Port();
    sim_.Start(BuiltProgram("tools/upper-sim/upper-sim"),
               {"--deploy", QString::fromStdString(deploy_), "--port", "0", "--accounts",
                QString::fromStdString((dir_ / "accounts.txt").string()), "--log",
                QString::fromStdString((dir_ / "upper-sim.log").string()), "--broadcast-to",
                QString::fromStdString("127.0.0.1:" + std::to_string(receivePort_))});
    ASSERT_FALSE(sim_.WaitLine("READY").empty()) << sim_.Err();
    upperPort_ = static_cast<uint16_t>(std::stoi(sim_.WaitLine("PORT=").substr(5)));
  }

  void WriteConfig() {
    listenPort_ = listenHold_.Port();
    sendPort_ = sendHold_.Port();
    test::WriteGatewayIni(dir_.path(), {.file = "shares.ini",
                                        .listener = "回报",
                                        .receivePort = receivePort_,
                                        .listenPort = listenPort_,
                                        .sendPort = sendPort_,
                                        .upperPort = upperPort_,
                                        .misc = {"客户端最大连接数=500"},
                                        .loginControl = true});
  }

  std::string DayLog() { return test::GatewayDayLog(dir_.path(), today_); }
  bool DayLogHas(const std::string& utf8) { return test::GatewayDayLogHas(dir_.path(), today_, utf8); }

  void StartGatewayAndService() {
    ASSERT_NO_FATAL_FAILURE(test::StartGateway(gateway_, dir_.path(), today_));
    ASSERT_NO_FATAL_FAILURE(test::StartServiceListening(dir_.path(), today_, listenPort_, receiveHold_, sendHold_));
    ASSERT_TRUE(test::UpperLoggedIn(dir_ / "upper-sim.log"));
  }

  // A gwclient that logs account N in from Source and holds the connection;
  // it registers too unless told not to.
  Program& Client(int n, const std::string& source, bool registering) {
    clients_.push_back(std::make_unique<Program>());
    Program& p = *clients_.back();
    QStringList args{"reports", "--port", QString::number(listenPort_), "--send-port", QString::number(sendPort_),
                     "--account", QString::fromStdString(Account(n)), "--password",
                     QString::fromStdString("pw" + std::to_string(n)), "--source", QString::fromStdString(source),
                     "--seconds", "300"};
    if (!registering) args << "--no-register";
    p.Start(BuiltProgram("tools/gwclient/gwclient"), args);
    EXPECT_FALSE(p.WaitLine("LOGGED-IN").empty()) << p.Err();
    if (registering) {
      EXPECT_FALSE(p.WaitLine("REGISTERED").empty()) << p.Err();
    }
    return p;
  }

  // Notices to every registered client until Witness has printed one; then
  // the registrations sent before are all in the table.
  bool NoticeReaches(Program& witness) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      const std::string tag = "share-" + std::to_string(attempt);
      if (!sim_.Write("broadcast notice " + tag) || sim_.WaitLine("CONTROL ok broadcast notice " + tag).empty())
        return false;
      for (int i = 0; i < 20; ++i) {
        witness.Pump(50);
        if (witness.Has(HexText(tag))) return true;
      }
    }
    return false;
  }

  test::TempDir dir_;
  const std::string today_ = test::TodayText();
  test::HeldTcpPort listenHold_;
  test::ReservedUdpPort receiveHold_, sendHold_;
  std::string deploy_;
  Program sim_, gateway_;
  std::vector<std::unique_ptr<Program>> clients_;
  uint16_t upperPort_ = 0, listenPort_ = 0, sendPort_ = 0, receivePort_ = 0;
};

TEST_F(RegistrationSharesE2E, AnAccountAtItsShareDoesNotStopAnotherAccount) {
  // The first account, logged in once, registers from 2000 ports.
  Client(1, "127.0.0.1", false);
  Registrants flood("127.0.0.1", 2000);
  ASSERT_EQ(flood.Size(), 2000u);
  flood.Register(Account(1), sendPort_);
  // Another account from the same address registers after it, and gets the
  // notices.
  Program& other = Client(2, "127.0.0.1", true);
  ASSERT_TRUE(NoticeReaches(other)) << GbkToUtf8(DayLog());
  EXPECT_EQ(ReachedOnceSent([&] { return flood.Reached(); }, kPerAccount), static_cast<size_t>(kPerAccount));
  // The refusals are one log line (two should the run pass a minute).
  const std::string line = "拒绝广播登记：帐号" + Account(1) + "的登记数已达上限";
  const size_t lines = Count(DayLog(), Utf8ToGbk(line));
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << GbkToUtf8(DayLog());
  std::printf("[ figures  ] one account registering from %zu ports: %zu registered, %zu log lines;"
              " another account registered and got its notices\n",
              flood.Size(), flood.Reached(), lines);
}

TEST_F(RegistrationSharesE2E, AnAddressKeepsToItsShareOverAllItsAccounts) {
  // Five accounts logged in from one address, each asking for its full share.
  std::vector<std::unique_ptr<Registrants>> floods;
  for (int a = 1; a <= 5; ++a) {
    Client(a, "127.0.0.1", false);
    floods.push_back(std::make_unique<Registrants>("127.0.0.1", kPerAccount));
    ASSERT_EQ(floods.back()->Size(), static_cast<size_t>(kPerAccount));
    floods.back()->Register(Account(a), sendPort_);
  }
  // The sixth account, from another address, still registers.
  Program& other = Client(6, "127.0.0.2", true);
  ASSERT_TRUE(NoticeReaches(other)) << GbkToUtf8(DayLog());
  const size_t reached = ReachedOnceSent(
      [&] {
        size_t n = 0;
        for (auto& f : floods) n += f->Reached();
        return n;
      },
      kPerAddress);
  EXPECT_EQ(reached, static_cast<size_t>(kPerAddress));
  EXPECT_TRUE(DayLogHas("拒绝广播登记：该地址的登记数已达上限")) << GbkToUtf8(DayLog());
  std::printf("[ figures  ] five accounts x %d ports from one address: %zu registered; an account from another"
              " address registered and got its notices\n",
              kPerAccount, reached);
}

}  // namespace
}  // namespace kelv
