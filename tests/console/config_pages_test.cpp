// The settings dialog's upper-link group and price-code template editor on
// an offscreen display, with the message boxes answered by the test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>

#include "console/Config.h"
#include "console/LinkTestRunner.h"
#include "console/UpperPamater.h"
#include "messaging/Comm32CDll.h"
#include "platform/Gbk.h"
#include "console/QtText.h"
#include "tests/common/Ports.h"
#include "tests/common/TestSupport.h"
#include "tests/console/console_dialogs_test.h"

namespace kelv {
namespace {

using test::Boxes;
using test::Q;
using test::WhenModal;
using test::WriteFile;

// Drives the settings dialog through clicks and direct handler calls, then checks its tables, its
// message boxes and the ini file. Dialog() writes a starting file and loads it. Link changes reach
// the file as soon as the sub-dialog is confirmed, whereas template changes stay in the table
// until the dialog is applied. A click that opens a modal sub-dialog does not return until that
// closes, so the code that answers it has to be queued before the click.
class ConfigPagesTest : public ::testing::Test {
 protected:
  std::string File() { return (dir / "cfg.ini").string(); }
  std::string Key(const std::string& key) { return IniFile(File()).ReadString("XVParam", key, "<missing>"); }
  // The file must be written and both paths set before LoadSettings reads them. Settings and links
  // share one file here, although the dialog keeps a separate path for each.
  std::unique_ptr<TfrmConfig> Dialog(const std::string& text) {
    WriteFile(File(), text);
    auto d = std::make_unique<TfrmConfig>(dir.str());
    d->ConfigFile = File();
    d->LinkFileName = File();
    EXPECT_TRUE(d->LoadSettings());
    d->show();
    return d;
  }
  // Expects an item in each cell of the column, as the pointers are used without a check.
  std::vector<QString> Column(QTableWidget* list, int column) {
    std::vector<QString> out;
    for (int r = 0; r < list->rowCount(); ++r) out.push_back(list->item(r, column)->text());
    return out;
  }
  // Fills the link dialog that the next click opens, and confirms it.
  void FillLink(const char* name, int protocol, const char* address, const char* port, bool expectNameEditable) {
    // The callback runs after this function has returned, so it captures by value. The text
    // pointers are copied, not the text, so callers must pass strings that live on, such as
    // literals.
    WhenModal([=](QWidget* w) {
      auto* sub = qobject_cast<TfrmUpperPamater*>(w);
      ASSERT_NE(sub, nullptr);
      EXPECT_EQ(sub->edtName->isEnabled(), expectNameEditable);
      EXPECT_EQ(sub->cboEncrypt->currentText(), Q("不加密"));
      if (expectNameEditable) sub->edtName->setText(name);
      // A negative protocol leaves the choice the sub-dialog opened with.
      if (protocol >= 0) sub->cboPro->setCurrentIndex(protocol);
      sub->edtAddress->setText(address);
      sub->edtPort->setText(port);
      sub->BtnOkClick();
      // If the input was refused the sub-dialog is still open; closing it here lets the waiting
      // click return instead of hanging the test.
      if (sub->isVisible()) sub->reject();
    });
  }

