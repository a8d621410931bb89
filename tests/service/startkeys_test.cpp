// What the service start works out before it opens anything: the day's
// token, the login-control readers, the worker's settings and the choice of
// the upper link.
#include "service/Start/StartKeys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/HotConfig.h"
#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "service/Config/Settings.h"
#include "service/Config/uRCXVParam.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;

// Hands out set numbers and remembers the bounds asked for.
struct Script {
  // Used from the front, one per draw; tests check that it ends empty, so too few draws are
  // noticed as well as too many.
  std::deque<uint32_t> values;
  std::vector<uint32_t> bounds;
  // The returned function holds a pointer to this Script, which must outlive it. A draw past the
  // script records a failure and returns 0, because front() on an empty deque is undefined.
  RandomBelowFn Fn() {
    return [this](uint32_t bound) {
      bounds.push_back(bound);
      EXPECT_FALSE(values.empty()) << "more draws than scripted";
      if (values.empty()) return uint32_t{0};
      const uint32_t v = values.front();
      values.pop_front();
      EXPECT_LT(v, bound);
      return v;
    };
  }
};

// ---------------------------------------------------------------- DateToken

TEST(RandomDigits, DrawsANumberThenFillsWithDigits) {
  // The first draw is below 10^n and is written without leading zeros; each missing digit is then
  // one draw below 10, appended on the right. For n = 5, 42 gives "42", and 7, 0, 3 make it
  // "42703". A first draw of 0 already counts as one digit, so n = 3 needs two more.
  struct Case {
    int n;
    std::vector<uint32_t> draws;
    std::vector<uint32_t> bounds;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {5, {42, 7, 0, 3}, {100000, 10, 10, 10}, "42703"},
      {3, {999}, {1000}, "999"},
      {3, {0, 0, 0}, {1000, 10, 10}, "000"},
      {2, {10}, {100}, "10"},
      {9, {123456789}, {1000000000}, "123456789"},
      {9, {5, 1, 2, 3, 4, 5, 6, 7, 8}, {1000000000, 10, 10, 10, 10, 10, 10, 10, 10}, "512345678"},
  };
  for (const auto& c : cases) {
    Script s;
    s.values.assign(c.draws.begin(), c.draws.end());
    EXPECT_EQ(RandomDigits(c.n, s.Fn()), c.expected) << c.n;
    EXPECT_EQ(s.bounds, c.bounds) << c.n;
    EXPECT_TRUE(s.values.empty());
  }
}

TEST(RandomDigits, StrongSourceGivesExactlyNDigits) {
  // Nine is the longest length tried: its first bound, 10^9, still fits in uint32_t, while 10^10
  // would not.
  for (int n = 1; n <= 9; ++n) {
    for (int i = 0; i < 200; ++i) {
      const std::string d = RandomDigits(n);
      ASSERT_EQ(d.size(), static_cast<size_t>(n));
      ASSERT_TRUE(std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) << d;
    }
  }
}

