// The settings dialog's values read from and written to temporary ini files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "console/ConfigModel.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Config/Settings.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::WriteFile;

// Takes the settings values through a round of ini file, TConfigValues and back, then checks both
// the values and the raw keys on disk. The tests write or save c.ini in a temporary directory and
// read it through a newly opened IniFile, so the checks do not rest on an object left over from
// the save. The constructor fixes the clock and installs a deployment, because the default date
// and the default bill address are derived from them. Tests that expect these defaults depend on
// both being set first.
class ConfigModelTest : public ::testing::Test {
 protected:
  ConfigModelTest() {
    clock.Set(2024, 12, 20, 10, 0, 0);
    auto d = std::make_shared<DeploymentSettings>();
    d->billServiceAddress = "https://bills.example/investor";
    SetDeployment(d);
  }
  // The deployment is shared state outside the fixture, so it is reset here; otherwise the bill
  // address above would carry over into later tests.
  ~ConfigModelTest() override { SetDeployment(nullptr); }
  std::string File() const { return (dir / "c.ini").string(); }
  // Uses EXPECT because ASSERT needs a function returning void. After a failed load the values are
  // still returned, so further mismatches may follow from the first one.
  TConfigValues Load() {
    TConfigValues v;
    IniFile ini(File());
    std::string error;
    EXPECT_TRUE(LoadConfigValues(ini, v, &error)) << error;
    return v;
  }
  // Takes the values by reference because saving may change them: a trimmed or defaulted ReportURL
  // comes back in v. A failed ASSERT here leaves just this helper, and the calling test goes on.
  void Save(TConfigValues& v) {
    IniFile ini(File());
    std::string error;
    ASSERT_TRUE(SaveConfigValues(ini, v, &error)) << error;
  }
  // Section and key are converted to GBK, but the result is returned as the raw bytes of the file,
  // so expected Chinese text has to go through Gbk too. The "<missing>" fallback tells an absent
  // key from an empty one.
  std::string Key(const char* section, const char* key) {
    return IniFile(File()).ReadString(Gbk(section), Gbk(key), "<missing>");
  }

  test::TempDir dir;
  test::ScopedClock clock;
};

TEST_F(ConfigModelTest, MissingKeysShowTheLoadDefaults) {
  WriteFile(dir / "c.ini", "");
  const TConfigValues v = Load();
  EXPECT_TRUE(v.RecvUdpMode);
  EXPECT_EQ(v.RecvBroadcastPort, "");
  EXPECT_TRUE(v.ServerTimeLimited);
  EXPECT_EQ(v.ServiceStart, TimeOfDayMs(8, 30));
  EXPECT_EQ(v.ServiceEnd, TimeOfDayMs(16, 0));
  EXPECT_TRUE(v.ServiceWeekendNotStart);
  EXPECT_FALSE(v.PlatForm25);
  EXPECT_EQ(v.QryHisStart1, TimeOfDayMs(11, 0));
  EXPECT_EQ(v.QryHisEnd1, TimeOfDayMs(13, 0));
  EXPECT_EQ(v.QryHisStart2, TimeOfDayMs(15, 0));
  // The end, 9:00, lies before the start, 15:00, so code using these windows cannot take it that a
  // start precedes its end. DownStart and DownEnd below are the same case.
  EXPECT_EQ(v.QryHisEnd2, TimeOfDayMs(9, 0));
  EXPECT_TRUE(v.QryHisWeekendNoLimit);
  EXPECT_FALSE(v.QryHisLimit);
  EXPECT_EQ(v.DownStart, TimeOfDayMs(15, 2));
  EXPECT_EQ(v.DownEnd, TimeOfDayMs(8, 0));
  EXPECT_EQ(v.DownStart2, TimeOfDayMs(11, 35));
  EXPECT_EQ(v.DownEnd2, TimeOfDayMs(13, 25));
  EXPECT_TRUE(v.DownWeekendNoLimit);
  EXPECT_TRUE(v.DownFileType);
  EXPECT_TRUE(v.ShowSpService);
  EXPECT_TRUE(v.ShowRisk);
  EXPECT_TRUE(v.ShowFare);
  EXPECT_TRUE(v.QryFundShowFee);
  EXPECT_FALSE(v.ErrReqLog);
  EXPECT_FALSE(v.Showbailratio);
  EXPECT_FALSE(v.CheckFundPass);
  EXPECT_EQ(v.ClientCount, "500");
  EXPECT_EQ(v.LimitClientVer, "3.0.7.1227");
  // Today plus 30 days, across the year's end.
  EXPECT_EQ(v.LimitLogin, (IniDate{2025, 1, 19}));
  EXPECT_EQ(v.MonthReportType, 1);
  EXPECT_EQ(v.ReportURL, "https://bills.example/investor");
  EXPECT_TRUE(v.Listeners.empty());
  EXPECT_TRUE(v.Templates.empty());
}