  test::TempDir dir;
  // Holds the replies for coming message boxes in answers and records the text, kind and buttons
  // of those shown, so back() refers to the latest one.
  Boxes boxes;
};

TEST_F(ConfigPagesTest, UpperLinksAreWrittenAtOnce) {
  // The keys are present but empty, which counts as no link: the list has no rows and the change
  // button is disabled.
  auto d = Dialog("[XVParam]\r\nName=\r\nAddress=\r\nPort=\r\nBName=\r\nBAddress=\r\nBPort=\r\n");
  EXPECT_EQ(d->lvRemoteAR->rowCount(), 0);
  EXPECT_FALSE(d->BitBtnRemoteSocketModi->isEnabled());

  // The blanks around address and port are there to show that they are trimmed before being
  // stored.
  FillLink("AR", 1, " 127.0.0.1 ", " 8010 ", true);
  QTest::mouseClick(d->BitBtnRemoteSocketAdd, Qt::LeftButton);
  EXPECT_EQ(Key("Name"), "AR");
  EXPECT_EQ(Key("Address"), "127.0.0.1");
  EXPECT_EQ(Key("Port"), "8010");
  EXPECT_EQ(Column(d->lvRemoteAR, 0), std::vector<QString>{Q("主连接")});
  // "2 SPX" was chosen; the list says TCP and nothing stores a protocol.
  EXPECT_EQ(d->lvRemoteAR->item(0, 2)->text(), "TCP");
  // The link is already in the file, so the dialog has nothing left to apply and must not report
  // itself as modified.
  EXPECT_FALSE(d->Modified);

  FillLink("BK", 0, "127.0.0.2", "8011", true);
  QTest::mouseClick(d->BitBtnRemoteSocketAdd, Qt::LeftButton);
  // The first link uses the plain keys and the second the same names with a B in front, so the two
  // can share a section.
  EXPECT_EQ(Key("BName"), "BK");
  EXPECT_EQ(Column(d->lvRemoteAR, 0), (std::vector<QString>{Q("主连接"), Q("备用连接")}));

  // No sub-dialog is queued for this click: with both links present the message must come instead
  // of a sub-dialog.
  QTest::mouseClick(d->BitBtnRemoteSocketAdd, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("上级连接仅支持配置一个主连接和一个备用连接！"));

  // Changing keeps the name; the port is checked by the sub-dialog.
  d->lvRemoteAR->selectRow(1);
  WhenModal([](QWidget* w) {
    auto* sub = qobject_cast<TfrmUpperPamater*>(w);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->edtName->text(), "BK");
    EXPECT_FALSE(sub->edtName->isEnabled());
    EXPECT_EQ(sub->cboPro->currentIndex(), 0);
    EXPECT_EQ(sub->edtPort->text(), "8011");
    EXPECT_EQ(sub->KeyPrefix(), "B");
    // 65536 is one above the highest TCP port, 65535. The sub-dialog must refuse it and stay open,
    // so the second confirmation with 9011 is made in the same session.
    sub->edtPort->setText("65536");
    sub->BtnOkClick();
    EXPECT_TRUE(sub->isVisible());
    sub->edtPort->setText("9011");
    sub->BtnOkClick();
  });
  QTest::mouseClick(d->BitBtnRemoteSocketModi, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("端口输入非法！"));
  EXPECT_EQ(Key("BPort"), "9011");
  EXPECT_EQ(d->lvRemoteAR->item(1, 4)->text(), "9011");

  // A cancelled deletion leaves the link; a confirmed one empties it.
  d->lvRemoteAR->selectRow(0);
  boxes.answers = {false};
  QTest::mouseClick(d->BitBtnRemoteSocketDele, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("确实要删除\"主连接\"吗?"));
  EXPECT_EQ(boxes.buttons.back(), TBoxButtons::OkCancel);
  EXPECT_EQ(Key("Name"), "AR");
  // The row is selected again so that the confirmed deletion does not depend on whether the
  // cancelled one kept the selection.
  d->lvRemoteAR->selectRow(0);
  boxes.answers = {true};
  QTest::mouseClick(d->BitBtnRemoteSocketDele, Qt::LeftButton);
  EXPECT_EQ(Key("Name"), "");
  // Deletion keeps the keys and resets them, the name to empty and the port to 0. The backup link
  // moves up to the first row but stays a backup link, so a row number does not tell which link it
  // is.
  EXPECT_EQ(Key("Port"), "0");
  EXPECT_EQ(Column(d->lvRemoteAR, 0), std::vector<QString>{Q("备用连接")});

  // The next "增加" makes the main link again.
  FillLink("AR2", 0, "127.0.0.3", "8020", true);
  QTest::mouseClick(d->BitBtnRemoteSocketAdd, Qt::LeftButton);
  EXPECT_EQ(Key("Name"), "AR2");

