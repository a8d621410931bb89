// The settings dialog and its sub-dialogs on an offscreen display: buttons,
// the save question, key navigation and the running-service lock, with the
// message boxes answered by the test.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMessageBox>
#include <QRadioButton>
#include <QScrollBar>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <deque>
#include <functional>

#include "console/Config.h"
#include "console/ConfigLocalSocket.h"
#include "console/UpperPamater.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Main/MainWindow.h"
#include "console/QtText.h"
#include "tests/common/TestSupport.h"
#include "tests/console/console_dialogs_test.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::Boxes;
using test::Q;
using test::WhenModal;
using test::WriteFile;

// Focus checks with hasFocus() only hold in the active window, so tests that check focus or send
// keys call this first. The ASSERT returns from this helper alone: on a failure the calling test
// is marked failed but runs on.
void Activate(QWidget& w) {
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

// Walks one dialog through its key navigation, two refusals and an accepted input. The refusals
// must leave it open, so each later step starts from the edits the step before left behind.
TEST(LocalSocketDialog, ChecksKeepItOpenAndEnterMovesOn) {
  Boxes boxes;
  TfrmConfigLocalSocket d;
  EXPECT_EQ(d.windowTitle(), Q("配置本地地址"));
  // The one stored row takes the name Main and the port 8000. With EditedRow at -1 no row is being
  // edited, so this row counts as a possible duplicate.
  d.ExistingRows = {StoredListenerRow({"Main", Gbk("本地地址"), "8000", "9000"})};
  d.EditedRow = -1;
  Activate(d);
  d.EdtName->setFocus();
  // The leading blank and the lower case are deliberate: " main" must still collide with the
  // stored "Main" when OK is pressed below.
  QTest::keyClicks(d.EdtName, " main");
  QTest::keyClick(d.EdtName, Qt::Key_Return);
  EXPECT_TRUE(d.EdtAddress->hasFocus());
  QTest::keyClick(d.EdtAddress, Qt::Key_Up);
  EXPECT_TRUE(d.EdtName->hasFocus());
  // Enter moves on only without a modifier; with Shift held the focus has to stay where it is.
  QTest::keyClick(d.EdtName, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_TRUE(d.EdtName->hasFocus());
  QTest::keyClick(d.EdtName, Qt::Key_Down);
  EXPECT_TRUE(d.EdtAddress->hasFocus());
  d.EdtAddress->setText(Q("本地地址"));
  d.EdtPort->setText("8001");
  // 9000 is also the last value of the stored row. It is accepted at the end, so only the name and
  // the listening port have to be unique.
  d.EdtSendUdpPort->setText("9000");

  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], Gbk("该名称已经存在！"));
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(d.EdtName->hasFocus());

  d.EdtName->setText("Second");
  // The leading zero must not get past the duplicate check: "08000" counts as the stored 8000. The
  // name is new by now, so the port is all that is left to refuse.
  d.EdtPort->setText("08000");
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("该端口已经存在！"));
  EXPECT_TRUE(d.EdtName->hasFocus());

  d.EdtPort->setText("8001");
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  // Still two boxes, one for each refusal: the accepted press shows none.
  EXPECT_EQ(boxes.texts.size(), 2u);
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.Input().Name, "Second");
}

// A character GBK has no form for is refused at the check, its edit focused,
// in each dialog that stores what the operator types.
TEST(LocalSocketDialog, TextWithoutAGbkFormIsRefused) {
  Boxes boxes;
  TfrmConfigLocalSocket d;
  d.EditedRow = -1;
  Activate(d);
  // Hangul has no place in GBK, so this name cannot be converted. The other edits hold valid
  // values, which leaves the name as the one cause of the refusal.
  d.EdtName->setText(QString::fromUtf8("거래"));
  d.EdtAddress->setText(Q("本地地址"));
  d.EdtPort->setText("8001");
  d.EdtSendUdpPort->setText("9000");
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], Gbk("输入内容包含不能保存的字符！"));
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(d.EdtName->hasFocus());
  // Text outside ASCII is not refused as such: a Chinese name passes, and Input() hands it back as
  // GBK bytes.
  d.EdtName->setText(Q("交易"));
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.Input().Name, Gbk("交易"));
}

// The dialog first gets a full set of link values, then only the address is replaced by text GBK
// cannot hold, so the box and the focus can come from that edit alone.
TEST(UpperLinkDialog, TextWithoutAGbkFormIsRefused) {
  Boxes boxes;
  TfrmUpperPamater d;
  d.SetLinkType(Gbk("主连接"), "");
  d.SetName(Gbk("本地") + "AR", true);
  d.SetProtocolIndex(0);
  d.SetAddressPort("127.0.0.1", "8008");
  Activate(d);
  d.edtAddress->setText(QString::fromUtf8("호스트"));
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], Gbk("输入内容包含不能保存的字符！"));
  EXPECT_TRUE(d.edtAddress->hasFocus());
  EXPECT_NE(d.result(), QDialog::Accepted);
}

// The limits are on stored bytes, not on characters: a digit takes one byte and a Chinese
// character two, so the two edits fill up at different character counts.
TEST(LocalSocketDialog, EditsCountGbkBytes) {
  TfrmConfigLocalSocket d;
  Activate(d);
  d.EdtPort->setFocus();
  // Seven digits are typed and five stay, the length of the largest port number, 65535.
  QTest::keyClicks(d.EdtPort, "1234567");
  EXPECT_EQ(d.EdtPort->text(), "12345");
  d.EdtName->setFocus();
  // Sixteen Chinese characters are 32 GBK bytes: the seventeenth is refused.
  for (QChar c : Q("交易交易交易交易交易交易交易交易交"))
    QTest::sendKeyEvent(QTest::Click, d.EdtName, Qt::Key_unknown, QString(c), Qt::NoModifier);
  // FromQString gives the GBK form, so size() counts bytes: 17 characters would be 34, and the
  // edit stops at 16 x 2 = 32. The length of the QString itself would be 16.
  EXPECT_EQ(FromQString(d.EdtName->text()).size(), 32u);
}