// These values come without reading a file and differ from the load defaults on purpose of the
// checks: the first history start is 11:30 instead of 11:00, the login date is fixed instead of
// following the clock, and the minimum client version is empty. The bill address still comes from
// the deployment.
TEST_F(ConfigModelTest, DesignValuesOfANewFile) {
  const TConfigValues v = DesignConfigValues();
  EXPECT_TRUE(v.RecvUdpMode);
  EXPECT_FALSE(v.ServerTimeLimited);
  EXPECT_EQ(v.QryHisStart1, TimeOfDayMs(11, 30));
  EXPECT_EQ(v.QryHisStart2, TimeOfDayMs(15, 15));
  EXPECT_FALSE(v.DownFileType);
  EXPECT_FALSE(v.ShowSpService);
  EXPECT_EQ(v.ClientCount, "500");
  EXPECT_EQ(v.LimitClientVer, "");
  EXPECT_EQ(v.LimitLogin, (IniDate{2009, 7, 20}));
  EXPECT_EQ(v.MonthReportType, 0);
  EXPECT_EQ(v.ReportURL, "https://bills.example/investor");
}

TEST_F(ConfigModelTest, ValuesAsTheFileHoldsThem) {
  // Mixes good values with bad ones. The count "abc" and the end time "bad" must fall back to 500
  // and 16:00, the same as for missing keys, while the impossible date 2024-02-30 has a fallback
  // of its own.
  WriteFile(dir / "c.ini", Gbk("[实时回报]\r\n接收成交方式=0\r\n接收广播端口=17300\r\n接收广播地址=127.0.0.1\r\n"
                               "[杂项设置]\r\n客户端最大连接数=abc\r\n本地月帐单模式=2\r\n客户端查资金显示交易所风险率=0\r\n"
                               "[登录控制]\r\n低版本限制登录开始日期=2024-02-30\r\n客户端最低登录版本=3.0.9.1\r\n"
                               "[服务时间]\r\n开始时间=07:05:09\r\n结束时间=bad\r\n"
                               "[本地侦听配置]\r\n个数=3\r\nConfig1=A|本地地址|8000|不是PDA交易|9000|\r\n"
                               "Config2=Short|本地地址|8001|\r\n"
                               "[代码配置]\r\n个数=1\r\n[模板配置]\r\nConfig1=郑州|SR|白糖|1,3,5|4|不区分|3|\r\n"));
  const TConfigValues v = Load();
  EXPECT_FALSE(v.RecvUdpMode);
  EXPECT_EQ(v.RecvBroadcastPort, "17300");
  EXPECT_EQ(v.RecvBroadcastIp, "127.0.0.1");
  EXPECT_EQ(v.ClientCount, "500");
  EXPECT_EQ(v.MonthReportType, 2);
  EXPECT_FALSE(v.ShowRisk);
  // A date that does not parse shows today.
  EXPECT_EQ(v.LimitLogin, (IniDate{2024, 12, 20}));
  EXPECT_EQ(v.LimitClientVer, "3.0.9.1");
  EXPECT_EQ(v.ServiceStart, TimeOfDayMs(7, 5, 9));
  EXPECT_EQ(v.ServiceEnd, TimeOfDayMs(16, 0));
  // The count key decides the number of rows, not the ConfigN keys present: 3 is stored and two
  // keys exist, so a third, empty row is expected.
  ASSERT_EQ(v.Listeners.size(), 3u);
  // The fourth field of the stored line has no place in the row, so the send port 9000 is taken
  // from the fifth field.
  EXPECT_EQ(v.Listeners[0], (TListenerRow{"A", Gbk("本地地址"), "8000", "9000"}));
  // A short row repeats its name in the missing column; a missing key is empty.
  EXPECT_EQ(v.Listeners[1], (TListenerRow{"Short", Gbk("本地地址"), "8001", "Short"}));
  EXPECT_EQ(v.Listeners[2], (TListenerRow{"", "", "", ""}));
  // The number of templates is stored in a different section from the template lines themselves,
  // and both must agree for a row to be read.
  ASSERT_EQ(v.Templates.size(), 1u);
  EXPECT_EQ(v.Templates[0], (TTemplateRow{Gbk("郑州"), "SR", Gbk("白糖"), "1,3,5", "4", Gbk("不区分"), "3"}));
}

