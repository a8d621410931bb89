/*
 * Checks how an ini file becomes a TConfigSettings and whether the ports in it can be used.
 * LoadSettings fills the struct, puts a default where a value is absent or unusable, may write the
 * bill address and the login notice section back to the file, and returns log lines for what went
 * wrong. ConfiguredPortError then works on the loaded struct, with PortOfText covering the rules
 * for a single text. The deployment settings are shared by the whole process, so tests that need
 * the bill address install them through a scope object. Ini text is GBK on disk, while the
 * literals here are UTF-8.
 */
#include "service/Config/Settings.h"

#include <gtest/gtest.h>


#include <mutex>

#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Config/Ports.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using test::ReadOnly;

const char* kBillAddress = "https://bills.example.test/investor";

// Installs deployment settings holding the bill address for the length of a scope. The end of the
// scope sets them to null and does not bring back earlier ones, so an inner instance would also
// end the effect of an outer one.
class ScopedDeployment {
 public:
  ScopedDeployment() {
    auto s = std::make_shared<DeploymentSettings>();
    s->billServiceAddress = kBillAddress;
    SetDeployment(s);
  }
  ~ScopedDeployment() { SetDeployment(nullptr); }
};

// An ini file from UTF-8 text, stored as GBK.
void WriteIni(const std::filesystem::path& p, const std::string& utf8) {
  // Section and key names are looked up by their GBK bytes. Text left in UTF-8 would not match
  // them, and the tests would see defaults in place of the values they wrote.
  WriteFile(p, Utf8ToGbk(utf8));
}

std::string Ms(int32_t ms) { return FormatIniTime(ms); }