// Both ways out end in Rejected. The same dialog object is shown a second time, so a cancelled
// dialog has to remain usable.
TEST(LocalSocketDialog, CancelAndEscape) {
  TfrmConfigLocalSocket d;
  Activate(d);
  QTest::mouseClick(d.btnCancel, Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Rejected);
  Activate(d);
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Rejected);
}

// Up and Down would normally change the selection of a closed combo box. Here they must move the
// focus between the fields and leave the chosen protocol alone.
TEST(UpperLinkDialog, ClosedListsKeepTheirSelectionWhileNavigating) {
  Boxes boxes;
  TfrmUpperPamater d;
  EXPECT_EQ(d.windowTitle(), Q("上级链接参数设置"));
  d.SetLinkType(Gbk("主连接"), "");
  d.SetName("", true);
  // Index -1 leaves no protocol selected, which is what the first press of OK is refused for.
  d.SetProtocolIndex(-1);
  d.SetCiphers({Gbk("不加密")}, 0);
  EXPECT_FALSE(d.edtRemoteType->isEnabled());
  EXPECT_FALSE(d.btnImportKey->isEnabled());
  Activate(d);
  d.edtName->setFocus();
  QTest::keyClicks(d.edtName, "AR");
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("协议不能为空！"));
  EXPECT_TRUE(d.cboPro->hasFocus());
  EXPECT_TRUE(d.isVisible());

  d.SetProtocolIndex(0);
  QTest::keyClick(d.cboPro, Qt::Key_Down);
  EXPECT_TRUE(d.edtAddress->hasFocus());
  // The index is checked after each arrow key: had the combo box handled the key itself, it could
  // have moved off the protocol set above.
  EXPECT_EQ(d.cboPro->currentIndex(), 0);
  QTest::keyClick(d.edtAddress, Qt::Key_Up);
  EXPECT_TRUE(d.cboPro->hasFocus());
  QTest::keyClick(d.cboPro, Qt::Key_Up);
  EXPECT_TRUE(d.edtName->hasFocus());
  EXPECT_EQ(d.cboPro->currentIndex(), 0);

  // 70000 is a well-formed number but above 65535, the highest port there is, so it tests the
  // range and not the digits.
  d.SetAddressPort("127.0.0.1", "70000");
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("端口输入非法！"));
  EXPECT_TRUE(d.edtPort->hasFocus());
  // Blanks around the address and the port do not fail the check, and they are not removed either:
  // Input() returns the port as typed, so whoever uses it has to expect them.
  d.SetAddressPort(" 127.0.0.1 ", " 8008 ");
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.Input().Port, " 8008 ");
}

// Gives each test its own folder, a fixed clock and a recorder that answers the message boxes. The
// deployment settings are global, so the constructor sets them and the destructor clears them
// again for the tests that follow.
class ConfigDialogTest : public ::testing::Test {
 protected:
  ConfigDialogTest() {
    // A fixed Monday morning, so nothing that depends on the time of day or the weekend varies
    // between runs.
    clock.Set(2024, 6, 3, 10, 0, 0);
    auto d = std::make_shared<DeploymentSettings>();
    // This address comes back as the default report URL in the test of the new file mode.
    d->billServiceAddress = "https://bills.example/";
    SetDeployment(d);
  }
  ~ConfigDialogTest() override { SetDeployment(nullptr); }
  std::string File() { return (dir / "cfg.ini").string(); }
  // Opens the file anew at each call, so it sees what is on disk and not what the dialog holds.
  // The fallback "<missing>" tells a key that was never written from one written empty.
  std::string Key(const char* section, const char* key) {
    return IniFile(File()).ReadString(Gbk(section), Gbk(key), "<missing>");
  }
  // Writes the file afresh and loads a dialog from it, so a test that calls this several times
  // starts from the same text each time. The hook keeps a pointer to the fixture, so the dialog
  // must not outlive the test.
  std::unique_ptr<TfrmConfig> Loaded(const std::string& text) {
    WriteFile(File(), text);
    auto d = std::make_unique<TfrmConfig>(dir.str());
    d->ConfigFile = File();
    // Settings and upper links share one file here, as they do when the main window opens the
    // dialog on an existing file.
    d->LinkFileName = File();
    d->ApplySaved = [this](const std::string& f) { applied.push_back(f); };
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(d->LoadSettings());
    return d;
  }

  test::TempDir dir;
  test::ScopedClock clock;
  Boxes boxes;
  std::vector<std::string> applied;
};

// One listener line: name, address, port, a PDA text and the UDP port. The list in the dialog has
// no column for the PDA text, so the UDP port is the fifth field here but column 3 there.
const std::string kBasic = Gbk("[实时回报]\r\n接收广播端口=17300\r\n[本地侦听配置]\r\n个数=1\r\n"
                               "Config1=A|本地地址|8000|不是PDA交易|9000|\r\n");

TEST_F(ConfigDialogTest, LoadShowsTheFileAndLeavesNothingModified) {
  auto d = Loaded(kBasic);
  EXPECT_EQ(d->windowTitle(), Q("服务配置"));
  EXPECT_EQ(d->PageControl1->count(), 6);
  EXPECT_EQ(d->PageControl1->tabText(3), Q("升级下载 "));
  EXPECT_EQ(d->PageControl1->currentIndex(), 0);
  // The file names no mode, so the first radio button is the default, and with it the address edit
  // stays closed.
  EXPECT_TRUE(d->RadioButton1->isChecked());
  EXPECT_EQ(d->Label8->text(), Q("接收广播端口："));
  EXPECT_FALSE(d->EdtRecvBroadcastIp->isEnabled());
  EXPECT_EQ(d->EdtRecvBroadcastPort->text(), "17300");
  EXPECT_EQ(d->lvLocalSocket->rowCount(), 1);
  EXPECT_EQ(d->lvLocalSocket->item(0, 1)->text(), Q("本地地址"));
  EXPECT_TRUE(d->BitBtnLocalSocketModi->isEnabled());
  // Loading fills the same widgets the operator edits. Those changes must not count as edits, or
  // closing an untouched dialog would ask to save it.
  EXPECT_FALSE(d->Modified);
  EXPECT_FALSE(d->btnApply->isEnabled());

  // The subscription mode relabels the port and opens the address; a click
  // there flags the change but leaves "应用" as it was.
  d->RadioButton2->click();
  EXPECT_EQ(d->Label8->text(), Q("订阅成交端口："));
  EXPECT_TRUE(d->EdtRecvBroadcastIp->isEnabled());
  EXPECT_TRUE(d->Modified);
  EXPECT_FALSE(d->btnApply->isEnabled());
  d->chkShowRisk->click();
  EXPECT_TRUE(d->btnApply->isEnabled());
}