TEST_F(ConfigModelTest, MonthBillModeOtherThanOneOrTwoChecksNeitherAndIsKept) {
  WriteFile(dir / "c.ini", Gbk("[杂项设置]\r\n本地月帐单模式=7\r\n"));
  TConfigValues v = Load();
  EXPECT_EQ(v.MonthReportType, 0);
  v.RecvBroadcastPort = "8000";
  // MonthReportType is 0 here, and saving 0 must leave the stored 7 alone. Writing the 0 out would
  // lose a mode that the dialog cannot show.
  Save(v);
  EXPECT_EQ(Key("杂项设置", "本地月帐单模式"), "7");
  v.MonthReportType = 2;
  Save(v);
  EXPECT_EQ(Key("杂项设置", "本地月帐单模式"), "2");
}

TEST_F(ConfigModelTest, RoundTripAndKeysTheDialogDoesNotOwn) {
  WriteFile(dir / "c.ini", Gbk("[杂项设置]\r\n本地帐单模式=Cfmmc_not\r\n定时清理交易连接=1\r\n自动确认监控中心结算单=0\r\n"
                               "[登录提示]\r\n信息=hello\r\n"));
  TConfigValues v = DesignConfigValues();
  v.RecvUdpMode = false;
  v.RecvBroadcastPort = "17300";
  v.RecvBroadcastIp = "10.0.0.9";
  v.ServerTimeLimited = true;
  v.ServiceStart = TimeOfDayMs(7, 0);
  v.ServiceEnd = TimeOfDayMs(23, 59, 59);
  v.ServiceWeekendNotStart = false;
  v.PlatForm25 = true;
  v.QryHisLimit = true;
  v.QryHisEnd2 = TimeOfDayMs(8, 45);
  v.DownFileType = true;
  v.DownWeekendNoLimit = false;
  v.ShowSpService = v.ShowRisk = v.ShowFare = v.QryFundShowFee = v.ErrReqLog = v.Showbailratio = v.CheckFundPass = true;
  v.ClientCount = "800";
  v.LimitClientVer = "3.0.8.1";
  v.LimitLogin = {2025, 3, 1};
  v.MonthReportType = 1;
  // The spaces around the address are removed by the save and the trimmed text is put back into v;
  // without that, the comparison of the reloaded values with v below would fail.
  v.ReportURL = "  https://other.example  ";
  v.Listeners = {{Gbk("主"), Gbk("本地地址"), "8000", "9000"}, {"B", Gbk("本地地址"), "8001", "9000"}};
  v.Templates = {{Gbk("大连"), "m", Gbk("豆粕"), "1,5,9", "3", Gbk("区分"), "3"}};
  Save(v);
  EXPECT_EQ(v.ReportURL, "https://other.example");

  const TConfigValues back = Load();
  EXPECT_EQ(back, v);
  EXPECT_EQ(Key("实时回报", "接收成交方式"), "0");
  EXPECT_EQ(Key("服务时间", "结束时间"), "23:59:59");
  EXPECT_EQ(Key("服务时间", "周末没有限制"), "0");
  EXPECT_EQ(Key("登录控制", "低版本限制登录开始日期"), "2025-03-01");
  // The fourth field is supplied by the save, since the row holds just name, address, port and
  // send port.
  EXPECT_EQ(Key("本地侦听配置", "Config1"), Gbk("主|本地地址|8000|不是PDA交易|9000|"));
  EXPECT_EQ(Key("模板配置", "Config1"), Gbk("大连|m|豆粕|1,5,9|3|区分|3|"));
  EXPECT_EQ(Key("代码配置", "个数"), "1");
  // What the dialog does not show stays as the file had it.
  EXPECT_EQ(Key("杂项设置", "本地帐单模式"), "Cfmmc_not");
  EXPECT_EQ(Key("杂项设置", "定时清理交易连接"), "1");
  EXPECT_EQ(Key("杂项设置", "自动确认监控中心结算单"), "0");
  EXPECT_EQ(Key("登录提示", "信息"), "hello");

  // The main window's load reads what the dialog wrote.
  IniFile ini(File());
  TConfigSettings s;
  LoadSettings(ini, s);
  EXPECT_FALSE(s.BroadcastUdpMode);
  EXPECT_EQ(s.ServiceEnd, TimeOfDayMs(23, 59, 59));
  EXPECT_FALSE(s.ServiceWeekendFree);
  EXPECT_EQ(s.HistoryLimit.End2, TimeOfDayMs(8, 45));
  EXPECT_EQ(s.MaxClientCount, 800);
  ASSERT_EQ(s.Listeners.size(), 2u);
  // Both listeners were given send port 9000, and the second, which repeats the first one's port,
  // is expected to have OwnSender false.
  EXPECT_EQ(FixedText(s.Listeners[1].SendPort), "9000");
  EXPECT_FALSE(s.Listeners[1].OwnSender);
  // Templates reach the settings as the stored GBK line with a line end added, not split into
  // fields.
  EXPECT_EQ(s.CodeTemplates, Gbk("大连|m|豆粕|1,5,9|3|区分|3|") + "\r\n");
}