TEST(ConfigLoad, EmptyIniGivesEveryDefault) {
  ScopedDeployment d;
  TempDir dir;
  WriteFile(dir / "empty.ini", "");
  IniFile ini((dir / "empty.ini").string());
  TConfigSettings s;
  // The struct is filled with leftovers on purpose: a load must overwrite old numbers, texts and
  // list entries, not merge with them, because the same struct can be loaded again.
  s.MaxClientCount = 1;  // whatever was there before is replaced
  s.CodeTemplates = "old";
  s.Listeners.resize(3);
  EXPECT_TRUE(LoadSettings(ini, s).empty());

  // Values are turned into text so that one loop can compare them all and name the field that
  // differs. In the defaults a start may be later than its end, as with 15:00 to 09:00, so start
  // before end is no rule for these fields.
  struct Row {
    const char* name;
    std::string got, expected;
  } rows[] = {
      {"BroadcastPort", FixedText(s.BroadcastPort), ""},
      {"BroadcastAddress", FixedText(s.BroadcastAddress), ""},
      {"BroadcastUdpMode", std::to_string(s.BroadcastUdpMode), "1"},
      {"ListPlainFiles", std::to_string(s.ListPlainFiles), "1"},
      {"ShowSpecialService", std::to_string(s.ShowSpecialService), "1"},
      {"ShowExchangeRisk", std::to_string(s.ShowExchangeRisk), "1"},
      {"LocalBillMode", std::to_string(s.LocalBillMode), "2"},
      {"ShowFundFee", std::to_string(s.ShowFundFee), "1"},
      {"BillLinkAddress", s.BillLinkAddress, kBillAddress},
      {"MaxClientCount", std::to_string(s.MaxClientCount), "500"},
      {"ReqErrorLogOn", std::to_string(s.ReqErrorLogOn), "0"},
      {"ShowMarginRatio", std::to_string(s.ShowMarginRatio), "0"},
      {"CheckFundPassword", std::to_string(s.CheckFundPassword), "0"},
      {"ShowPositionFee", std::to_string(s.ShowPositionFee), "1"},
      {"LimitOn", std::to_string(s.HistoryLimit.LimitOn), "0"},
      {"WeekendFree", std::to_string(s.HistoryLimit.WeekendFree), "1"},
      {"Start1", Ms(s.HistoryLimit.Start1), "11:00:00"},
      {"End1", Ms(s.HistoryLimit.End1), "13:00:00"},
      {"Start2", Ms(s.HistoryLimit.Start2), "15:00:00"},
      {"End2", Ms(s.HistoryLimit.End2), "09:00:00"},
      {"Listeners", std::to_string(s.Listeners.size()), "0"},
      {"DownloadStart1", Ms(s.DownloadStart1), "15:02:00"},
      {"DownloadEnd1", Ms(s.DownloadEnd1), "08:00:00"},
      {"DownloadStart2", Ms(s.DownloadStart2), "11:35:00"},
      {"DownloadEnd2", Ms(s.DownloadEnd2), "13:25:00"},
      {"DownloadWeekendFree", std::to_string(s.DownloadWeekendFree), "1"},
      {"DownloadIdleSeconds", std::to_string(s.DownloadIdleSeconds), "60"},
      {"ServiceTimeLimited", std::to_string(s.ServiceTimeLimited), "1"},
      {"ServiceStart", Ms(s.ServiceStart), "08:30:00"},
      {"ServiceEnd", Ms(s.ServiceEnd), "16:00:00"},
      {"ServiceWeekendFree", std::to_string(s.ServiceWeekendFree), "1"},
      {"CodeTemplates", s.CodeTemplates, ""},
      {"LoginNotice", s.LoginNotice, ""},
      {"CleanConnectionsOn", std::to_string(s.CleanConnectionsOn), "0"},
      {"MonthBillMode", s.MonthBillMode, "1"},
      {"AutoConfirmBill", s.AutoConfirmBill, "1"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected) << r.name;
  // Only the login notice section was written; the bill address key was not
  // there, so it was not written back.
  EXPECT_EQ(ReadFile(dir / "empty.ini"), Utf8ToGbk("[登录提示]\r\n信息=\r\n"));
}

TEST(ConfigLoad, ValuesAndConversions) {
  ScopedDeployment d;
  TempDir dir;
  WriteIni(dir / "c.ini",
           "[实时回报]\n接收广播端口=12345678\n接收广播地址=192.168.100.200\n接收成交方式=0\n"
           "[杂项设置]\n客户端最大连接数=300\n记录处理请求错误日志=5\n本地月帐单模式=07\n"
           "自动确认监控中心结算单=abc\n客户端查资金显示交易所风险率=x\n定时清理交易连接=1\n"
           "[系统配置]\n启用查询历史数据时间限制=1\n查询历史开始时间1=8:05\n查询历史结束时间1=25:00\n"
           "[服务时间]\n开始时间=07:45:30\n服务时间限制=0\n"
           "[代码配置]\n个数=2\n[模板配置]\nConfig1=IF|股指\nConfig2=\nConfig3=unused\n"
           "[登录提示]\n信息=欢迎\n");
  IniFile ini((dir / "c.ini").string());
  TConfigSettings s;
  EXPECT_TRUE(LoadSettings(ini, s).empty());
  // Eight digits were given and the field keeps the first six. They fill it completely, leaving no
  // room for a terminating zero, so the length must be passed here; reading it as a C string would
  // run past the field.
  EXPECT_EQ(std::string(s.BroadcastPort, 6), "123456");
  EXPECT_EQ(FixedText(s.BroadcastPort), "123456");
  EXPECT_EQ(FixedText(s.BroadcastAddress), "192.168.100.200");
  EXPECT_FALSE(s.BroadcastUdpMode);
  EXPECT_EQ(s.MaxClientCount, 300);
  // The file says 5: a switch is on for a number other than zero, not just for 1.
  EXPECT_TRUE(s.ReqErrorLogOn);
  // The text "07" comes back as "7", so the value passes through a number before it is stored as
  // text. For the same reason "abc" in the next check cannot be kept and gives the default "1".
  EXPECT_EQ(s.MonthBillMode, "7");
  EXPECT_EQ(s.AutoConfirmBill, "1");
  EXPECT_EQ(s.ShowExchangeRisk, 1);
  EXPECT_TRUE(s.CleanConnectionsOn);
  EXPECT_TRUE(s.HistoryLimit.LimitOn);
  // Seconds may be left out and the hour may have one digit: 8:05 is 29,100,000 ms after midnight.
  // The end time 25:00 is no time of day, so the next check expects the default 13:00.
  EXPECT_EQ(s.HistoryLimit.Start1, TimeOfDayMs(8, 5));
  EXPECT_EQ(s.HistoryLimit.End1, TimeOfDayMs(13, 0));
  EXPECT_EQ(s.ServiceStart, TimeOfDayMs(7, 45, 30));
  EXPECT_FALSE(s.ServiceTimeLimited);
  // The count stands in one section and the lines in another. A count of 2 takes Config1 and
  // Config2 and leaves Config3 out. The empty Config2 still adds its CRLF, so line positions are
  // kept.
  EXPECT_EQ(s.CodeTemplates, Utf8ToGbk("IF|股指\r\n\r\n"));
  EXPECT_EQ(s.LoginNotice, Utf8ToGbk("欢迎"));
}

TEST(ConfigLoad, LocalBillModeIsOneOnlyForTheExactWord) {
  struct Case {
    const char* text;
    // The file holds a word, not the mode number: writing "1" gives mode 2 like other texts that
    // are not the exact word, and a difference in case is enough to miss it.
    int32_t mode;
  } cases[] = {{"Cfmmc_not", 1}, {"cfmmc_not", 2}, {"CFMMC_NOT", 2}, {"1", 2}, {"2", 2}, {"", 2}};
  ScopedDeployment d;
  for (const auto& c : cases) {
    TempDir dir;
    WriteIni(dir / "b.ini", std::string("[杂项设置]\n本地帐单模式=") + c.text + "\n");
    IniFile ini((dir / "b.ini").string());
    TConfigSettings s;
    LoadSettings(ini, s);
    EXPECT_EQ(s.LocalBillMode, c.mode) << '"' << c.text << '"';
  }
  EXPECT_EQ(LocalBillModeOf("Cfmmc_not"), 1);
  // Calling the function directly bypasses the ini reader, so the trailing blank is sure to reach
  // the comparison.
  EXPECT_EQ(LocalBillModeOf("Cfmmc_not "), 2);
}

TEST(ConfigLoad, DownloadIdleSecondsOutsideItsRangeIsTheDefault) {
  // Both ends of the range 1 to 3600 are accepted. A value outside is replaced by the default and
  // not moved to the nearest end: 3601 gives 60, not 3600.
  struct Case {
    const char* text;
    int32_t seconds;
  } cases[] = {{"1", 1}, {"5", 5}, {"3600", 3600}, {"0", 60}, {"-5", 60}, {"3601", 60}, {"abc", 60}, {"", 60}};
  ScopedDeployment d;
  for (const auto& c : cases) {
    TempDir dir;
    WriteIni(dir / "d.ini", std::string("[文件下载]\n下载空闲超时秒数=") + c.text + "\n");
    IniFile ini((dir / "d.ini").string());
    TConfigSettings s;
    LoadSettings(ini, s);
    EXPECT_EQ(s.DownloadIdleSeconds, c.seconds) << '"' << c.text << '"';
  }
}

TEST(ConfigLoad, BillAddressIsAlwaysTheDeploymentOne) {
  ScopedDeployment d;
  TempDir dir;
  const auto file = dir / "bill.ini";
  WriteIni(file,
           "; kept\n[杂项设置]\n期货监控中心帐单链接地址=http://elsewhere.test/\n"
           "客户端最大连接数=9\n[登录提示]\n信息=\n");
  IniFile ini(file.string());
  TConfigSettings s;
  EXPECT_TRUE(LoadSettings(ini, s).empty());
  EXPECT_EQ(s.BillLinkAddress, kBillAddress);
  // Reading the key back shows that the file itself was corrected, not just the struct. The checks
  // after it make sure the rewrite kept the other key and the comment line.
  EXPECT_EQ(ini.ReadString(Gbk("杂项设置"), Gbk("期货监控中心帐单链接地址"), ""), kBillAddress);
  EXPECT_EQ(ini.ReadString(Gbk("杂项设置"), Gbk("客户端最大连接数"), ""), "9");
  EXPECT_NE(ReadFile(file).find("; kept"), std::string::npos);

  // Holding the right address, the file is not written again.
  const std::string before = ReadFile(file);
  {
    // On a read-only file an attempted write would fail and be reported, so an empty log shows
    // that none was tried. The inner block ends before WriteString below, which needs the file
    // writable again.
    ReadOnly ro(file);
    if (ro.ok()) {
      EXPECT_TRUE(LoadSettings(ini, s).empty());
    }
  }
  EXPECT_EQ(ReadFile(file), before);

  // Without deployment settings there is no address to enforce.
  SetDeployment(nullptr);
  // The key is set to a foreign address once more, because the first load had replaced it. This
  // time the load must take it over and leave the file alone.
  ASSERT_TRUE(ini.WriteString(Gbk("杂项设置"), Gbk("期货监控中心帐单链接地址"), "http://x.test/"));
  LoadSettings(ini, s);
  EXPECT_EQ(s.BillLinkAddress, "http://x.test/");
  EXPECT_EQ(ini.ReadString(Gbk("杂项设置"), Gbk("期货监控中心帐单链接地址"), ""), "http://x.test/");
}

TEST(ConfigLoad, ListenerLinesAndSharedSendPorts) {
  ScopedDeployment d;
  TempDir dir;
  WriteIni(dir / "l.ini",
           "[本地侦听配置]\n个数=5\n"
           "Config1=主站|本地地址|7001|不是PDA交易|6000|\n"
           "Config2=备站|本地地址|7002|不是PDA交易| 6000|\n"
           "Config3=" +
               std::string(40, 'n') +
               "|255.255.255.255.1|1234567|x|6001|\n"
               "Config4=short|addr\n"
               "Config5=\n");
  IniFile ini((dir / "l.ini").string());
  TConfigSettings s;
  LoadSettings(ini, s);
  // The count alone decides the number of entries, so the empty Config5 is one too. The check is
  // an ASSERT because the lines below index up to l[4].
  ASSERT_EQ(s.Listeners.size(), 5u);
  const auto& l = s.Listeners;
  EXPECT_EQ(FixedText(l[0].Name), Utf8ToGbk("主站"));
  EXPECT_EQ(FixedText(l[0].Address), Utf8ToGbk("本地地址"));
  EXPECT_EQ(FixedText(l[0].ListenPort), "7001");
  EXPECT_EQ(FixedText(l[0].SendPort), "6000");
  // The field keeps the blank as it stands in the file, although the ports are trimmed when they
  // are compared. That is why the second line counts as sharing port 6000 with the first.
  EXPECT_EQ(FixedText(l[1].SendPort), " 6000");
  // Overlong texts are cut to the field: 40 letters to 32, the 17-character address to 16 and the
  // seven-digit port to six.
  EXPECT_EQ(FixedText(l[2].Name), std::string(32, 'n'));
  EXPECT_EQ(FixedText(l[2].Address), "255.255.255.255.");
  EXPECT_EQ(FixedText(l[2].ListenPort), "123456");
  EXPECT_EQ(FixedText(l[3].Name), "short");
  EXPECT_EQ(FixedText(l[3].Address), "addr");
  // A line with too few parts is kept, and the parts it lacks become empty texts.
  EXPECT_EQ(FixedText(l[3].ListenPort), "");
  EXPECT_EQ(FixedText(l[3].SendPort), "");
  // A sender for the first line of each trimmed port: "6000" (line 1), "6001"
  // (line 3) and "" (line 4); line 5's empty port was seen on line 4.
  const bool expected[] = {true, false, true, true, false};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(l[i].OwnSender, expected[i]) << i;
    // The fourth part is "不是PDA交易", "x" or absent in these lines, and none of these sets the flag.
    // The two pointers below stay null because loading only describes listeners and starts none.
    EXPECT_EQ(l[i].Handheld, 0);
    EXPECT_EQ(l[i].Server, nullptr);
    EXPECT_EQ(l[i].Sender, nullptr);
  }
}