// Saving is all or nothing: all checks come before the first write. A valid change is made next to
// a bad port, and the valid one must not reach the file until the port is right.
TEST_F(ConfigDialogTest, ApplyWritesAndAFailedCheckWritesNothing) {
  auto d = Loaded(kBasic);
  Activate(*d);
  // This change is valid in itself. It is the probe for a partial write: its key must still be
  // missing after the refused save and read "0" after the good one.
  d->CheckBoxServerTimeLimited->setChecked(false);
  // 999 is just below the allowed range of 1000 to 65535; the retry below uses 1000, the lowest
  // value that passes.
  d->EdtRecvBroadcastPort->setText("999");
  // Another page is put in front so that the jump back to the page of the faulty field can be
  // seen.
  d->PageControl1->setCurrentIndex(kPageMisc);
  QTest::mouseClick(d->btnApply, Qt::LeftButton);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], Gbk("端口输入非法！必须是1000～65535之间的数字"));
  EXPECT_EQ(boxes.kinds[0], TBoxKind::Warning);
  EXPECT_EQ(d->PageControl1->currentIndex(), kPageSocket);
  EXPECT_TRUE(d->EdtRecvBroadcastPort->hasFocus());
  EXPECT_EQ(Key("服务时间", "服务时间限制"), "<missing>");
  EXPECT_TRUE(d->Modified);

  d->EdtRecvBroadcastPort->setText("1000");
  QTest::mouseClick(d->btnApply, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(Key("服务时间", "服务时间限制"), "0");
  EXPECT_EQ(Key("实时回报", "接收广播端口"), "1000");
  // Neither the loaded file nor the test sets this version. A save writes the defaults too, not
  // just the values that were changed.
  EXPECT_EQ(Key("登录控制", "客户端最低登录版本"), "3.0.7.1227");
  // One entry after two presses: the hook runs for the save that succeeded and not for the refused
  // one.
  EXPECT_EQ(applied, std::vector<std::string>{File()});
  EXPECT_FALSE(d->Modified);
  EXPECT_FALSE(d->btnApply->isEnabled());
  EXPECT_TRUE(d->isVisible());
}

// The same check guards two places: the save of the whole dialog, and the template editor, which
// takes a row into the list before anything is saved.
TEST_F(ConfigDialogTest, TextWithoutAGbkFormIsRefusedOnItsPage) {
  auto d = Loaded(kBasic);
  Activate(*d);
  d->edtReportURL->setText(QString::fromUtf8("https://청구.example/"));
  QTest::mouseClick(d->btnApply, Qt::LeftButton);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], Gbk("输入内容包含不能保存的字符！"));
  EXPECT_EQ(d->PageControl1->currentIndex(), kPageReport);
  EXPECT_TRUE(d->edtReportURL->hasFocus());
  EXPECT_EQ(Key("杂项设置", "期货监控中心帐单链接地址"), "<missing>");
  EXPECT_TRUE(d->Modified);

  // The price-code template editor checks its edits the same way.
  d->PageControl1->setCurrentIndex(kPagePriceCode);
  // The button is used twice: this press starts an entry, the one after the edits are filled
  // submits it.
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  d->ComboBoxExchType->setCurrentIndex(0);
  d->EdtCodeModel->setText("SR");
  d->EdtModelName->setText(QString::fromUtf8("설탕"));
  d->EdtMonths->setText("1,3,5");
  d->EdtCodeCount->setText("3");
  d->EdtCodeModelLength->setText("3");
  // Counted after the first press, so the comparison below shows what the submitting press did and
  // nothing else.
  const int rows = d->lvPriceCode->rowCount();
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("输入内容包含不能保存的字符！"));
  EXPECT_EQ(boxes.texts.size(), 2u);
  EXPECT_TRUE(d->EdtModelName->hasFocus());
  EXPECT_EQ(d->lvPriceCode->rowCount(), rows);
}

// On a 1366x768 screen with a task bar the dialog and its buttons are in
// view, and every page still holds each of its controls: a page taller than
// the dialog scrolls to them.
TEST_F(ConfigDialogTest, FitsASmallScreenWithEveryControl) {
  auto d = Loaded(kBasic);
  Activate(*d);
  // The usable area comes to 1350 x 680. The rectangles compared with it are moved to the origin,
  // so only the size of a dialog counts and not where the window system placed it.
  const QRect screen(0, 0, 1366 - 16, 768 - 48 - 40);
  EXPECT_TRUE(screen.contains(QRect(QPoint(0, 0), d->size())));
  for (QPushButton* b : {d->BtnOk, d->btnCancel, d->btnApply}) {
    EXPECT_TRUE(b->isVisible()) << b->objectName().toStdString();
    // mapTo gives the button's corner in the coordinates of the dialog, since its own position is
    // relative to its direct parent.
    EXPECT_TRUE(d->rect().contains(QRect(b->mapTo(d.get(), QPoint(0, 0)), b->size())))
        << b->objectName().toStdString();
  }
  // One control stands for each page, chosen low on it: if that one can be scrolled to, the ones
  // above it can be as well.
  const std::pair<int, QWidget*> lowest[] = {{kPageSocket, d->CheckBoxServiceWeekendNotStart},
                                             {kPageSysCfg, d->dtpQryHisEnd2},
                                             {kPagePriceCode, d->btnCodeModelDele},
                                             {kPageDownload, d->lvDownLoadFile},
                                             {kPageMisc, d->edtLimitClientVer},
                                             {kPageReport, d->edtReportURL}};
  for (const auto& [page, control] : lowest) {
    d->PageControl1->setCurrentIndex(page);
    auto* area = qobject_cast<QScrollArea*>(d->PageControl1->currentWidget());
    ASSERT_NE(area, nullptr) << page;
    EXPECT_TRUE(area->widget()->isAncestorOf(control)) << page;
    // Scrolls the page, after which the pending events are handled so that the positions read next
    // are the new ones.
    area->ensureWidgetVisible(control);
    QCoreApplication::processEvents();
    const QRect inView(control->mapTo(area->viewport(), QPoint(0, 0)), control->size());
    // Touching the viewport is enough here; a control is not required to fit into it whole.
    EXPECT_TRUE(area->viewport()->rect().intersects(inView)) << page;
  }
  for (QDialog* sub : std::initializer_list<QDialog*>{new TfrmUpperPamater(d.get()), new TfrmConfigLocalSocket(d.get())}) {
    EXPECT_TRUE(screen.contains(QRect(QPoint(0, 0), sub->size()))) << sub->objectName().toStdString();
    // Deleting a child takes it off its parent's list, so the parent does not delete it a second
    // time when it goes.
    delete sub;
  }
}