// One display flag set at a time: each is saved under its own key and read
// back into itself alone (all set at once, a flag saved under another's key
// would go unseen).
TEST_F(ConfigModelTest, EachDisplayFlagRoundTripsUnderItsOwnKey) {
  // Pairs a pointer to a member with its ini key, so one loop can set, save and check any flag. A
  // new display flag needs a row here to be covered.
  struct Flag {
    bool TConfigValues::*member;
    const char* key;
  } const flags[] = {
      {&TConfigValues::DownFileType, "下载原始文件"},
      {&TConfigValues::ShowSpService, "客户端显示特色服务"},
      {&TConfigValues::ShowRisk, "客户端查资金显示交易所风险率"},
      {&TConfigValues::ShowFare, "客户端查资金显示手续费"},
      {&TConfigValues::QryFundShowFee, "客户端查资金持仓显示手续费"},
      {&TConfigValues::ErrReqLog, "记录处理请求错误日志"},
      {&TConfigValues::Showbailratio, "客户端查合约保证金显示保证金比例"},
      {&TConfigValues::CheckFundPass, "客户端转帐操作前需校验资金密码"},
  };
  for (const Flag& on : flags) {
    SCOPED_TRACE(on.key);
    TConfigValues v = DesignConfigValues();
    // Clears the flags first, since the design values may have some of them on. The file is kept
    // between rounds, so the save must also write "0" over the "1" of the round before.
    for (const Flag& f : flags) v.*f.member = false;
    v.*on.member = true;
    Save(v);
    // Compares addresses to find the flag that is on, which works because both loops bind
    // references into the same array; looping over copies would break it.
    for (const Flag& f : flags) EXPECT_EQ(Key("杂项设置", f.key), &f == &on ? "1" : "0") << f.key;
    const TConfigValues back = Load();
    for (const Flag& f : flags) EXPECT_EQ(back.*f.member, &f == &on) << f.key;
  }
}

TEST_F(ConfigModelTest, ShrinkingListenerListLeavesTheOldKeyUnread) {
  TConfigValues v = DesignConfigValues();
  v.RecvBroadcastPort = "8000";
  v.Listeners = {{"A", "x", "8000", "9000"}, {"B", "x", "8001", "9001"}, {"C", "x", "8002", "9002"}};
  Save(v);
  v.Listeners.pop_back();
  Save(v);
  EXPECT_EQ(Key("本地侦听配置", "个数"), "2");
  // The save does not remove Config3. The count of 2 is what keeps the old line from being loaded.
  EXPECT_EQ(Key("本地侦听配置", "Config3"), Gbk("C|x|8002|不是PDA交易|9002|"));
  EXPECT_EQ(Load().Listeners.size(), 2u);
}

