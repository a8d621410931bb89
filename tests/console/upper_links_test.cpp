// The settings dialog's upper-link group and template editor as functions
// over temporary ini files, and the live connection test against the
// simulated upper system and against a peer that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <memory>

#include "console/ConfigTemplates.h"
#include "console/LinkTestRunner.h"
#include "console/UpperLinks.h"
#include "messaging/Comm32CDll.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "tests/common/SimProcess.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"
#include "tests/console/console_dialogs_test.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::ClosedPort;
using test::WriteFile;

// Drives the upper-link functions on an ini file in a temporary folder, then the template checks
// on rows in memory, and last the connection test over loopback. A link is written under a key
// prefix, empty for the main link and "B" for the backup, and read back as rows from which the
// next free place is planned. The connection tests need the deployment and the algorithm lists
// loaded first and released only when no test thread is left, which their fixture takes care of.
// Some call the test directly, others go through the runner, whose questions and result arrive
// while the window thread serves events.
class UpperLinksTest : public ::testing::Test {
 protected:
  std::string File() const { return (dir / "c.ini").string(); }
  // Opens the file afresh on each call, so it sees what is on disk. The default text tells an
  // absent key from one stored empty.
  std::string Key(const std::string& key) { return IniFile(File()).ReadString("XVParam", key, "<missing>"); }
  test::TempDir dir;
};

TEST_F(UpperLinksTest, AddTwiceThenTheThirdIsRefused) {
  // The keys exist but are empty, which must count as no link at all.
  WriteFile(File(), "[XVParam]\r\nName=\r\nAddress=\r\nPort=\r\nBName=\r\nBAddress=\r\nBPort=\r\n");
  EXPECT_TRUE(ReadUpperLinks(File()).empty());
  // A plan holds only for the rows it was made from, so it is made again after each write: first
  // the main link with no prefix, then the backup with "B".
  TUpperLinkAdd plan = PlanUpperLinkAdd(ReadUpperLinks(File()));
  EXPECT_TRUE(plan.refusal.empty());
  EXPECT_EQ(plan.type, MainLinkText());
  EXPECT_EQ(plan.prefix, "");
  std::string error;
  ASSERT_TRUE(WriteUpperLink(File(), plan.prefix, "AR", "127.0.0.1", "8010", &error)) << error;

  plan = PlanUpperLinkAdd(ReadUpperLinks(File()));
  EXPECT_EQ(plan.type, BackupLinkText());
  EXPECT_EQ(plan.prefix, "B");
  ASSERT_TRUE(WriteUpperLink(File(), plan.prefix, Gbk("备用"), "127.0.0.2", "8011", &error)) << error;

  const std::vector<TUpperLinkRow> rows = ReadUpperLinks(File());
  ASSERT_EQ(rows.size(), 2u);
  // The protocol column reads TCP although the file has no key for it, so the reader supplies it.
  EXPECT_EQ(rows[0], (TUpperLinkRow{MainLinkText(), "AR", "TCP", "127.0.0.1", "8010"}));
  EXPECT_EQ(rows[1], (TUpperLinkRow{BackupLinkText(), Gbk("备用"), "TCP", "127.0.0.2", "8011"}));
  EXPECT_EQ(PlanUpperLinkAdd(rows).refusal, Gbk("上级连接仅支持配置一个主连接和一个备用连接！"));
  // Name, address and port only: no protocol or cipher key is stored.
  EXPECT_EQ(IniFile(File()).ReadSection("XVParam"),
            (std::vector<std::string>{"Name", "Address", "Port", "BName", "BAddress", "BPort"}));
}

TEST_F(UpperLinksTest, MainDeletedThenAddedAgain) {
  std::string error;
  // No file exists yet at this point, so the first write also has to create it.
  ASSERT_TRUE(WriteUpperLink(File(), "", "AR", "127.0.0.1", "8010", &error));
  ASSERT_TRUE(WriteUpperLink(File(), "B", "BK", "127.0.0.2", "8011", &error));
  // Clearing leaves the keys in place with an empty name and port "0". The backup's keys, which
  // differ only by their prefix, must survive.
  ASSERT_TRUE(ClearUpperLink(File(), LinkPrefixOf(MainLinkText()), &error));
  EXPECT_EQ(Key("Name"), "");
  EXPECT_EQ(Key("Port"), "0");
  const std::vector<TUpperLinkRow> rows = ReadUpperLinks(File());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Type, BackupLinkText());
  // The plan looks at which type is missing, not at the number of rows. With only the backup left,
  // the next link added is the main one again.
  const TUpperLinkAdd plan = PlanUpperLinkAdd(rows);
  EXPECT_EQ(plan.type, MainLinkText());
  EXPECT_EQ(plan.prefix, "");
}