  d->lvRemoteAR->clearSelection();
  // Each of the three buttons needs a selected row and must show the same message without one.
  for (QPushButton* b : {d->BitBtnRemoteSocketModi, d->BitBtnRemoteSocketDele, d->btnTest}) {
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(boxes.texts.back(), Gbk("请选择一行！"));
  }
}

TEST_F(ConfigPagesTest, FailedLinkWriteIsShownAndTheListReadBack) {
  auto d = Dialog("[XVParam]\r\nName=AR\r\nAddress=127.0.0.1\r\nPort=8010\r\n");
  ASSERT_EQ(d->lvRemoteAR->rowCount(), 1);
  // The locks come after Dialog(), which has to write the file first. The deletion is then
  // confirmed but cannot be stored, and the row still being there shows that the list follows the
  // file.
  test::ReadOnly lockFile(File());
  test::ReadOnly lockDir(dir.path());
  if (!lockFile.ok() || !lockDir.ok()) GTEST_SKIP() << "cannot make the file read-only here";
  d->lvRemoteAR->selectRow(0);
  boxes.answers = {true};
  QTest::mouseClick(d->BitBtnRemoteSocketDele, Qt::LeftButton);
  EXPECT_EQ(boxes.kinds.back(), TBoxKind::Error);
  EXPECT_EQ(d->lvRemoteAR->rowCount(), 1);
  EXPECT_EQ(d->lvRemoteAR->item(0, 1)->text(), "AR");
}

TEST_F(ConfigPagesTest, NewFileLinksWaitForTheFirstSave) {
  TfrmConfig d(dir.str());
  d.NewFileMode = true;
  d.ConfigFile = (dir / "new.ini").string();
  // Returns a name other than ConfigFile, so the check below proves that the links go to the file
  // chosen on saving and not to the one proposed.
  d.ChooseSaveFile = [this](const std::string&) { return (dir / "made.ini").string(); };
  d.show();
  // Links are written at once, and a new file has no place to write them yet, so the group stays
  // disabled until the first save.
  EXPECT_FALSE(d.GroupBoxReSendSocket->isEnabled());
  d.EdtRecvBroadcastPort->setText("8000");
  d.btnApplyClick();
  EXPECT_EQ(d.LinkFileName, (dir / "made.ini").string());
  EXPECT_TRUE(d.GroupBoxReSendSocket->isEnabled());
  FillLink("AR", 0, "127.0.0.1", "8010", true);
  QTest::mouseClick(d.BitBtnRemoteSocketAdd, Qt::LeftButton);
  EXPECT_EQ(IniFile(d.LinkFileName).ReadString("XVParam", "Name", ""), "AR");
}

TEST_F(ConfigPagesTest, TestButtonShowsTheStateAndTheResult) {
  // An empty string means the lists were loaded; otherwise the text says what failed. They are
  // loaded before the link test and released after it.
  ASSERT_EQ(LoadAlgorismLists(), "");
  // A port held by a socket that never listens: the test is refused.
  const test::HeldTcpPort closed;
  auto d = Dialog("[XVParam]\r\nName=AR\r\nAddress=127.0.0.1\r\nPort=" + std::to_string(closed.Port()) + "\r\n");
  d->lvRemoteAR->selectRow(0);
  QTest::mouseClick(d->btnTest, Qt::LeftButton);
  // The click returns while the test is still running, so the state text and the disabled button
  // can be seen before there is a result.
  EXPECT_FALSE(d->lblTestState->text().isEmpty());
  EXPECT_FALSE(d->btnTest->isEnabled());
  // Waits up to 3000 times 20 ms, about a minute. qWait keeps the event loop running, which a
  // plain sleep would not, so the dialog can receive the result.
  for (int i = 0; i < 3000 && d->LinkTestRunning(); ++i) QTest::qWait(20);
  EXPECT_FALSE(d->LinkTestRunning());
  ASSERT_FALSE(boxes.texts.empty());
  // rfind from position 0 tests for a prefix. The rest of the message is left open, as it carries
  // the cause of the failure.
  EXPECT_EQ(boxes.texts.back().rfind(Gbk("连接出错："), 0), 0u);
  EXPECT_EQ(boxes.kinds.back(), TBoxKind::Error);
  EXPECT_TRUE(d->lblTestState->text().isEmpty());
  EXPECT_TRUE(d->btnTest->isEnabled());
  // The runner must be idle before the lists are freed, as a test still running could be using
  // them.
  EXPECT_TRUE(TLinkTestRunner::WaitForIdle(60000));
  FreeAlgorismLists();
}

// The fields are exchange, code, name, months, count, year mode and length, in the order of the
// table's columns. Row numbers start at 0 and keys at 1, so row 1 is Config2.
const std::string kTemplates = Gbk("[代码配置]\r\n个数=2\r\n[模板配置]\r\nConfig1=上海|cu|沪铜|1,2,3|12|不区分|4|\r\n"
                                   "Config2=大连|m|豆粕|1,5,9|3|区分|4|\r\n");

TEST_F(ConfigPagesTest, TemplatesAddChangeAndCancel) {
  auto d = Dialog(kTemplates);
  ASSERT_EQ(d->lvPriceCode->rowCount(), 2);
  EXPECT_FALSE(d->EdtCodeModel->isEnabled());
  EXPECT_TRUE(d->btnCodeModelModi->isEnabled());

  QTest::mouseClick(d->btnCodeModelModi, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("没有选择品种模板！"));

  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  // The two buttons change roles while the editor is open: the add button confirms and the change
  // button cancels. Later clicks on them depend on that state.
  EXPECT_EQ(d->btnCodeModelAdd->text(), Q("确认"));
  EXPECT_EQ(d->btnCodeModelModi->text(), Q("取消"));
  EXPECT_TRUE(d->EdtCodeModel->isEnabled());
  EXPECT_EQ(d->ComboBoxCodeModeYear->currentIndex(), 0);
  d->ComboBoxExchType->setCurrentIndex(0);
  // The code cu is already there under another exchange than the one chosen here, and it is still
  // refused, so a code must be unique across exchanges.
  d->EdtCodeModel->setText("cu");
  d->EdtModelName->setText(Q("白糖"));
  d->EdtMonths->setText("1,3,5");
  d->EdtCodeCount->setText("6");
  d->EdtCodeModelLength->setText("3");
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("该品种模板已经存在！"));
  // A widget has focus only inside an active window, which an offscreen display may not provide,
  // so focus is checked just when the window is active.
  EXPECT_TRUE(d->EdtCodeModel->hasFocus() || !d->isActiveWindow());
  d->EdtCodeModel->setText("SR");
  d->EdtMonths->setText(Q("1，3"));
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  EXPECT_EQ(boxes.texts.back(), Gbk("合约月份中不允许出现中文逗号\"，\"！"));
  d->EdtMonths->setText("1,3,5");
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  ASSERT_EQ(d->lvPriceCode->rowCount(), 3);
  EXPECT_EQ(d->lvPriceCode->item(2, 0)->text(), Q("郑州"));
  EXPECT_EQ(d->btnCodeModelAdd->text(), Q("增加"));
  EXPECT_FALSE(d->EdtMonths->isEnabled());
  // Unlike links, templates wait in the table, so the dialog must be marked as modified and the
  // apply button enabled.
  EXPECT_TRUE(d->Modified);
  EXPECT_TRUE(d->btnApply->isEnabled());