TEST_F(ConfigModelTest, EmptyBillAddressBecomesTheDefault) {
  TConfigValues v = DesignConfigValues();
  // Blanks alone count as empty after trimming, so the deployment's address is used both in the
  // file and in v.
  v.ReportURL = "   ";
  Save(v);
  EXPECT_EQ(v.ReportURL, "https://bills.example/investor");
  EXPECT_EQ(Key("杂项设置", "期货监控中心帐单链接地址"), "https://bills.example/investor");
}

TEST_F(ConfigModelTest, MissingDateSavesTodayPlusThirty) {
  WriteFile(dir / "c.ini", "");
  TConfigValues v = Load();
  // The date shown for a missing key is written out as a fixed date: 20 December plus 30 days is
  // 19 January. Later loads then read that date instead of counting from the current day.
  Save(v);
  EXPECT_EQ(Key("登录控制", "低版本限制登录开始日期"), "2025-01-19");
}

TEST_F(ConfigModelTest, AFailingWriteSaysWhyAndKeepsTheKeysBefore) {
  WriteFile(dir / "c.ini", "");
  // Both the directory and the file are locked, so that neither writing in place nor replacing the
  // file through its directory can succeed.
  test::ReadOnly lock(dir.path());
  test::ReadOnly lockFile(dir / "c.ini");
  if (!lock.ok() || !lockFile.ok()) GTEST_SKIP() << "cannot make the file read-only here";
  TConfigValues v = DesignConfigValues();
  IniFile ini(File());
  std::string error;
  EXPECT_FALSE(SaveConfigValues(ini, v, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(ConfigModelTest, UnreadableFileIsRefused) {
  // A directory under the file's name makes a path that exists but cannot be read, which must give
  // an error, unlike an empty file, which loads as defaults.
  std::filesystem::create_directory(dir / "c.ini");
  TConfigValues v;
  IniFile ini(File());
  std::string error;
  EXPECT_FALSE(LoadConfigValues(ini, v, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(ConfigModelTest, DownloadListSkipsTwinsAndGoesThreeLevelsDeep) {
  const auto d = dir / "Download";
  std::filesystem::create_directories(d / "a" / "b" / "c");
  WriteFile(d / "client.exe", std::string(1500 * 1024, 'x'));
  // Left out because client.exe stands beside it. The other compressed file, notes.ZZIP, has no
  // plain twin and is therefore listed.
  WriteFile(d / "client.exe.Zzip", "z");
  WriteFile(d / "notes.ZZIP", std::string(100, 'n'));
  WriteFile(d / "a" / "one.txt", std::string(2048, 'o'));
  WriteFile(d / "a" / "b" / "two.txt", "2");
  // This lies one level too deep: a\b\two.txt is on the third level and still listed,
  // a\b\c\deep.txt is on the fourth. The symbolic link below is not expected in the list either.
  WriteFile(d / "a" / "b" / "c" / "deep.txt", "3");
  std::filesystem::create_symlink(d / "client.exe", d / "link.exe");
  std::set<std::string> paths;
  std::string clientSize, oneSize, notesSize;
  for (const TDownloadRow& r : ListDownloadFiles(d.string())) {
    paths.insert(r.Path);
    if (r.Path == "client.exe") clientSize = r.Size;
    if (r.Path == "a\\one.txt") oneSize = r.Size;
    if (r.Path == "notes.ZZIP") notesSize = r.Size;
    // File times come from the file system and not from the fixed clock, so just the shape is
    // checked, as in "2024-12-20 10:00:00" with 19 characters.
    EXPECT_EQ(r.Time.size(), 19u) << r.Time;
    EXPECT_EQ(r.Time[4], '-');
    EXPECT_EQ(r.Time[13], ':');
  }
  EXPECT_EQ(paths, (std::set<std::string>{"client.exe", "notes.ZZIP", "a\\one.txt", "a\\b\\two.txt"}));
  // Sizes are in units of 1024 bytes with a thousands separator: 1500 * 1024 bytes give 1,500K,
  // 2048 give 2K, and 100 bytes give 0K, so a small file is not rounded up to 1K.
  EXPECT_EQ(clientSize, "1,500K");
  EXPECT_EQ(oneSize, "2K");
  EXPECT_EQ(notesSize, "0K");
  EXPECT_TRUE(ListDownloadFiles((dir / "none").string()).empty());
}

}  // namespace
}  // namespace kelv