// Three blocks, each on a freshly written file: closing with the answer No, closing with Yes, then
// Escape and Cancel. The first two ask, the last drops the change without a question.
TEST_F(ConfigDialogTest, CloseBoxAsksCancelAndEscapeNever) {
  {
    auto d = Loaded(kBasic);
    Activate(*d);
    d->chkErrReqLog->click();
    // The answer has to be in place before close(), because the question is put and answered
    // inside that call.
    boxes.answers = {false};
    d->close();
    EXPECT_FALSE(d->isVisible());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], Gbk("是否要保存修改信息？"));
    EXPECT_EQ(boxes.buttons[0], TBoxButtons::YesNo);
    EXPECT_EQ(Key("杂项设置", "记录处理请求错误日志"), "<missing>");
  }
  {
    auto d = Loaded(kBasic);
    Activate(*d);
    d->chkErrReqLog->click();
    boxes.answers = {true};
    d->close();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(Key("杂项设置", "记录处理请求错误日志"), "1");
  }
  {
    auto d = Loaded(kBasic);
    Activate(*d);
    d->chkErrReqLog->click();
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_FALSE(d->isVisible());
    Activate(*d);
    d->chkShowFare->click();
    QTest::mouseClick(d->btnCancel, Qt::LeftButton);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_EQ(Key("杂项设置", "记录处理请求错误日志"), "<missing>");
    EXPECT_EQ(Key("杂项设置", "客户端查资金显示手续费"), "<missing>");
  }
  // Two boxes in the whole test, one for each close(). Escape and Cancel added none, although both
  // followed a change.
  EXPECT_EQ(boxes.texts.size(), 2u);
}

// OK has three outcomes here: with no change it closes and writes nothing, with a failed write it
// stays open and still modified, and with a good write it closes as accepted.
TEST_F(ConfigDialogTest, OkSavesOnlyWhenModifiedAndAFailedWriteKeepsTheDialog) {
  auto d = Loaded(kBasic);
  Activate(*d);
  QTest::mouseClick(d->BtnOk, Qt::LeftButton);
  EXPECT_FALSE(d->isVisible());
  // The hook did not run, so closing an unmodified dialog with OK went through no save.
  EXPECT_TRUE(applied.empty());

  Activate(*d);
  d->edtClientCount->setText("900");
  {
    // The file and its folder are both locked, since a writable folder could still let the file be
    // replaced by a new one. Some accounts, root for one, ignore the protection, so the test is
    // skipped where it does not take hold.
    test::ReadOnly lockFile(File());
    test::ReadOnly lockDir(dir.path());
    if (!lockFile.ok() || !lockDir.ok()) GTEST_SKIP() << "cannot make the file read-only here";
    QTest::mouseClick(d->BtnOk, Qt::LeftButton);
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(d->Modified);
    ASSERT_FALSE(boxes.texts.empty());
    EXPECT_EQ(boxes.kinds.back(), TBoxKind::Error);
  }
  // The guards ended with the block above, so the file can be written again. The same press now
  // succeeds without entering the value anew, because the failed save kept it.
  QTest::mouseClick(d->BtnOk, Qt::LeftButton);
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(Key("杂项设置", "客户端最大连接数"), "900");
}

