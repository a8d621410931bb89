// The operator checks of the listener and upper-link dialogs, the settings
// dialog's checks and the key navigation, as functions.
#include <gtest/gtest.h>

#include <QString>
#include <Qt>

#include "console/ConfigLocalSocket.h"
#include "console/ConfigModel.h"
#include "console/DialogSupport.h"
#include "console/NavigateByKey.h"
#include "console/PortText.h"
#include "console/UpperPamater.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

// Calls the dialogs' input checks, the port parser, the key navigation decision and the size limit
// directly, with values instead of open windows. The tables pair an input with its expected
// result, and an empty expected message stands for input that passes. Expected texts are written
// in UTF-8 and go through Gbk before the comparison, because the checks return GBK bytes. Where a
// check has several steps, the cases also fix which step reports first and which field receives
// the focus.
const std::string kPortRange = "端口输入非法，必须是1000～65535之间的数字！";

// Builds a stored row as the dialog would keep it, with a fixed address. The name goes in
// unconverted, so a Chinese name must already be GBK when it is passed.
std::string Row(const std::string& name, const std::string& port, const std::string& send) {
  return StoredListenerRow({name, Gbk("本地地址"), port, send});
}

struct LocalCase {
  const char* what;
  TLocalSocketInput in;
  // -1 means a new row is being added. Otherwise it is the zero-based index of the row being
  // changed, whose own name and port do not count as duplicates.
  int editedRow;
  std::string message;  // UTF-8; empty: passes
  // Kind and focus are compared only when a message is expected. In the passing cases they are
  // fillers.
  TBoxKind kind;
  std::string focus;
};

TEST(CheckLocalSocket, StepsInOrder) {
  // Both rows matter to the duplicate cases: 8000 and 8001 are taken as listen ports, 9000 and
  // 9001 as send ports. Only listen ports have to be unique, so a new row may send to 9000, and
  // may even listen on 9000.
  const std::vector<std::string> rows{Row("Main", "8000", "9000"), Row(Gbk("交易一"), "8001", "9001")};
  const std::string addr = Gbk("本地地址");
  const LocalCase cases[] = {
      {"empty name", {"  ", addr, "8100", "9100"}, -1, "名称不能为空！", TBoxKind::Information, "EdtName"},
      {"name with |", {"a|b", addr, "8100", "9100"}, -1, "输入内容不能包含字符“|”或换行！", TBoxKind::Information, "EdtName"},
      {"name with LF", {"a\nb", addr, "8100", "9100"}, -1, "输入内容不能包含字符“|”或换行！", TBoxKind::Information, "EdtName"},
      {"name with CR", {"ab\r", addr, "8100", "9100"}, -1, "输入内容不能包含字符“|”或换行！", TBoxKind::Information, "EdtName"},
      {"same name other case and blanks", {" main ", addr, "8100", "9100"}, -1, "该名称已经存在！", TBoxKind::Information, "EdtName"},
      {"same Chinese name", {Gbk("交易一"), addr, "8100", "9100"}, -1, "该名称已经存在！", TBoxKind::Information, "EdtName"},
      {"own name when changing", {"MAIN", addr, "8000", "9000"}, 0, "", TBoxKind::Information, ""},
      {"empty address", {"New", " ", "8100", "9100"}, -1, "地址不能为空！", TBoxKind::Information, "EdtAddress"},
      {"address with |", {"New", "a|", "8100", "9100"}, -1, "输入内容不能包含字符“|”或换行！", TBoxKind::Information, "EdtAddress"},
      {"port 999", {"New", addr, "999", "9100"}, -1, kPortRange, TBoxKind::Warning, "EdtPort"},
      {"port 1000", {"New", addr, "1000", "9100"}, -1, "", TBoxKind::Information, ""},
      {"port 65535", {"New", addr, "65535", "9100"}, -1, "", TBoxKind::Information, ""},
      {"port 65536", {"New", addr, "65536", "9100"}, -1, kPortRange, TBoxKind::Warning, "EdtPort"},
      {"port abc", {"New", addr, "abc", "9100"}, -1, kPortRange, TBoxKind::Warning, "EdtPort"},
      {"port empty", {"New", addr, "", "9100"}, -1, kPortRange, TBoxKind::Warning, "EdtPort"},
      {"port used", {"New", addr, "8001", "9100"}, -1, "该端口已经存在！", TBoxKind::Information, "EdtName"},
      {"port used, leading zero", {"New", addr, "08001", "9100"}, -1, "该端口已经存在！", TBoxKind::Information, "EdtName"},
      {"own port when changing", {"Other", addr, "8001", "9001"}, 1, "", TBoxKind::Information, ""},
      {"send port 999", {"New", addr, "8100", "999"}, -1, kPortRange, TBoxKind::Warning, "EdtSendUdpPort"},
      {"send port 65536", {"New", addr, "8100", "65536"}, -1, kPortRange, TBoxKind::Warning, "EdtSendUdpPort"},
      {"send port abc", {"New", addr, "8100", "abc"}, -1, kPortRange, TBoxKind::Warning, "EdtSendUdpPort"},
      {"send port shared", {"New", addr, "8100", "9000"}, -1, "", TBoxKind::Information, ""},
      {"send port 1000", {"New", addr, "8100", "1000"}, -1, "", TBoxKind::Information, ""},
      {"listen port equal to another's send port", {"New", addr, "9000", "9100"}, -1, "", TBoxKind::Information, ""},
  };
  for (const LocalCase& c : cases) {
    // Names are compared without case and outer blanks, so " main " meets "Main". Ports are
    // compared as numbers, so "08001" meets "8001". A used port puts the focus on EdtName, not on
    // the port field.
    const TCheckResult r = CheckLocalSocket(c.in, rows, c.editedRow);
    EXPECT_EQ(r.message, c.message.empty() ? "" : Gbk(c.message)) << c.what;
    if (c.message.empty()) continue;
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.focus, c.focus) << c.what;
  }
}