  // Changing a row touches only its months, count, year mode and length.
  d->lvPriceCode->selectRow(1);
  QTest::mouseClick(d->btnCodeModelModi, Qt::LeftButton);
  EXPECT_FALSE(d->EdtCodeModel->isEnabled());
  EXPECT_TRUE(d->EdtMonths->isEnabled());
  EXPECT_EQ(d->EdtCodeModel->text(), "m");
  EXPECT_EQ(d->ComboBoxCodeModeYear->currentIndex(), 1);
  d->EdtMonths->setText("1,5,9,11");
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  EXPECT_EQ(d->lvPriceCode->item(1, 3)->text(), "1,5,9,11");
  EXPECT_EQ(d->lvPriceCode->item(1, 1)->text(), "m");

  // "取消" leaves the list as it was.
  d->lvPriceCode->selectRow(0);
  QTest::mouseClick(d->btnCodeModelModi, Qt::LeftButton);
  d->EdtMonths->setText("9");
  // A second click on the same button cancels, so the 9 typed above is dropped and the months stay
  // 1,2,3.
  QTest::mouseClick(d->btnCodeModelModi, Qt::LeftButton);
  EXPECT_EQ(d->lvPriceCode->item(0, 3)->text(), "1,2,3");
  EXPECT_EQ(d->btnCodeModelModi->text(), Q("修改"));
  EXPECT_FALSE(d->EdtMonths->isEnabled());