// Adds, edits and deletes rows through the real sub-dialog, then saves once at the end. The file
// must show only the net result.
TEST_F(ConfigDialogTest, ListenerRowsThroughTheSubDialog) {
  auto d = Loaded(kBasic);
  Activate(*d);
  // No row is selected after loading, and the button asks for one instead of taking the first.
  QTest::mouseClick(d->BitBtnLocalSocketModi, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("请先选择一条记录！"));

  // Has to be set up before the click: the click does not return until the modal sub-dialog
  // closes, so the code that fills it in must already be waiting.
  WhenModal([](QWidget* w) {
    auto* sub = qobject_cast<TfrmConfigLocalSocket*>(w);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->EdtAddress->text(), Q("本地地址"));
    EXPECT_FALSE(sub->EdtAddress->isEnabled());
    EXPECT_EQ(sub->ExistingRows.size(), 1u);
    // Adding passes -1, so the new row is compared with all existing ones. Editing passes the
    // row's own index, as seen below with 0.
    EXPECT_EQ(sub->EditedRow, -1);
    sub->EdtName->setText("B");
    sub->EdtPort->setText("8001");
    sub->EdtSendUdpPort->setText("9000");
    sub->BtnOkClick();
  });
  QTest::mouseClick(d->BitBtnLocalSocketAdd, Qt::LeftButton);
  ASSERT_EQ(d->lvLocalSocket->rowCount(), 2);
  EXPECT_EQ(d->lvLocalSocket->item(1, 0)->text(), "B");
  EXPECT_TRUE(d->Modified);

  d->lvLocalSocket->selectRow(0);
  WhenModal([](QWidget* w) {
    auto* sub = qobject_cast<TfrmConfigLocalSocket*>(w);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->EdtName->text(), "A");
    EXPECT_EQ(sub->EdtPort->text(), "8000");
    EXPECT_EQ(sub->EditedRow, 0);
    // Name and port stay as they were. They equal those of row 0 itself, and the edit still goes
    // through because the edited row is left out of the duplicate check.
    sub->EdtSendUdpPort->setText("9100");
    sub->BtnOkClick();
  });
  QTest::mouseClick(d->BitBtnLocalSocketModi, Qt::LeftButton);
  EXPECT_EQ(d->lvLocalSocket->item(0, 3)->text(), "9100");

  d->lvLocalSocket->selectRow(1);
  QTest::mouseClick(d->BitBtnLocalSocketDele, Qt::LeftButton);
  EXPECT_EQ(d->lvLocalSocket->rowCount(), 1);
  // A second press deletes nothing: the row left is nobody's choice.
  const size_t before = boxes.texts.size();
  // Deleting must not move the selection to the remaining row, or pressing the button twice would
  // remove a listener nobody picked.
  QTest::mouseClick(d->BitBtnLocalSocketDele, Qt::LeftButton);
  ASSERT_EQ(boxes.texts.size(), before + 1);
  EXPECT_EQ(boxes.texts.back(), Gbk("请先选择一条记录！"));
  EXPECT_EQ(d->lvLocalSocket->rowCount(), 1);
  QTest::mouseClick(d->btnApply, Qt::LeftButton);
  EXPECT_EQ(Key("本地侦听配置", "个数"), "1");
  // Only the last field went from 9000 to 9100. The PDA text, which the list does not show, must
  // come through the edit and the save unchanged.
  EXPECT_EQ(Key("本地侦听配置", "Config1"), Gbk("A|本地地址|8000|不是PDA交易|9100|"));
  // Row B was added and removed before the save, so no trace of a second line may be in the file.
  EXPECT_EQ(Key("本地侦听配置", "Config2"), "<missing>");
}

// The dialog reads the state through ServiceRunning when ServiceStateReported is called. A running
// service locks the listeners, downloads and most options, while the service hours and the
// broadcast settings stay open.
TEST_F(ConfigDialogTest, RunningServiceLocksItsControls) {
  auto d = Loaded(kBasic);
  bool running = false;
  d->ServiceRunning = [&] { return running; };
  d->ServiceStateReported();
  EXPECT_FALSE(d->LockedForRunningService());
  EXPECT_TRUE(d->BtnOk->isEnabled());
  running = true;
  // Changing the flag alone is not enough; the dialog takes up the new state with this call.
  d->ServiceStateReported();
  EXPECT_TRUE(d->LockedForRunningService());
  for (QWidget* w : std::initializer_list<QWidget*>{
           d->GroupBoxLocalSocket, d->GroupBoxReSendSocket, d->GroupBoxDownLoad, d->grpMonthReportType,
           d->pnlCodeModel, d->BtnOk, d->chkShowSpService, d->chkShowRisk, d->chkShowFare, d->chkQryFundShowFee,
           d->chkErrReqLog, d->chkShowbailratio, d->chkCheckFundPass, d->edtClientCount, d->edtLimitClientVer,
           d->dtpLimitLogin, d->edtReportURL, d->chkPlatForm25, d->chkQryHisLimit, d->chkQryHisWeekendNoLimit,
           d->dtpQryHisStart1, d->dtpQryHisEnd1, d->dtpQryHisStart2, d->dtpQryHisEnd2, d->btnTest})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  // btnApply is in the list but exempt from the check: it is off because nothing has been modified
  // yet, not because of the lock.
  for (QWidget* w : std::initializer_list<QWidget*>{d->RadioButton1, d->RadioButton2, d->EdtRecvBroadcastPort,
                                                    d->GroupBox1, d->DateTimeStartService, d->lvPriceCode,
                                                    d->lvDownLoadFile, d->btnCancel, d->btnApply})
    EXPECT_TRUE(w->isEnabled() || w == d->btnApply) << w->objectName().toStdString();

  // The service hours still save, with the rest as loaded.
  Activate(*d);
  // A programmatic change counts like a click here: it enables btnApply, which the next line
  // presses even though BtnOk is locked.
  d->CheckBoxServiceWeekendNotStart->setChecked(false);
  QTest::mouseClick(d->btnApply, Qt::LeftButton);
  EXPECT_EQ(Key("服务时间", "周末没有限制"), "0");
  // The locked group is written with the values it was loaded with, so a save while the service
  // runs does not lose the listener.
  EXPECT_EQ(Key("本地侦听配置", "Config1"), Gbk("A|本地地址|8000|不是PDA交易|9000|"));
}

