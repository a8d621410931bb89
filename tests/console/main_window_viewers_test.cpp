// The main window's View and Help commands open the viewers and the About
// box modally and free them afterwards; the window log shows plain text.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTimer>
#include <functional>

#include "console/About.h"
#include "console/LogLines.h"
#include "console/QueryLogs.h"
#include "console/QueryProcessLogs.h"
#include "platform/Gbk.h"
#include "service/Main/MainWindow.h"
#include "console/QtText.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

QString Q(std::string_view utf8) { return ToQString(Gbk(utf8)); }

class MainWindowViewersTest : public ::testing::Test {
 protected:
  MainWindowViewersTest() { clock.Set(2024, 3, 5, 9, 8, 7); }

  // Triggers the action and, once its modal dialog is up, runs check on it
  // and closes it. Returns the dialog's class name ("" when none came up).
  std::string OpenModal(QAction* action, const std::function<void(QWidget*)>& check) {
    std::string seen;
    int polls = 0;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) {
        // Bounded: a dialog that never comes up ends the wait.
        if (++polls > 2000) poll.stop();
        return;
      }
      poll.stop();
      seen = modal->metaObject()->className();
      check(modal);
      modal->close();
    });
    poll.start();
    action->trigger();
    return seen;
  }

  test::InTempFolder folder;
  test::ScopedClock clock;
};

TEST_F(MainWindowViewersTest, ViewMenuOpensBothLogViewers) {
  TfrmMain w;
  w.FormCreate();
  test::WriteFile("Log/ReqError[20240305].log", "09:00:00->&5202&e\r\n");

  EXPECT_EQ(OpenModal(w.mnuQueryLogs,
                      [&](QWidget* modal) {
                        auto* dlg = qobject_cast<TfrmQueryLogs*>(modal);
                        ASSERT_NE(dlg, nullptr);
                        EXPECT_EQ(dlg->parentWidget(), &w);
                        EXPECT_EQ(dlg->FileName(), w.State.AppDir + "/Log/20240305.log");
                        QSignalSpy loaded(dlg, &TfrmQueryLogs::loaded);
                        ASSERT_TRUE(!dlg->Loading() || loaded.wait(20000));
                        // The window's creation wrote its first line there.
                        EXPECT_EQ(LogLinesOf(dlg->mmolog)->PlainText().split('\n').first(), Q("09:08:07->程序启动"));
                      }),
            "kelv::TfrmQueryLogs");
  EXPECT_TRUE(w.findChildren<TfrmQueryLogs*>().isEmpty());

  EXPECT_EQ(OpenModal(w.mnuQueryProcessLogs,
                      [&](QWidget* modal) {
                        auto* dlg = qobject_cast<TfrmQueryProcessLogs*>(modal);
                        ASSERT_NE(dlg, nullptr);
                        QSignalSpy loaded(dlg, &TfrmQueryProcessLogs::loaded);
                        ASSERT_TRUE(!dlg->Busy() || loaded.wait(20000));
                        EXPECT_EQ(LogLinesOf(dlg->mmolog)->PlainText(), "09:00:00->&5202&e");
                      }),
            "kelv::TfrmQueryProcessLogs");
  EXPECT_TRUE(w.findChildren<TfrmQueryProcessLogs*>().isEmpty());
}

TEST_F(MainWindowViewersTest, HelpMenuOpensTheAboutBox) {
  TfrmMain w;
  w.FormCreate();
  EXPECT_EQ(OpenModal(w.mnuAbout,
                      [&](QWidget* modal) {
                        auto* dlg = qobject_cast<TfrmAbout*>(modal);
                        ASSERT_NE(dlg, nullptr);
                        EXPECT_TRUE(dlg->LogoShown());
                      }),
            "kelv::TfrmAbout");
  EXPECT_TRUE(w.findChildren<TfrmAbout*>().isEmpty());
}

// Log lines carry clients' and the upper system's bytes: they show as they
// are, never as markup, and invalid bytes do not stop them.
TEST_F(MainWindowViewersTest, WindowLogIsPlainText) {
  TfrmMain w;
  w.FormCreate();
  w.WriteLog(1, "<b>bold</b> &amp; <a href=x>link</a>");
  w.WriteLog(0, std::string("\xFF\xFE") + Gbk("后面"));
  QCoreApplication::processEvents();
  QStringList lines;
  for (QTextBlock b = w.redtLog->document()->begin(); b.isValid(); b = b.next()) lines << b.text();
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[1], Q("20240305 09:08:07  错误  ") + "<b>bold</b> &amp; <a href=x>link</a>");
  EXPECT_EQ(lines[2], Q("20240305 09:08:07  提示  ") + QStringLiteral("\uFFFD\uFFFD") + Q("后面"));
  EXPECT_NE(qobject_cast<QPlainTextEdit*>(w.redtLog), nullptr);
}

}  // namespace
}  // namespace kelv