  d->EdtRecvBroadcastPort->setText("8000");
  d->btnApplyClick();
  EXPECT_EQ(IniFile(File()).ReadString(Gbk("模板配置"), "Config3", ""), Gbk("郑州|SR|白糖|1,3,5|6|不区分|3|"));
  // Just the months differ from the starting line, which shows that the change of row 1 left its
  // other fields as they were.
  EXPECT_EQ(IniFile(File()).ReadString(Gbk("模板配置"), "Config2", ""), Gbk("大连|m|豆粕|1,5,9,11|3|区分|4|"));
}

TEST_F(ConfigPagesTest, TemplateChangeGoesToTheRowSelectedNow) {
  auto d = Dialog(kTemplates);
  d->lvPriceCode->selectRow(0);
  QTest::mouseClick(d->btnCodeModelModi, Qt::LeftButton);
  EXPECT_EQ(d->EdtCodeModel->text(), "cu");
  // Another row is chosen (here without a click) while the editor is open:
  // the controls follow it, and "确认" changes that row only.
  d->lvPriceCode->selectRow(1);
  EXPECT_EQ(d->EdtCodeModel->text(), "m");
  EXPECT_EQ(d->EdtMonths->text(), "1,5,9");
  d->EdtCodeCount->setText("5");
  // Only the count was typed. If the controls had kept the values of row 0, the months 1,2,3 would
  // now be written into row 1 in place of 1,5,9.
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  EXPECT_EQ(d->lvPriceCode->item(1, 4)->text(), "5");
  EXPECT_EQ(d->lvPriceCode->item(1, 3)->text(), "1,5,9");
  EXPECT_EQ(d->lvPriceCode->item(0, 4)->text(), "12");
  EXPECT_EQ(d->lvPriceCode->item(0, 3)->text(), "1,2,3");
}

TEST_F(ConfigPagesTest, ClickWhileAddingChangesThatRowAndDeleteKeepsAdding) {
  auto d = Dialog(kTemplates);
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  // Selecting a row while adding turns the addition into a change of that row, so confirming keeps
  // two rows and gives row 0 the months 4,8.
  d->lvPriceCode->selectRow(0);
  d->EdtMonths->setText("4,8");
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  EXPECT_EQ(d->lvPriceCode->rowCount(), 2);
  EXPECT_EQ(d->lvPriceCode->item(0, 3)->text(), "4,8");

  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  d->lvPriceCode->selectRow(1);
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);  // confirms the change of row 1
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);  // adding again
  d->lvPriceCode->selectRow(0);
  // Deleting a row must not close the editor: one row is left and the add button still reads as
  // confirm.
  d->btnCodeModelDeleClick();
  EXPECT_EQ(d->lvPriceCode->rowCount(), 1);
  EXPECT_EQ(d->btnCodeModelAdd->text(), Q("确认"));
}

TEST_F(ConfigPagesTest, TemplateKeysNavigate) {
  auto d = Dialog(kTemplates);
  d->activateWindow();
  // The focus checks below mean nothing in an inactive window, so the test stops here if
  // activation fails. The page is then brought to the front, because hidden controls cannot take
  // focus.
  ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
  d->PageControl1->setCurrentIndex(kPagePriceCode);
  QTest::mouseClick(d->btnCodeModelAdd, Qt::LeftButton);
  EXPECT_TRUE(d->ComboBoxExchType->hasFocus());
  d->ComboBoxExchType->setCurrentIndex(2);
  d->ComboBoxExchType->setFocus();
  // A combo box would normally move to its next entry on this key. Here the index must stay at 2
  // and the focus move on, so navigating cannot change the exchange by accident.
  QTest::keyClick(d->ComboBoxExchType, Qt::Key_Down);
  EXPECT_EQ(d->ComboBoxExchType->currentIndex(), 2);
  EXPECT_FALSE(d->ComboBoxExchType->hasFocus());
  EXPECT_TRUE(d->EdtCodeModel->hasFocus());
  QTest::keyClick(d->EdtCodeModel, Qt::Key_Return);
  EXPECT_TRUE(d->EdtModelName->hasFocus());
  QTest::keyClick(d->EdtModelName, Qt::Key_Up);
  EXPECT_TRUE(d->EdtCodeModel->hasFocus());
}

}  // namespace
}  // namespace kelv