// In this mode each save asks for a name, and the path chosen becomes the proposal for the next
// one. The test goes through two new names, an existing file refused and then accepted, and a
// cancelled choice.
TEST_F(ConfigDialogTest, NewFileModeAsksForTheNameAtEverySave) {
  TfrmConfig d(dir.str());
  d.NewFileMode = true;
  d.ConfigFile = (dir / "无标题1.ini").string();
  std::vector<std::string> proposed;
  std::vector<std::string> chosenNames;
  // Each call returns a different name, new1.ini and then new2.ini, so the checks can tell which
  // save led to which path.
  d.ChooseSaveFile = [&](const std::string& p) {
    proposed.push_back(p);
    return (dir / ("new" + std::to_string(proposed.size()) + ".ini")).string();
  };
  d.ConfigFileChosen = [&](const std::string& f) { chosenNames.push_back(f); };
  EXPECT_TRUE(d.LoadSettings());
  // The values from here on come from no file; they are the defaults a new configuration starts
  // with.
  EXPECT_FALSE(d.CheckBoxServerTimeLimited->isChecked());
  EXPECT_EQ(d.dtpQryHisStart1->time(), QTime(11, 30));
  EXPECT_EQ(d.edtClientCount->text(), "500");
  // Taken from the deployment settings the fixture installed, not from a constant in the dialog.
  EXPECT_EQ(d.edtReportURL->text(), "https://bills.example/");
  Activate(d);

  d.EdtRecvBroadcastPort->setText("8000");
  QTest::mouseClick(d.btnApply, Qt::LeftButton);
  d.chkShowRisk->click();
  QTest::mouseClick(d.btnApply, Qt::LeftButton);
  ASSERT_EQ(proposed.size(), 2u);
  // The first proposal is the untitled name. The second is new1.ini, so the dialog took over the
  // path after the first save.
  EXPECT_EQ(proposed[0], (dir / "无标题1.ini").string());
  EXPECT_EQ(proposed[1], (dir / "new1.ini").string());
  EXPECT_EQ(chosenNames.back(), (dir / "new2.ini").string());
  EXPECT_EQ(d.ConfigFile, (dir / "new2.ini").string());
  EXPECT_EQ(IniFile(d.ConfigFile).ReadString(Gbk("杂项设置"), Gbk("客户端查资金显示交易所风险率"), ""), "1");

  // An existing file is asked about once, in the system's words; "否" keeps
  // it as it was and the change still to be saved.
  WriteFile(dir / "taken.ini", "[x]\r\n");
  d.ChooseSaveFile = [&](const std::string&) { return (dir / "taken.ini").string(); };
  d.chkShowFare->click();
  // Counted before the press, so the checks below see how many questions this one save asks.
  const size_t asked = boxes.texts.size();
  boxes.answers = {false};
  QTest::mouseClick(d.btnApply, Qt::LeftButton);
  ASSERT_EQ(boxes.texts.size(), asked + 1);
  EXPECT_EQ(boxes.texts.back(), Gbk("该配置文件已经存在，是否覆盖？"));
  EXPECT_EQ(boxes.buttons.back(), TBoxButtons::YesNoDefaultNo);
  EXPECT_EQ(ReadFile(dir / "taken.ini"), "[x]\r\n");
  // The refused path is not taken over: ConfigFile still names the last file saved.
  EXPECT_EQ(d.ConfigFile, (dir / "new2.ini").string());
  EXPECT_TRUE(d.Modified);
  // No new edit is needed for this press: the refused save left the dialog modified, so btnApply
  // is still enabled.
  boxes.answers = {true};
  QTest::mouseClick(d.btnApply, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.size(), asked + 2);
  EXPECT_EQ(d.ConfigFile, (dir / "taken.ini").string());
  // The risk option was set and saved two files ago. It is in this file too, so a save under a new
  // name carries the full set of values and not just the latest change.
  EXPECT_EQ(IniFile(d.ConfigFile).ReadString(Gbk("杂项设置"), Gbk("客户端查资金显示交易所风险率"), ""), "1");
  EXPECT_FALSE(d.Modified);

  // A cancelled name writes nothing and keeps the change to be saved.
  d.ChooseSaveFile = [](const std::string&) { return std::string(); };
  d.chkShowFare->click();
  QTest::mouseClick(d.btnApply, Qt::LeftButton);
  EXPECT_TRUE(d.Modified);
  // "确认" closes all the same.
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  EXPECT_FALSE(d.isVisible());
}

// Overwriting with New replaces the file: nothing of the old one lives on
// (upper links, other sections, listener lines past the new count). The file
// the dialog made itself keeps the upper links given to it since.
TEST_F(ConfigDialogTest, NewOverAnExistingFileReplacesIt) {
  const std::string taken = (dir / "taken.ini").string();
  // The old file holds what must vanish: upper link values, an unrelated section, and a Config3
  // line that a save of fewer listeners would not touch by itself.
  WriteFile(taken, Gbk("[XVParam]\r\nName=old\r\nAddress=10.1.1.1\r\nPort=9001\r\n[本地侦听配置]\r\n个数=3\r\n"
                       "Config1=A|本地地址|8000|不是PDA交易|9000|\r\nConfig3=C|本地地址|8002|不是PDA交易|9002|\r\n"
                       "[旧节]\r\n旧键=1\r\n"));
  TfrmConfig d(dir.str());
  d.NewFileMode = true;
  d.ConfigFile = (dir / "无标题1.ini").string();
  d.ChooseSaveFile = [&](const std::string&) { return taken; };
  Activate(d);
  d.EdtRecvBroadcastPort->setText("17500");
  boxes.answers = {true};
  QTest::mouseClick(d.btnApply, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("该配置文件已经存在，是否覆盖？"));
  EXPECT_EQ(d.ConfigFile, taken);
  EXPECT_FALSE(d.Modified);

  // Byte for byte what the dialog writes into a file of its own.
  TConfigValues v = d.Values();
  IniFile fresh((dir / "fresh.ini").string());
  // The same values go into an empty file, which gives the text that the overwritten one has to
  // match.
  ASSERT_TRUE(SaveConfigValues(fresh, v, nullptr));
  EXPECT_EQ(ReadFile(taken), ReadFile(dir / "fresh.ini"));
  EXPECT_EQ(IniFile(taken).ReadString(Gbk("实时回报"), Gbk("接收广播端口"), ""), "17500");

  // An upper link entered now goes into the new file, and a second save onto
  // it keeps that link.
  ASSERT_TRUE(IniFile(taken).WriteString("XVParam", "Address", "10.2.2.2"));
  d.chkShowRisk->click();
  // The save asks for a name again and gets the same path, but now the file is one the dialog
  // wrote itself, so it must be updated and not replaced.
  boxes.answers = {true};
  QTest::mouseClick(d.btnApply, Qt::LeftButton);
  EXPECT_EQ(IniFile(taken).ReadString("XVParam", "Address", ""), "10.2.2.2");
  EXPECT_EQ(IniFile(taken).ReadString(Gbk("杂项设置"), Gbk("客户端查资金显示交易所风险率"), ""), "1");
}