TEST_F(UpperLinksTest, LinkWithAnAddressButNoNameIsShown) {
  WriteFile(File(), "[XVParam]\r\nName=\r\nAddress=10.9.9.9\r\nPort=70000\r\n");
  const std::vector<TUpperLinkRow> rows = ReadUpperLinks(File());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Address, "10.9.9.9");
  // A stored port past 16 bits is no port: the service refuses to start on
  // it, and the dialog shows it as none.
  EXPECT_EQ(rows[0].Port, "0");
  // Cut down to 16 bits, 70000 would turn into 4464, a port that looks valid. The result has to be
  // 0 instead.
  EXPECT_EQ(ReadUpperLinkParams(File(), MainLinkText()).Port, 0);
}

TEST_F(UpperLinksTest, PortTextsAndPrefixes) {
  std::string error;
  // Writing does not refuse a port it cannot read but stores 8008. Refusing such text with a
  // message is the job of CheckUpperLink, which has to run before.
  ASSERT_TRUE(WriteUpperLink(File(), "B", "X", "h", "abc", &error));
  EXPECT_EQ(Key("BPort"), "8008");
  ASSERT_TRUE(WriteUpperLink(File(), "B", "X", "h", "65535", &error));
  EXPECT_EQ(Key("BPort"), "65535");
  EXPECT_EQ(LinkPrefixOf(MainLinkText()), "");
  EXPECT_EQ(LinkPrefixOf(BackupLinkText()), "B");
  // Only the main link's text gives the empty prefix. Anything else is taken for the backup, so a
  // wrong type text would reach the "B" keys.
  EXPECT_EQ(LinkPrefixOf("anything"), "B");
  // Turns a protocol number, counted from 1, into a list index counted from 0. An unknown number
  // gives -1, no entry.
  EXPECT_EQ(ProtocolEntryOf(1), 0);
  EXPECT_EQ(ProtocolEntryOf(2), 1);
  EXPECT_EQ(ProtocolEntryOf(3), -1);
  const TUpperLinkValues v = ReadUpperLinkParams(File(), BackupLinkText());
  // Neither protocol nor cipher is in the file, so 1 and 0 are the reader's own defaults.
  EXPECT_EQ(v.Protocol, 1);
  EXPECT_EQ(v.Cipher, 0);
  EXPECT_EQ(v.Name, "X");
}