TEST(CheckLocalSocket, NameCheckedBeforeAddressAndPorts) {
  // Each field here is bad: name and address are empty and both ports are below 1000. Just the
  // first failing step is reported, so the name message has to win.
  const TCheckResult r = CheckLocalSocket({"", "", "1", "1"}, {}, -1);
  EXPECT_EQ(r.message, Gbk("名称不能为空！"));
  // A changed row may take another row's port once it has left it.
  const std::vector<std::string> rows{Row("A", "8000", "9000"), Row("B", "8001", "9001")};
  // Row 0 holds 8000 and asks for 8001, which row 1 still holds. Being the edited row excuses only
  // its own old port, so this is refused, while keeping 8000 in the next check passes.
  EXPECT_EQ(CheckLocalSocket({"A", "x", "8001", "9000"}, rows, 0).message, Gbk("该端口已经存在！"));
  EXPECT_TRUE(CheckLocalSocket({"A", "x", "8000", "9000"}, rows, 0).ok());
}

// Unlike a listener port, an upper-link port may be anything from 1 to 65535. A port of blanks
// only counts as empty and has its own message, whereas "80a8", "0" and "-1" are invalid. Blanks
// around a valid number are accepted, as in " 65535 ".
TEST(CheckUpperLink, StepsInOrder) {
  struct Case {
    TUpperLinkInput in;
    std::string message, focus;
  } cases[] = {
      {{" ", "1 TCP", "127.0.0.1", "8008"}, "名称不能为空！", "edtName"},
      {{"AR", "", "127.0.0.1", "8008"}, "协议不能为空！", "cboPro"},
      {{"AR", "1 TCP", " ", "8008"}, "地址不能为空！", "edtAddress"},
      {{"AR", "1 TCP", "127.0.0.1", "  "}, "端口不能为空！", "edtPort"},
      {{"AR", "1 TCP", "127.0.0.1", "80a8"}, "端口输入非法！", "edtPort"},
      {{"AR", "1 TCP", "127.0.0.1", "0"}, "端口输入非法！", "edtPort"},
      {{"AR", "1 TCP", "127.0.0.1", "65536"}, "端口输入非法！", "edtPort"},
      {{"AR", "1 TCP", "127.0.0.1", "70000"}, "端口输入非法！", "edtPort"},
      {{"AR", "1 TCP", "127.0.0.1", "-1"}, "端口输入非法！", "edtPort"},
      {{"AR", "1 TCP", "127.0.0.1", "1"}, "", ""},
      {{"AR", "2 SPX", "127.0.0.1", " 65535 "}, "", ""},
  };
  for (const Case& c : cases) {
    const TCheckResult r = CheckUpperLink(c.in);
    EXPECT_EQ(r.message, c.message.empty() ? "" : Gbk(c.message)) << c.in.Port;
    if (!c.message.empty()) {
      EXPECT_EQ(r.kind, TBoxKind::Information);
      EXPECT_EQ(r.focus, c.focus) << c.message;
    }
  }
}