// A replacement that cannot be written leaves the old file whole and does
// not take it.
TEST_F(ConfigDialogTest, NewOverAFileThatCannotBeReplacedKeepsIt) {
  const std::string taken = (dir / "taken.ini").string();
  const std::string old = "[XVParam]\r\nAddress=10.1.1.1\r\n";
  WriteFile(taken, old);
  test::ReadOnly ro(taken);
  if (!ro.ok()) GTEST_SKIP() << "cannot make a read-only file here";
  TfrmConfig d(dir.str());
  d.NewFileMode = true;
  d.ConfigFile = (dir / "无标题1.ini").string();
  std::vector<std::string> chosenNames;
  d.ConfigFileChosen = [&](const std::string& f) { chosenNames.push_back(f); };
  d.ChooseSaveFile = [&](const std::string&) { return taken; };
  Activate(d);
  d.EdtRecvBroadcastPort->setText("17500");
  // The overwrite is confirmed, so the failure comes from the write itself and not from a refused
  // question.
  boxes.answers = {true};
  QTest::mouseClick(d.btnApply, Qt::LeftButton);
  EXPECT_EQ(ReadFile(taken), old);
  EXPECT_TRUE(chosenNames.empty());
  EXPECT_EQ(d.ConfigFile, (dir / "无标题1.ini").string());
  EXPECT_TRUE(d.Modified);
  EXPECT_EQ(boxes.kinds.back(), TBoxKind::Error);
}

// A failed check shows its field: on a dialog too short for its pages, the
// page scrolls to the field that takes the focus.
TEST_F(ConfigDialogTest, FailedCheckScrollsItsFieldIntoView) {
  // spoil puts in a value the check refuses; field returns the widget that has to take the focus
  // and be in view afterwards.
  struct Case {
    const char* what;
    std::function<void(TfrmConfig&)> spoil;
    QWidget* (*field)(TfrmConfig&);
  } cases[] = {
      {"port", [](TfrmConfig& d) { d.EdtRecvBroadcastPort->setText("80"); },
       [](TfrmConfig& d) -> QWidget* { return d.EdtRecvBroadcastPort; }},
      {"version", [](TfrmConfig& d) { d.edtLimitClientVer->setText("3.0.7.1"); },
       [](TfrmConfig& d) -> QWidget* { return d.edtLimitClientVer; }},
  };
  for (const Case& c : cases) {
    auto d = Loaded(kBasic);
    // Far shorter than the pages, so they have to scroll.
    d->setFixedSize(560, 190);
    Activate(*d);
    QWidget* field = c.field(*d);
    QScrollArea* area = nullptr;
    // Finds the page by looking for the one that contains the field, so the cases need no page
    // numbers.
    for (int i = 0; i < d->PageControl1->count() && area == nullptr; ++i) {
      auto* a = qobject_cast<QScrollArea*>(d->PageControl1->widget(i));
      if (a != nullptr && a->widget()->isAncestorOf(field)) area = a;
    }
    ASSERT_NE(area, nullptr) << c.what;
    // Here the field must lie wholly inside the viewport, not just touch it. Events are handled
    // first because the page may still have scrolling or layout to finish.
    auto inView = [&] {
      QCoreApplication::processEvents();
      const QRect r(field->mapTo(area->viewport(), QPoint(0, 0)), field->size());
      return area->viewport()->rect().contains(r);
    };
    // The field's page left at its top, away from the field, then the first
    // page in front.
    d->PageControl1->setCurrentWidget(area);
    // Back to the top, so that a field in view later can only be there because the failed check
    // scrolled to it.
    area->verticalScrollBar()->setValue(0);
    // If the field were visible already, the rest would pass without any scrolling, so the case
    // stops here instead.
    ASSERT_FALSE(inView()) << c.what << ": the dialog is not short enough to show the fault";
    d->PageControl1->setCurrentIndex(kPageSocket);
    c.spoil(*d);
    QTest::mouseClick(d->btnApply, Qt::LeftButton);
    EXPECT_EQ(d->PageControl1->currentWidget(), area) << c.what;
    EXPECT_TRUE(field->hasFocus()) << c.what;
    EXPECT_TRUE(inView()) << c.what;
  }
}

// Without a change OK goes through no save at all: the name is not asked for, and no file appears
// under the untitled name.
TEST_F(ConfigDialogTest, NewFileModeOkWithoutChangeMakesNoFile) {
  TfrmConfig d(dir.str());
  d.NewFileMode = true;
  d.ConfigFile = (dir / "无标题1.ini").string();
  bool asked = false;
  d.ChooseSaveFile = [&](const std::string&) {
    asked = true;
    return std::string();
  };
  Activate(d);
  QTest::mouseClick(d.BtnOk, Qt::LeftButton);
  EXPECT_FALSE(d.isVisible());
  EXPECT_FALSE(asked);
  EXPECT_FALSE(std::filesystem::exists(dir / "无标题1.ini"));
}

TEST_F(ConfigDialogTest, DownloadFilesAreListed) {
  // The folder has to be filled before the dialog is built, because its constructor reads the
  // list; LoadSettings is not called here.
  std::filesystem::create_directories(dir / "Download");
  WriteFile(dir / "Download" / "client.exe", std::string(3000, 'x'));
  WriteFile(dir / "Download" / "client.exe.Zzip", "z");
  TfrmConfig d(dir.str());
  // Two files but one row: the .Zzip file next to client.exe is not listed as a download of its
  // own.
  ASSERT_EQ(d.lvDownLoadFile->rowCount(), 1);
  EXPECT_EQ(d.lvDownLoadFile->item(0, 0)->text(), "client.exe");
  // Sizes are cut to whole units of 1024 bytes: 3000 / 1024 is about 2.9 and shows as 2K.
  EXPECT_EQ(d.lvDownLoadFile->item(0, 1)->text(), "2K");
}