TEST(StrongRandomBelow, StaysBelowItsBound) {
  EXPECT_EQ(StrongRandomBelow(1), 0u);
  // Over 2000 draws each of the seven values should come up about 286 times, so an even source
  // leaving one out is practically impossible.
  std::array<int, 7> seen{};
  for (int i = 0; i < 2000; ++i) {
    const uint32_t v = StrongRandomBelow(7);
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  for (int c : seen) EXPECT_GT(c, 0);
  // The largest bound a uint32_t can hold, where arithmetic on the bound would be most likely to
  // overflow.
  for (int i = 0; i < 200; ++i) ASSERT_LT(StrongRandomBelow(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(MakeDateToken, ScriptedDrawsGiveTheLayout) {
  struct Case {
    const char* name;
    std::vector<uint32_t> draws;
    std::string expected;
  };
  // lead, n, then per date character RandomDigits(n), then the tail.
  std::vector<uint32_t> groupsOf2;
  // With n = 2 each group takes two draws: 5 is below 100 but one digit short, so 9 is appended,
  // giving "59". The date character follows, so the first group for 20240315 is "592".
  for (int i = 0; i < 8; ++i) {
    groupsOf2.push_back(5);  // "5" ...
    groupsOf2.push_back(9);  // ... then "9" appended
  }
  // The drawn 0 is raised to 2, and the token shows the raised value: "7", "2", eight groups from
  // "592" to "595", then the tail "0".
  std::vector<uint32_t> a = {7, 0};
  a.insert(a.end(), groupsOf2.begin(), groupsOf2.end());
  a.push_back(0);
  std::vector<uint32_t> b = {0, 1};
  b.insert(b.end(), groupsOf2.begin(), groupsOf2.end());
  b.push_back(9999);
  // Draws 100 to 107 already have three digits, so each group takes a single draw: "1002", "1010",
  // "1022" and so on, closed by the tail "305".
  std::vector<uint32_t> c = {9, 3};
  for (int i = 0; i < 8; ++i) c.push_back(100 + i);
  c.push_back(305);
  const std::vector<Case> cases = {
      {"n 0 becomes 2, tail 0", a, "725925905925945905935915950"},
      {"n 1 becomes 2, tail 9999", b, "025925905925945905935915959999"},
      {"n 3", c, "9310021010102210341040105310611075305"},
  };
  for (const auto& k : cases) {
    Script s;
    s.values.assign(k.draws.begin(), k.draws.end());
    EXPECT_EQ(MakeDateToken("20240315", s.Fn()), k.expected) << k.name;
    EXPECT_TRUE(s.values.empty()) << k.name;
    ASSERT_GE(s.bounds.size(), 2u);
    // Lead and n are each drawn below 10, whatever n is raised to afterwards; the last draw, for
    // the tail, is below 10000.
    EXPECT_EQ(s.bounds[0], 10u);
    EXPECT_EQ(s.bounds[1], 10u);
    EXPECT_EQ(s.bounds.back(), 10000u);
  }
}

TEST(MakeDateToken, LayoutHoldsOverManyDraws) {
  test::ScopedClock clock;
  clock.Set(2024, 3, 5, 9, 30);
  const std::string d = TodayText();
  ASSERT_EQ(d, "20240305");

  std::array<int, 10> groupLengths{};
  std::array<int, 10> leads{};
  // Indexed by the tail's length, 1 to 4; slot 0 stays unused.
  std::array<int, 5> tailLengths{};
  for (int i = 0; i < 5000; ++i) {
    const std::string t = MakeDateToken(d);
    ASSERT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) << t;
    const int n = t[1] - '0';
    ASSERT_GE(n, 2) << t;
    ASSERT_LE(n, 9) << t;
    ++groupLengths[n];
    ++leads[t[0] - '0'];
    // Lead and n take two characters, and each of the eight groups takes n digits plus one date
    // character. For n = 2 the head is 26 long and for n = 9 it is 82, so with a tail of one to
    // four digits a token has 27 to 86 characters.
    const size_t head = 2 + 8 * static_cast<size_t>(n + 1);
    ASSERT_GE(t.size(), head + 1) << t;
    ASSERT_LE(t.size(), head + 4) << t;
    ASSERT_GE(t.size(), 27u);
    ASSERT_LE(t.size(), 86u);
    // The date character closes its group: with n = 2 the first one is at index 4 and the next at
    // index 7.
    for (int k = 0; k < 8; ++k) ASSERT_EQ(t[2 + k * (n + 1) + n], d[k]) << t << " k=" << k;
    const std::string tail = t.substr(head);
    // The tail is not padded, so a leading zero can only be the single digit of a drawn 0.
    ASSERT_TRUE(tail == "0" || tail[0] != '0') << t;
    ++tailLengths[tail.size()];
  }
  // Every group length and lead digit turns up; 2 takes the drawn 0 and 1
  // as well, so it is far the most common (three times any other on average).
  for (int n = 2; n <= 9; ++n) {
    EXPECT_GT(groupLengths[n], 0) << n;
    if (n != 2) {
      EXPECT_GT(groupLengths[2], groupLengths[n]) << n;
    }
  }
  EXPECT_EQ(groupLengths[0] + groupLengths[1], 0);
  for (int digit = 0; digit < 10; ++digit) EXPECT_GT(leads[digit], 0) << digit;
  // Of the 10000 possible tails 9000 have four digits and 900 have three, so the order is certain
  // enough over 5000 tokens.
  EXPECT_GT(tailLengths[4], tailLengths[3]);
  EXPECT_GT(tailLengths[3], 0);
}

TEST(MakeDateToken, TodayFollowsTheClock) {
  test::ScopedClock clock;
  clock.Set(1999, 12, 31, 23, 59, 59, 999);
  EXPECT_EQ(TodayText(), "19991231");
  // One millisecond crosses midnight and the year's end; TodayText must read the clock again on
  // each call and keep no earlier date.
  clock.AdvanceMs(1);
  EXPECT_EQ(TodayText(), "20000101");
}

// ---------------------------------------------------------------- ini readers

TEST(StartReaders, ReadTheLoginControlAndBackEndMode) {
  const std::string login = "[" + Gbk("登录控制") + "]\r\n";
  const std::string version = Gbk("客户端最低登录版本");
  const std::string date = Gbk("低版本限制登录开始日期");
  const std::string system = "[" + Gbk("系统配置") + "]\r\n";
  const std::string mode = Gbk("使用于Orlimbe2.5系统");

  struct Case {
    const char* name;
    std::string content;
    int32_t version;
    std::string date;
    bool backEnd25;
  };
  // In the number only the last two version parts show: 3.0.8.1015 becomes 81015, as the default
  // 3.0.7.1227 becomes 71227. A version that comes to 0 is treated like one that does not convert.
  // For the Boolean a nonzero number such as 2 is true, while text such as "yes" falls back to
  // false.
  const std::vector<Case> cases = {
      {"empty file", "", 71227, "2008-10-30", false},
      {"set values", login + version + "=3.0.8.1015\r\n" + date + "=2010-01-02\r\n" + system + mode + "=1\r\n",
       81015, "2010-01-02", true},
      {"version that does not convert", login + version + "=abc\r\n", 71227, "2008-10-30", false},
      {"version 0", login + version + "=3.0.0.0\r\n", 71227, "2008-10-30", false},
      {"section without keys", login, 71227, "2008-10-30", false},
      {"date text kept as it is", login + date + "=2010/1/2\r\n", 71227, "2010/1/2", false},
      {"Boolean 0", system + mode + "=0\r\n", 71227, "2008-10-30", false},
      {"Boolean 2", system + mode + "=2\r\n", 71227, "2008-10-30", true},
      {"Boolean text", system + mode + "=yes\r\n", 71227, "2008-10-30", false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string file = (dir / "BasicConfig.ini").string();
    test::WriteFile(file, c.content);
    // In the start's order.
    EXPECT_EQ(ReadMinClientVersion(file), c.version) << c.name;
    EXPECT_EQ(ReadLowVersionDate(file), c.date) << c.name;
    EXPECT_EQ(ReadBackEnd25Mode(file), c.backEnd25) << c.name;
  }
}

TEST(StartReaders, MissingSectionGetsOnlyTheVersionKey) {
  test::TempDir dir;
  const std::string file = (dir / "BasicConfig.ini").string();
  test::WriteFile(file, "[" + Gbk("杂项设置") + "]\r\nA=1\r\n");
  // With the section missing, this reader writes it together with its own key, in the dotted form
  // and not as 71227.
  EXPECT_EQ(ReadMinClientVersion(file), 71227);
  // The section exists by now, so the date reader returns its default without writing. Called in
  // the other order, the readers would leave the date key behind instead.
  EXPECT_EQ(ReadLowVersionDate(file), "2008-10-30");
  IniFile ini(file);
  EXPECT_EQ(ini.ReadString(Gbk("登录控制"), Gbk("客户端最低登录版本"), "none"), "3.0.7.1227");
  EXPECT_FALSE(ini.ValueExists(Gbk("登录控制"), Gbk("低版本限制登录开始日期")));
  EXPECT_EQ(ini.ReadString(Gbk("杂项设置"), "A", ""), "1");

  // The date reader alone on such a file writes its own key.
  const std::string other = (dir / "other.ini").string();
  // The file is empty but it exists, which is what lets the reader write to it; for a missing file
  // nothing is created.
  test::WriteFile(other, "");
  EXPECT_EQ(ReadLowVersionDate(other), "2008-10-30");
  IniFile ini2(other);
  EXPECT_EQ(ini2.ReadString(Gbk("登录控制"), Gbk("低版本限制登录开始日期"), "none"), "2008-10-30");
}

TEST(StartReaders, NoConfigurationFileGivesDefaultsAndMakesNone) {
  test::TempDir dir;
  const std::string missing = (dir / "missing.ini").string();
  // Both a path with no file behind it and an empty name must give the defaults.
  for (const std::string& name : {missing, std::string()}) {
    EXPECT_EQ(ReadMinClientVersion(name), 71227);
    EXPECT_EQ(ReadLowVersionDate(name), "2008-10-30");
    EXPECT_FALSE(ReadBackEnd25Mode(name));
  }
  EXPECT_FALSE(fs::exists(missing));
}

TEST(StartReaders, LowVersionDateMustBeACalendarDate) {
  // The date becomes a number of the form yyyymmdd: 2010 * 10000 + 1 * 100 + 2 = 20100102.
  EXPECT_EQ(LowVersionDateOf("2010-01-02"), 20100102);
  EXPECT_EQ(LowVersionDateOf("2008-10-30"), 20081030);
  EXPECT_EQ(LowVersionDateOf(kDefaultLowVersionDate), 20081030);
  // ReadLowVersionDate passes such texts on unchanged, so it is this conversion that refuses them:
  // an impossible month or day, and also a real date with other separators or none.
  for (const std::string bad : {"", "abc", "2010-13-01", "2010-02-30", "2010/01/02", "20100102"}) {
    EXPECT_THROW(LowVersionDateOf(bad), SysError) << bad;
  }
  // A long value is quoted only in part.
  try {
    // EXPECT_THROW would not give access to the message, so the error is caught by hand, and
    // reaching the next line counts as a failure.
    LowVersionDateOf(std::string(5000, 'x'));
    ADD_FAILURE() << "no error";
  } catch (const SysError& e) {
    EXPECT_LT(e.Message().size(), 200u);
  }
}

// ---------------------------------------------------------------- WorkerSettings

bool SameSettings(const TWorkerSettings& a, const TWorkerSettings& b) {
  // Compares field by field, so a field added to TWorkerSettings has to be added here too, or a
  // difference in it goes unnoticed.
  return a.ShowSpecialService == b.ShowSpecialService && a.ShowExchangeRisk == b.ShowExchangeRisk &&
         a.LocalBillMode == b.LocalBillMode && a.ShowFundFee == b.ShowFundFee &&
         a.BillLinkAddress == b.BillLinkAddress && a.MaxClientCount == b.MaxClientCount &&
         a.ShowMarginRatio == b.ShowMarginRatio && a.LoginNotice == b.LoginNotice &&
         a.MonthBillMode == b.MonthBillMode && a.AutoConfirmBill == b.AutoConfirmBill &&
         a.ReqErrorLogOn == b.ReqErrorLogOn && a.ShowPositionFee == b.ShowPositionFee &&
         a.CheckFundPassword == b.CheckFundPassword;
}

TEST(WorkerSettings, TheThirteenValuesInOrder) {
  TConfigSettings defaults;
  TWorkerSettings expected;
  // These are the values for a TConfigSettings nobody has changed. Switches and modes travel as
  // text; only MaxClientCount stays a number and ReqErrorLogOn a bool.
  expected.ShowSpecialService = "1";
  expected.ShowExchangeRisk = "1";
  expected.LocalBillMode = "2";
  expected.ShowFundFee = "1";
  expected.BillLinkAddress = "";
  expected.MaxClientCount = 500;
  expected.ShowMarginRatio = "0";
  expected.LoginNotice = "";
  expected.MonthBillMode = "1";
  expected.AutoConfirmBill = "1";
  expected.ReqErrorLogOn = false;
  expected.ShowPositionFee = "1";
  expected.CheckFundPassword = "0";
  EXPECT_TRUE(SameSettings(WorkerSettingsOf(defaults), expected));

  TConfigSettings s;
  // Each of the thirteen values differs from its default, so a field that WorkerSettingsOf failed
  // to carry over would show up.
  s.ShowSpecialService = false;
  s.ShowExchangeRisk = 0;
  s.LocalBillMode = 1;
  s.ShowFundFee = -3;
  s.BillLinkAddress = "https://bill.example/" + Gbk("帐单");
  s.MaxClientCount = 1234;
  s.ShowMarginRatio = 1;
  s.LoginNotice = Gbk("欢迎");
  s.MonthBillMode = "0";
  s.AutoConfirmBill = "2";
  s.ReqErrorLogOn = true;
  s.ShowPositionFee = 0;
  s.CheckFundPassword = 1;
  const TWorkerSettings w = WorkerSettingsOf(s);
  // A false here is sent as "2" and not "0", unlike the number switches below, which are written
  // as plain decimal text.
  EXPECT_EQ(w.ShowSpecialService, "2");
  EXPECT_EQ(w.ShowExchangeRisk, "0");
  EXPECT_EQ(w.LocalBillMode, "1");
  // Negative numbers go through as they are; nothing is clamped to 0 or 1.
  EXPECT_EQ(w.ShowFundFee, "-3");
  EXPECT_EQ(w.BillLinkAddress, s.BillLinkAddress);
  EXPECT_EQ(w.MaxClientCount, 1234);
  EXPECT_EQ(w.ShowMarginRatio, "1");
  EXPECT_EQ(w.LoginNotice, s.LoginNotice);
  EXPECT_EQ(w.MonthBillMode, "0");
  EXPECT_EQ(w.AutoConfirmBill, "2");
  EXPECT_TRUE(w.ReqErrorLogOn);
  EXPECT_EQ(w.ShowPositionFee, "0");
  EXPECT_EQ(w.CheckFundPassword, "1");
}

// ---------------------------------------------------------------- ActiveUpper

class UpperChoice : public ::testing::Test {
 protected:
  // Sets the fields directly, without a Load. Names, ports and protocols differ between the two
  // links so that a mix-up shows, and only the addresses vary, because an empty address marks a
  // link as not set.
  std::unique_ptr<TRCXVParam> Param(const std::string& a, const std::string& b) {
    auto p = std::make_unique<TRCXVParam>((dir / "none.ini").string());
    p->Name = "main";
    p->Address = a;
    p->Port = 7001;
    p->Protocol = 1;
    p->KeyCipher = 0;
    p->BName = "backup";
    p->BAddress = b;
    p->BPort = 7002;
    p->BProtocol = 2;
    p->BKeyCipher = 0;
    return p;
  }
  test::TempDir dir;
};

TEST_F(UpperChoice, StartChoosesMainThenBackup) {
  struct Case {
    const char* a;
    const char* b;
    UpperLink first;
    UpperLink afterMainFailed;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.2", UpperLink::Main, UpperLink::Backup},
      {"10.0.0.1", "", UpperLink::Main, UpperLink::None},
      {"", "10.0.0.2", UpperLink::Backup, UpperLink::None},
      {"", "", UpperLink::None, UpperLink::None},
  };
  for (const auto& c : cases) {
    auto p = Param(c.a, c.b);
    const UpperLink first = FirstUpperLink(*p);
    EXPECT_EQ(first, c.first) << c.a << "|" << c.b;
    // The fallback depends on the link that failed: when only the backup is set it was already the
    // first choice, so nothing is left to try.
    EXPECT_EQ(FallbackUpperLink(*p, first), c.afterMainFailed) << c.a << "|" << c.b;
  }
  // A failed backup link has nothing behind it.
  EXPECT_EQ(FallbackUpperLink(*Param("10.0.0.1", "10.0.0.2"), UpperLink::Backup), UpperLink::None);
}

TEST_F(UpperChoice, ReconnectSwapsOnlyToALinkThatIsSet) {
  struct Case {
    const char* a;
    const char* b;
    uint8_t isMain;
    UpperLink to;
  };
  // isMain tells which link was in use, 1 for the main one. With both set the other is taken; with
  // only one set the result is that one, even if it is the link that was just in use, so a
  // reconnect still has a target.
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.2", 1, UpperLink::Backup},
      {"10.0.0.1", "10.0.0.2", 0, UpperLink::Main},
      {"10.0.0.1", "", 1, UpperLink::Main},
      {"", "10.0.0.2", 0, UpperLink::Backup},
      {"", "10.0.0.2", 1, UpperLink::Backup},
      {"10.0.0.1", "", 0, UpperLink::Main},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwappedUpperLink(*Param(c.a, c.b), c.isMain), c.to)
        << c.a << "|" << c.b << " isMain=" << int(c.isMain);
  }
}

TEST_F(UpperChoice, ActiveUpperTakesTheChosenLink) {
  test::TempDir registry;
  // At 31 characters this is longer than the active configuration keeps, so the cut made further
  // down can be seen.
  const std::string longAddress = "very-long-host-name.example.com";
  auto p = Param(longAddress, "10.0.0.2");

  const TUpperLinkParams main = UpperLinkParamsOf(*p, UpperLink::Main);
  EXPECT_EQ(main.Address, longAddress);
  EXPECT_EQ(main.Port, 7001);
  EXPECT_EQ(main.Protocol, 1);
  EXPECT_EQ(main.Name, "main");
  EXPECT_EQ(main.IsMain, 1);
  EXPECT_EQ(main.KeyLen, 0);

  const TUpperLinkParams backup = UpperLinkParamsOf(*p, UpperLink::Backup);
  EXPECT_EQ(backup.Address, "10.0.0.2");
  EXPECT_EQ(backup.Port, 7002);
  EXPECT_EQ(backup.Protocol, 2);
  EXPECT_EQ(backup.Name, "backup");
  EXPECT_EQ(backup.IsMain, 0);

  TUpperConfig active(registry.str());
  ApplyUpperLink(active, main);
  // UpperLinkParamsOf hands on the whole address, but the active configuration holds only its
  // first 21 characters, here "very-long-host-name.e".
  EXPECT_EQ(std::string(active.GetAddress()), longAddress.substr(0, 21));
  EXPECT_EQ(active.Port, 7001);
  EXPECT_EQ(active.Protocol, 1);
  EXPECT_EQ(active.IsMain, 1);

  // The reconnect loop's passes: every third swaps while both links are set.
  uint8_t isMain = active.IsMain;
  std::vector<int> mainAt;
  for (int pass = 1; pass <= 12; ++pass) {
    if (pass % 3 == 0) {
      ApplyUpperLink(active, UpperLinkParamsOf(*p, SwappedUpperLink(*p, isMain)));
      // Taken from the configuration just applied, so that the next swap starts from the link now
      // in use.
      isMain = active.IsMain;
    }
    mainAt.push_back(active.IsMain);
  }
  // Swaps fall on passes 3, 6, 9 and 12, and the value is noted after the swap: two passes on
  // main, three on backup, three on main, three on backup, then main again.
  EXPECT_EQ(mainAt, (std::vector<int>{1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1}));
  // Pass 12 brought the main link back, so its shortened address must have replaced the backup's.
  EXPECT_EQ(std::string(active.GetAddress()), longAddress.substr(0, 21));

  const TUpperLinkParams none = UpperLinkParamsOf(*p, UpperLink::None);
  EXPECT_TRUE(none.Address.empty());
}

}  // namespace
}  // namespace kelv