TEST(ConfigLoad, LineCountsFromTheFileAreBounded) {
  ScopedDeployment d;
  TempDir dir;
  WriteIni(dir / "n.ini", "[本地侦听配置]\n个数=100000\n[代码配置]\n个数=-3\n[登录提示]\n信息=\n");
  IniFile ini((dir / "n.ini").string());
  TConfigSettings s;
  auto log = LoadSettings(ini, s);
  // The count 100000 is lowered to the bound of 256 and not rejected. The file has no ConfigN
  // lines, so entries are made for the count even where the line is absent.
  EXPECT_EQ(s.Listeners.size(), static_cast<size_t>(kMaxListenerLines));
  EXPECT_EQ(s.CodeTemplates, "");
  // Both counts are reported: the one past the bound and the negative one.
  EXPECT_EQ(log, (std::vector<std::string>{Gbk("配置项个数超出上限：[本地侦听配置] 100000 > 256"),
                                           Gbk("配置项个数无效：[代码配置] -3")}));

  // A negative listener count reads no line and says so too.
  WriteIni(dir / "n.ini", "[本地侦听配置]\n个数=-1\nConfig1=a|b|7001||6000|\n[登录提示]\n信息=\n");
  // The same IniFile object is used after its file was replaced on disk, so the load has to see
  // the present content and not an earlier copy.
  log = LoadSettings(ini, s);
  EXPECT_TRUE(s.Listeners.empty());
  EXPECT_EQ(log, (std::vector<std::string>{Gbk("配置项个数无效：[本地侦听配置] -1")}));
}