// Outer blanks and leading zeros are accepted, but a plus sign or a blank between digits is not.
// The 20-digit case is too large even for 64 bits, so it must be refused and not wrap round into
// the range.
TEST(PortText, NumbersNotTexts) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {{"999", false, 0},   {"1000", true, 1000}, {"65535", true, 65535}, {"65536", false, 0},
               {"abc", false, 0},   {"", false, 0},       {" 8000 ", true, 8000}, {"08000", true, 8000},
               {"+8000", false, 0}, {"8 000", false, 0},  {"99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    // The output is compared only after a successful parse, so the table's 0 for refused texts
    // says nothing about what the parser leaves in it.
    uint32_t v = 0;
    EXPECT_EQ(ParsePortText(c.text, 1000, 65535, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ValidateSettings, PortAndVersion) {
  struct Case {
    std::string port, version;
    std::string message, focus;
    int page;
    // ValidateSettings may change the values it is given: an empty version becomes 3.0.7.1227 once
    // the port is valid. With port "abc" the version is never reached and stays empty.
    std::string versionAfter;
  } cases[] = {
      {"999", "3.0.7.1227", "端口输入非法！必须是1000～65535之间的数字", "EdtRecvBroadcastPort", kPageSocket, "3.0.7.1227"},
      {"65536", "3.0.7.1227", "端口输入非法！必须是1000～65535之间的数字", "EdtRecvBroadcastPort", kPageSocket, "3.0.7.1227"},
      {"abc", "", "端口输入非法！必须是1000～65535之间的数字", "EdtRecvBroadcastPort", kPageSocket, ""},
      {"1000", "3.0.7.1227", "", "", -1, "3.0.7.1227"},
      {"65535", "", "", "", -1, "3.0.7.1227"},
      {"8000", "3.0.7.1226", "请检查客户端最低版本输入格式(3.0.X.XXXX)并确定版本不能低于3.0.7.1227", "edtLimitClientVer",
       kPageMisc, "3.0.7.1226"},
      {"8000", "9.9.7.1227", "", "", -1, "9.9.7.1227"},
      {"8000", "3.0.8.0", "", "", -1, "3.0.8.0"},
      {"8000", "3.0.7", "请检查客户端最低版本输入格式(3.0.X.XXXX)并确定版本不能低于3.0.7.1227", "edtLimitClientVer",
       kPageMisc, "3.0.7"},
      {"8000", "abc", "请检查客户端最低版本输入格式(3.0.X.XXXX)并确定版本不能低于3.0.7.1227", "edtLimitClientVer",
       kPageMisc, "abc"},
  };
  for (const Case& c : cases) {
    TConfigValues v;
    v.RecvBroadcastPort = c.port;
    v.LimitClientVer = c.version;
    const TCheckResult r = ValidateSettings(v);
    EXPECT_EQ(r.message, c.message.empty() ? "" : Gbk(c.message)) << c.port << " " << c.version;
    // Compared for refused input too, since a rejected version has to stay as the operator typed
    // it.
    EXPECT_EQ(v.LimitClientVer, c.versionAfter) << c.version;
    if (c.message.empty()) continue;
    EXPECT_EQ(r.kind, TBoxKind::Warning);
    EXPECT_EQ(r.focus, c.focus);
    EXPECT_EQ(r.page, c.page);
  }
}

TEST(NavigateByKey, Decisions) {
  using C = TNavControl;
  using M = TNavMove;
  struct Case {
    const char* what;
    C control;
    int key;
    bool shiftOrAlt;
    // The second member is true only for Up and Down on a closed list, where the key would
    // otherwise also change the list's selection. With Shift or Alt held nothing moves. A dropped
    // list keeps its keys for itself, and a memo keeps Enter but gives up Down.
    TNavResult expected;
  } cases[] = {
      {"edit Enter", C::Other, Qt::Key_Return, false, {M::Next, false}},
      {"edit keypad Enter", C::Other, Qt::Key_Enter, false, {M::Next, false}},
      {"edit Down", C::Other, Qt::Key_Down, false, {M::Next, false}},
      {"edit Up", C::Other, Qt::Key_Up, false, {M::Previous, false}},
      {"edit letter", C::Other, Qt::Key_A, false, {M::None, false}},
      {"edit Tab", C::Other, Qt::Key_Tab, false, {M::None, false}},
      {"Shift Enter", C::Other, Qt::Key_Return, true, {M::None, false}},
      {"Shift Down in a list", C::ComboClosed, Qt::Key_Down, true, {M::None, false}},
      {"memo Enter", C::Memo, Qt::Key_Return, false, {M::None, false}},
      {"memo Down", C::Memo, Qt::Key_Down, false, {M::Next, false}},
      {"closed list Enter", C::ComboClosed, Qt::Key_Return, false, {M::Next, false}},
      {"closed list Down", C::ComboClosed, Qt::Key_Down, false, {M::Next, true}},
      {"closed list Up", C::ComboClosed, Qt::Key_Up, false, {M::Previous, true}},
      {"closed list letter", C::ComboClosed, Qt::Key_B, false, {M::None, false}},
      {"dropped list Down", C::ComboDropped, Qt::Key_Down, false, {M::None, false}},
      {"dropped list Enter", C::ComboDropped, Qt::Key_Return, false, {M::None, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideNavigation(c.control, c.key, c.shiftOrAlt), c.expected) << c.what;
}

// One "|", CR or LF is enough to spoil a row, wherever it stands in the text.
TEST(StoredRows, BreakingCharacters) {
  EXPECT_FALSE(BreaksStoredRow(Gbk("交易一")));
  EXPECT_TRUE(BreaksStoredRow("|"));
  EXPECT_TRUE(BreaksStoredRow("a\r"));
  EXPECT_TRUE(BreaksStoredRow("\n"));
  // The same text is expected from the listener check and the template check, so changing it
  // affects their tables as well.
  EXPECT_EQ(RowBreakMessage(), Gbk("输入内容不能包含字符“|”或换行！"));
}

// A dialog's size on a 1366x768 screen under a task bar and its own frame.
TEST(SmallScreen, DialogSizesAreBounded) {
  struct Case {
    // The limit works on width and height separately: 1400x300 loses only width, and 608x762 only
    // height. Sizes within the limit, including 0x0, come back unchanged.
    QSize hint, shown;
  } cases[] = {
      {{608, 762}, {608, 680}},  // the settings dialog as Qt's fonts make it
      {{371, 270}, {371, 270}},  // the upper-link dialog fits already
      {{1400, 300}, {1350, 300}},
      {{0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    const QSize shown = FitSmallScreen(c.hint);
    EXPECT_EQ(shown, c.shown) << c.hint.width() << "x" << c.hint.height();
    // With its frame and the task bar it is on the screen whole.
    EXPECT_LE(shown.width() + 16, 1366);
    // 768 - 40 - 48 leaves 680, the height the settings dialog is cut to. Likewise 1366 - 16 gives
    // the width limit of 1350.
    EXPECT_LE(shown.height() + 40 + 48, 768);
  }
}

// What GBK cannot hold would be stored as "?": such text is refused.
TEST(StoredRows, TextWithoutAGbkForm) {
  struct Case {
    const char* text;  // UTF-8
    bool unstorable;
  } cases[] = {
      {"", false},           {"Main 1", false},       {"交易侦听一", false}, {"繁體", false},
      {"€", false},          {"거래", true},          {"交易거", true},     {"😀", true},
      {"ก", true},           {"a\u0301", true},      {"?", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HasUnstorableText(QString::fromUtf8(c.text)), c.unstorable) << c.text;
  EXPECT_EQ(UnstorableTextMessage(), Gbk("输入内容包含不能保存的字符！"));
}

}  // namespace
}  // namespace kelv