TEST_F(UpperLinksTest, AFailedWriteSaysWhy) {
  WriteFile(File(), "[XVParam]\r\nName=AR\r\n");
  test::ReadOnly lockFile(File());
  // The folder is locked as well, because a writer that renames a new file over the old one needs
  // write access to the folder, not to the file.
  test::ReadOnly lockDir(dir.path());
  if (!lockFile.ok() || !lockDir.ok()) GTEST_SKIP() << "cannot make the file read-only here";
  std::string error;
  EXPECT_FALSE(WriteUpperLink(File(), "", "New", "h", "1", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ClearUpperLink(File(), "", &error));
  // After both failed calls the old name must still be there: a failure may not leave the section
  // half written or emptied.
  EXPECT_EQ(ReadUpperLinks(File())[0].Name, "AR");
}

TEST(TemplateChecks, Table) {
  const std::vector<TTemplateRow> rows{{Gbk("上海"), "cu", Gbk("沪铜"), "1,2,3", "12", Gbk("不区分"), "4"}};
  // Exchange and year mode are the same for each row built here, so the cases differ only in the
  // fields under test.
  auto row = [](std::string tpl, std::string name, std::string months, std::string count, std::string len) {
    return TTemplateRow{Gbk("上海"), tpl, name, months, count, Gbk("不区分"), len};
  };
  struct Case {
    const char* what;
    TTemplateRow edited;
    // The duplicate checks for template and name apply only when adding. The same "cu" row is
    // refused as a new row and passes as a change.
    bool adding;
    std::string message, focus;
  } cases[] = {
      {"same template", row("cu", "x", "1", "1", "4"), true, "该品种模板已经存在！", "EdtCodeModel"},
      {"template other case", row("CU", "x", "1", "1", "4"), true, "", ""},
      {"same name", row("al", Gbk("沪铜"), "1", "1", "4"), true, "该品种模板名称已经存在！", "EdtModelName"},
      {"same template when changing", row("cu", Gbk("沪铜"), "1", "1", "4"), false, "", ""},
      {"full-width comma", row("al", "x", Gbk("1，2"), "1", "4"), true, "合约月份中不允许出现中文逗号\"，\"！", "EdtMonths"},
      {"ASCII commas", row("al", "x", "1,2,3", "1", "4"), true, "", ""},
      {"empty count", row("al", "x", "1", "", "4"), true, "合约代码个数输入非法！", "EdtCodeCount"},
      {"count not a number", row("al", "x", "1", "a", "4"), true, "合约代码个数输入非法！", "EdtCodeCount"},
      {"empty length", row("al", "x", "1", "2", ""), true, "代码月份长度输入非法！", "EdtCodeModelLength"},
      {"| in months", row("al", "x", "1|2", "2", "4"), true, "输入内容不能包含字符“|”或换行！", "EdtMonths"},
      {"LF in name", row("al", "x\n", "1", "2", "4"), true, "输入内容不能包含字符“|”或换行！", "EdtModelName"},
      {"empty texts pass", row("", "", "", "0", "0"), true, "", ""},
  };
  for (const Case& c : cases) {
    // Template codes are compared with their case, so "CU" may stand beside "cu", unlike listener
    // names. Empty template, name and months pass, but count and length must be numbers.
    const TCheckResult r = CheckTemplateRow(c.edited, rows, c.adding);
    EXPECT_EQ(r.message, c.message.empty() ? "" : Gbk(c.message)) << c.what;
    if (c.message.empty()) continue;
    EXPECT_EQ(r.kind, TBoxKind::Warning) << c.what;
    EXPECT_EQ(r.focus, c.focus) << c.what;
  }
  // A full-width comma's bytes standing across two other characters are no comma.
  std::string across = "1";
  // The four bytes form the characters 81 A3 and AC 81. The middle pair A3 AC is the GBK
  // full-width comma, so a plain byte search would find one at offset 2. The check has to step
  // character by character.
  across += '\x81';
  across += '\xA3';
  across += '\xAC';
  across += '\x81';
  EXPECT_TRUE(CheckTemplateRow(row("al", "x", across, "1", "4"), rows, true).ok());
  // A change takes over only months, count and length. Template "cu" and its name stay, although
  // the edited row says "zz" and "y".
  EXPECT_EQ(ChangedTemplateRow(rows[0], row("zz", "y", "1,2", "3", "5")),
            (TTemplateRow{Gbk("上海"), "cu", Gbk("沪铜"), "1,2", "3", Gbk("不区分"), "5"}));
  // Outer blanks are ignored in the lookup, the index counts from 0, and an unknown text gives -1.
  EXPECT_EQ(EntryIndexOf(ExchangeEntries(), Gbk(" 中金 ")), 3);
  EXPECT_EQ(EntryIndexOf(YearModeEntries(), Gbk("区分")), 1);
  EXPECT_EQ(EntryIndexOf(ExchangeEntries(), "x"), -1);
}

// ------------------------------------------------------------ live test

class LinkTestTest : public ::testing::Test {
 protected:
  // Each step needs the one before it, so a failure ends the setup at once. GoogleTest then skips
  // the test body but still runs TearDown.
  void SetUp() override {
    deploy_ = (dir / "Deployment.conf").string();
    std::string error;
    ASSERT_TRUE(WriteRandomDeployment(deploy_, &error)) << error;
    ASSERT_TRUE(LoadDeployment(deploy_, &error)) << error;
    ASSERT_EQ(LoadAlgorismLists(), "");
  }
  void TearDown() override {
    // The lists stay until every test thread has let go of them.
    EXPECT_TRUE(TLinkTestRunner::WaitForIdle(60000));
    FreeAlgorismLists();
    // The deployment is global to the process, so it is withdrawn here and does not reach the
    // tests that follow.
    SetDeployment(nullptr);
  }
  TUpperLinkValues Link(uint16_t port) {
    TUpperLinkValues v;
    v.Address = "127.0.0.1";
    v.Port = port;
    return v;
  }
  test::TempDir dir;
  std::string deploy_;
};

TEST_F(LinkTestTest, RegistersWithTheSimulatedUpperSystem) {
  // Port 0 lets the system choose free ports, and the simulator reports the chosen one. It gets
  // the same deployment file as this process, since SetUp writes a random one and both sides must
  // agree on it.
  test::SimProcess sim({"--deploy", deploy_, "--async-port", "0", "--sync-port", "0", "--date-token", "20250106A73"});
  const int port = sim.Port("SYNC_PORT");
  ASSERT_GT(port, 0);
  ASSERT_FALSE(sim.WaitPrefix("READY").empty());
  int asked = 0;
  const TLinkTestResult r = TestUpperLink(MainLinkText(), Link(static_cast<uint16_t>(port)), [&](const std::string&) {
    // Counts the questions about waiting on. A peer that answers in time must cause none.
    ++asked;
    return false;
  });
  EXPECT_TRUE(r.ok) << GbkToUtf8(r.message);
  EXPECT_EQ(r.message, Gbk("主连接 连接成功。"));
  EXPECT_EQ(asked, 0);
}

// A peer that takes the connection and never says a word.
struct SilentPeer {
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing ever calls accept. The kernel completes connections from the backlog by itself, so
    // the client's connect succeeds and then waits for data that does not come.
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // The bind used port 0, so the port actually given is known only after getsockname.
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

TEST_F(LinkTestTest, RefusedAddressSaysWhy) {
  const TLinkTestResult r = TestUpperLink(BackupLinkText(), Link(ClosedPort()), nullptr);
  EXPECT_FALSE(r.ok);
  // rfind from position 0 tests for a beginning. The size check below then makes sure that a
  // reason follows the fixed words.
  EXPECT_EQ(r.message.rfind(Gbk("连接出错："), 0), 0u) << GbkToUtf8(r.message);
  EXPECT_GT(r.message.size(), Gbk("连接出错：").size());
}

TEST_F(LinkTestTest, SilentPeerAsksOnTheWindowThreadAndEndsOnNo) {
  SilentPeer peer;
  std::vector<std::string> questions;
  // Stands in for the operator and answers No. It is set before the start, because the question
  // comes up while the loop below serves events.
  SetBoxHandler([&](QWidget*, const std::string& text, TBoxKind, TBoxButtons buttons) {
    EXPECT_EQ(buttons, TBoxButtons::YesNo);
    questions.push_back(text);
    return false;
  });
  QWidget owner;
  TLinkTestRunner runner(&owner);
  bool done = false;
  TLinkTestResult result;
  ASSERT_TRUE(runner.Start(MainLinkText(), Link(peer.port), [&](const TLinkTestResult& r) {
    done = true;
    result = r;
  }));
  EXPECT_TRUE(runner.Busy());
  // A runner handles one test at a time: a second start while it is busy returns false and leaves
  // the first one running.
  EXPECT_FALSE(runner.Start(MainLinkText(), Link(peer.port), nullptr));
  // The window thread keeps serving events while the test waits; the
  // registration's own time-out bounds the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < until) QTest::qWait(20);
  // Removed before the next ASSERT, which returns on failure and would leave a handler that refers
  // to this function's dead variables.
  SetBoxHandler(nullptr);
  ASSERT_TRUE(done);
  EXPECT_FALSE(runner.Busy());
  // Exactly one question: No ends the test with an error and does not lead to another round of
  // waiting.
  EXPECT_EQ(questions, std::vector<std::string>{Gbk("等待接收超时，是否继续等待？")});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message.rfind(Gbk("连接出错："), 0), 0u);
}

TEST_F(LinkTestTest, DialogGoingAwayDuringATestAnswersNo) {
  int asked = 0;
  // Answers Yes if it is ever asked, so a question that slipped through would be counted and would
  // also prolong the wait.
  SetBoxHandler([&](QWidget*, const std::string&, TBoxKind, TBoxButtons) { return ++asked, true; });
  {
    SilentPeer peer;
    QWidget owner;
    // The owner deletes the runner as its child. Leaving the block destroys the owner first and
    // the peer after it, so the dialog goes away while the connection is still open.
    auto* runner = new TLinkTestRunner(&owner);
    ASSERT_TRUE(runner->Start(MainLinkText(), Link(peer.port), [](const TLinkTestResult&) { ADD_FAILURE(); }));
  }
  // The thread ends by itself; whatever it still posts finds no runner and
  // nobody is asked.
  EXPECT_TRUE(TLinkTestRunner::WaitForIdle(60000));
  // Gives the event loop about 200 ms to deliver whatever the thread posted before it ended.
  // Checking the count at once could miss a late question.
  for (int i = 0; i < 10; ++i) QTest::qWait(20);
  SetBoxHandler(nullptr);
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace kelv