TEST(ConfigLoad, LoginNoticeSectionIsMadeOnce) {
  ScopedDeployment d;
  TempDir dir;
  const auto file = dir / "n.ini";
  WriteIni(file, "[服务时间]\n开始时间=09:00:00\n");
  IniFile ini(file.string());
  TConfigSettings s;
  EXPECT_TRUE(LoadSettings(ini, s).empty());
  EXPECT_TRUE(ini.SectionExists(Gbk("登录提示")));
  EXPECT_TRUE(ini.ValueExists(Gbk("登录提示"), Gbk("信息")));
  // The existing lines stay as they were, and the new section follows after two blank lines. The
  // comparison is byte for byte, so a change in the writer's spacing shows up here.
  EXPECT_EQ(ReadFile(file), Utf8ToGbk("[服务时间]\n开始时间=09:00:00\n\n\n[登录提示]\n信息=\n"));
  // A section that is there, even without the key, is left alone.
  WriteIni(file, "[登录提示]\n其他=1\n");
  LoadSettings(ini, s);
  EXPECT_EQ(ReadFile(file), Utf8ToGbk("[登录提示]\n其他=1\n"));
  EXPECT_EQ(s.LoginNotice, "");
}

TEST(ConfigLoad, ReadOnlyFileLoadsAndReportsWhatCouldNotBeWritten) {
  ScopedDeployment d;
  TempDir dir;
  const auto file = dir / "ro.ini";
  WriteIni(file,
           "[杂项设置]\n期货监控中心帐单链接地址=http://old.test/\n客户端最大连接数=300\n"
           "[本地侦听配置]\n个数=1\nConfig1=a|b|7001|x|6000|\n[服务时间]\n结束时间=17:00:00\n");
  const std::string before = ReadFile(file);
  ReadOnly ro(file);
  // Some accounts can write in spite of the file's permissions. The write-backs would then
  // succeed, and the checks below would have nothing to observe.
  if (!ro.ok()) GTEST_SKIP() << "cannot make a file read-only here";
  IniFile ini(file.string());
  TConfigSettings s;
  auto log = LoadSettings(ini, s);
  // Both write-backs failed (bill address, login notice); the load went on.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& line : log) EXPECT_NE(line.find(file.string()), std::string::npos);
  // The struct gets the deployment's address even though the file could not be changed and still
  // names the old one. Values from the listener and service time sections show that the failed
  // writes did not cut the load short.
  EXPECT_EQ(s.BillLinkAddress, kBillAddress);
  EXPECT_EQ(s.MaxClientCount, 300);
  EXPECT_EQ(s.Listeners.size(), 1u);
  EXPECT_EQ(s.ServiceEnd, TimeOfDayMs(17, 0));
  EXPECT_EQ(s.MonthBillMode, "1");
  EXPECT_EQ(ReadFile(file), before);
}