// The overwrite question as someone at the screen meets it: Enter is No,
// and the existing file stays as it was.
TEST(NewConfigOverwrite, EnterOnTheQuestionKeepsTheFile) {
  test::TempDir dir;
  const std::string taken = (dir / "taken.ini").string();
  WriteFile(taken, "[x]\r\n");
  TfrmConfig d(dir.str());
  d.NewFileMode = true;
  d.ConfigFile = (dir / "无标题1.ini").string();
  d.ChooseSaveFile = [&](const std::string&) { return taken; };
  Activate(d);
  d.EdtRecvBroadcastPort->setText("17500");
  QString asked;
  // Set up before the click, which blocks while the box is open. The text is copied here because
  // the box is gone once the click returns.
  WhenModal([&](QWidget* box) {
    ASSERT_NE(box, nullptr);
    if (auto* m = qobject_cast<QMessageBox*>(box)) asked = m->text();
    // Sent to the box and not to a button, so whichever button is the default receives it. That
    // has to be No.
    QTest::keyClick(box, Qt::Key_Return);
  });
  QTest::mouseClick(d.btnApply, Qt::LeftButton);
  EXPECT_EQ(asked, Q("该配置文件已经存在，是否覆盖？"));
  EXPECT_EQ(ReadFile(taken), "[x]\r\n");
  EXPECT_EQ(d.ConfigFile, (dir / "无标题1.ini").string());
  EXPECT_TRUE(d.Modified);
}

// File > Settings and File > New from the main window.
class ConfigMenuTest : public ::testing::Test {
 protected:
  ConfigMenuTest() { clock.Set(2024, 6, 3, 10, 0, 0); }
  test::InTempFolder folder;
  test::ScopedClock clock;
  Boxes boxes;
};

// Checks the link between window and dialog in both directions: a state change in the window locks
// the open dialog, and a save in the dialog updates the window's settings at once.
TEST_F(ConfigMenuTest, SettingsOpensTheDialogAndAStartLocksIt) {
  const std::string file = folder.Path() + "/gw.ini";
  WriteFile(file, Gbk("[实时回报]\r\n接收广播端口=17300\r\n[服务时间]\r\n开始时间=08:30:00\r\n"));
  TfrmMain w;
  w.FormCreate();
  w.State.ConfigFile = file;
  w.State.LoadConfig();
  w.State.InitMenus();
  int shown = 0;
  // Runs in place of the modal loop, so everything inside happens while the window counts the
  // dialog as open.
  w.ExecConfigDialog = [&](TfrmConfig& d) {
    ++shown;
    EXPECT_TRUE(w.State.ConfigDialogOpen);
    EXPECT_EQ(d.LinkFileName, file);
    EXPECT_EQ(d.EdtRecvBroadcastPort->text(), "17300");
    EXPECT_FALSE(d.LockedForRunningService());
    // The watchdog starts the service meanwhile: the menus are set anew.
    w.State.ServiceState = '1';
    // Setting a command renews the menus, and through that the open dialog learns that the service
    // is running; the state assigned above does not tell it by itself.
    w.Gateway.SetCommand(TCommand::StopService, true);
    EXPECT_TRUE(d.LockedForRunningService());
    EXPECT_FALSE(d.GroupBoxLocalSocket->isEnabled());
    // Service hours saved now reach the window at once.
    d.DateTimeStartService->setTime(QTime(7, 15));
    d.btnApplyClick();
    // Read while the dialog is still open, so the window took the saved hours at the save and not
    // when the dialog closed.
    EXPECT_EQ(w.State.Settings.ServiceStart, TimeOfDayMs(7, 15));
    // Ends the running state before the dialog returns. Here '1' makes the dialog lock and '3' is
    // the state without a running service.
    w.State.ServiceState = '3';
  };
  w.mnuConfig->trigger();
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(w.State.ConfigDialogOpen);

  // Opened while running, the dialog is locked from the start.
  w.State.ServiceState = '1';
  // This time nothing changes while the dialog is open, so the lock must have been applied before
  // it was handed over.
  w.ExecConfigDialog = [&](TfrmConfig& d) {
    ++shown;
    EXPECT_TRUE(d.LockedForRunningService());
  };
  w.mnuConfigClick();
  EXPECT_EQ(shown, 2);
  w.State.ServiceState = '3';
}

// Follows a new configuration from the untitled proposal to the window: once saved, the chosen
// path becomes the window's file, its settings are loaded, and the settings menu can be used.
TEST_F(ConfigMenuTest, NewSavesUnderTheChosenNameAndTheWindowTakesIt) {
  TfrmMain w;
  w.FormCreate();
  const std::string chosen = folder.Path() + "/made.ini";
  w.ExecConfigDialog = [&](TfrmConfig& d) {
    EXPECT_TRUE(d.NewFileMode);
    EXPECT_EQ(d.ConfigFile, folder.Path() + "/无标题1.ini");
    // There is no file yet, so there is none for the upper links either.
    EXPECT_TRUE(d.LinkFileName.empty());
    // Replaces the chooser the window installed, so no file dialog opens, while the window's other
    // hooks stay in place to take over the path.
    d.ChooseSaveFile = [&](const std::string&) { return chosen; };
    d.EdtRecvBroadcastPort->setText("17400");
    d.BtnOkClick();
  };
  w.mnuNewConfigClick();
  EXPECT_EQ(w.State.ConfigFile, chosen);
  EXPECT_EQ(FixedText(w.State.Settings.BroadcastPort), "17400");
  EXPECT_TRUE(w.mnuConfig->isEnabled());
}

// ExecConfigDialog is not set here, so the window's own default runs. It must return with nobody
// there to press a button, and leave the file unwritten.
TEST_F(ConfigMenuTest, UnattendedWindowClosesTheDialogUnsaved) {
  const std::string file = folder.Path() + "/gw.ini";
  WriteFile(file, "");
  TfrmMain w;
  w.FormCreate();
  w.State.ConfigFile = file;
  w.mnuConfigClick();
  // A save would have written this section, so its absence shows that none took place.
  EXPECT_EQ(ReadFile(file).find(Gbk("实时回报")), std::string::npos);
  EXPECT_FALSE(w.State.ConfigDialogOpen);
}

}  // namespace
}  // namespace kelv