TEST(ConfigLoad, UnreadableFileIsReported) {
  TempDir dir;
  // A directory under the ini name exists but cannot be read as a file, and this does not depend
  // on permissions. The load must report it and still fill in the defaults.
  std::filesystem::create_directory(dir / "dir.ini");
  IniFile ini((dir / "dir.ini").string());
  TConfigSettings s;
  auto log = LoadSettings(ini, s);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(s.MaxClientCount, 500);
}

TEST(ConfigLoad, SectionNamesSurviveTheIniSyntax) {
  // A GBK second byte may be "]" (0x5D); none of the section names may hold
  // one, or the reader would end the name there.
  for (const char* name : {"实时回报", "服务时间", "杂项设置", "系统配置", "登录控制",
                           "本地侦听配置", "代码配置", "模板配置", "文件下载", "登录提示"})
    EXPECT_EQ(Gbk(name).find(']'), std::string::npos) << name;
}

}  // namespace
}  // namespace kelv

namespace kelv {
namespace {

TEST(ConfigPorts, TextsThatAreNoPortAreRefusedWhole) {
  // Blanks around the digits and leading zeros are accepted; signs, inner blanks and trailing
  // letters are not. The text 4294967376 is 2^32 + 80, which would pass as port 80 if the sum
  // wrapped in 32 bits. The lower bound is itself allowed: with 1000 as the limit, 1000 passes and
  // 999 does not.
  struct Case {
    const char* text;
    uint32_t low;
    int port;  // -1: refused
  } cases[] = {
      {"1", 1, 1},           {"65535", 1, 65535},     {"0", 1, -1},         {"65536", 1, -1},
      {" 8080\t", 1, 8080},  {"08080", 1, 8080},      {"", 1, -1},          {"  ", 1, -1},
      {"80x", 1, -1},        {"+80", 1, -1},          {"-1", 1, -1},        {"8 080", 1, -1},
      {"99999999999", 1, -1}, {"4294967376", 1, -1}, {"999", 1000, -1},    {"1000", 1000, 1000},
  };
  for (const auto& c : cases) {
    // No row expects 7, so a call that reports success without storing the port would be noticed.
    uint16_t port = 7;
    const bool ok = PortOfText(c.text, c.low, 65535, port);
    EXPECT_EQ(ok ? port : -1, c.port) << '"' << c.text << '"';
  }
}

// The ports as the load reads them, checked in the start's order: receive
// port, then each listener's listen and (where it has a sender) send port. A
// text the 6-byte field had to cut is refused, even when the cut text reads
// as a port: the field would open another port than the file names.
TEST(ConfigPorts, TheStartsErrorIsTheFirstPortThatIsNone) {
  // In six bytes "0000080" would become "000008", port 8 instead of 80, so it is refused and
  // quoted in full. The blanks in " 17000 " do not count as cut text. The row with send port
  // 600000 and second listen port 0 fixes the order: the first listener's send port is reported
  // before the second listener's listen port is looked at.
  struct Case {
    std::string recv, listen1, send1, listen2, send2;
    std::string error;  // UTF-8; empty: every port is one
  } cases[] = {
      {"17000", "7001", "6000", "7002", "6001", ""},
      {" 17000 ", " 7001", "6000 ", "7002", " 6000", ""},  // the second line has no sender
      {"17000", "7001", "6000", "7002", "999", ""},       // shares "6000"? no: its own sender below
      {"99999999999", "7001", "6000", "7002", "6001", "接收广播端口输入非法：99999999999"},
      {"0000080", "7001", "6000", "7002", "6001", "接收广播端口输入非法：0000080"},
      {"", "7001", "6000", "7002", "6001", "接收广播端口输入非法："},
      {"17000", "7001", "6000", "1234567", "6001", "本地侦听端口输入非法：1234567"},
      {"17000", "7001", "6000", "0", "6001", "本地侦听端口输入非法：0"},
      {"17000", "7001", "600000", "0", "6001", "发送广播端口输入非法，必须是1000～65535之间的数字！"},
      {"17000", "7001", "6000000", "7002", "6001", "发送广播端口输入非法，必须是1000～65535之间的数字！"},
      {"17000", "7001", "6000", "7002", "abc", "发送广播端口输入非法，必须是1000～65535之间的数字！"},
  };
  // The third case's second line shares no port with the first: 999 is its
  // own send port and too low.
  cases[2].error = "发送广播端口输入非法，必须是1000～65535之间的数字！";
  for (const auto& c : cases) {
    TempDir dir;
    WriteIni(dir / "p.ini", "[实时回报]\n接收广播端口=" + c.recv + "\n[本地侦听配置]\n个数=2\nConfig1=a|本地地址|" +
                                c.listen1 + "|x|" + c.send1 + "|\nConfig2=b|本地地址|" + c.listen2 + "|x|" + c.send2 +
                                "|\n[登录提示]\n信息=\n");
    IniFile ini((dir / "p.ini").string());
    TConfigSettings s;
    LoadSettings(ini, s);
    ASSERT_EQ(s.Listeners.size(), 2u);
    // The pointers refer to elements of s.Listeners, so that vector must not grow or be loaded
    // again while they are in use.
    std::vector<const TListenerConfig*> listeners{&s.Listeners[0], &s.Listeners[1]};
    EXPECT_EQ(ConfiguredPortError(s, listeners), Utf8ToGbk(c.error)) << c.recv << " " << c.listen2 << " " << c.send2;
  }
}

}  // namespace
}  // namespace kelv
