// The two log viewers offscreen: what the memo, the state line and the
// buttons show while the file is read, after it, and around the conversion.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "console/LogLines.h"
#include "console/QueryLogs.h"
#include "console/QueryProcessLogs.h"
#include "console/ViewerFrame.h"
#include "messaging/FuncTables.h"
#include "platform/Gbk.h"
#include "service/State/AppException.h"
#include "service/State/LogWriters.h"
#include "console/QtText.h"
#include "tests/common/TestSupport.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::WriteFile;

// Drives the log viewers from a file on disk, or from a reader passed in by the test, to the lines
// in their view. The fixture pins the clock and works in a temporary directory, so the dated file
// names and the time stamps in the expected texts are fixed. Reading begins with construction and
// ends through the event loop, so a test waits for the loaded signal before it checks the lines,
// and for converted after a conversion. The line store and the memo filler are tested on their
// own, without a viewer.
QString Q(std::string_view utf8) { return ToQString(Gbk(utf8)); }

// The memo's lines as the operator sees them (an empty memo has none).
QStringList MemoLines(const QPlainTextEdit* memo) {
  // A Qt document always has at least one block, so without this an empty memo would come back as
  // one empty line instead of none.
  if (memo->document()->isEmpty()) return {};
  QStringList lines;
  // One block is one line, without its line end. Text that ends in a newline has a last, empty
  // block, so "a\n" gives "a" and "".
  for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next()) lines << b.text();
  return lines;
}
// A viewer's lines as its view shows them.
QStringList MemoLines(const QListView* view) {
  QStringList lines;
  const QAbstractItemModel* m = view->model();
  for (int r = 0; r < m->rowCount(); ++r) lines << m->index(r, 0).data().toString();
  return lines;
}

// A viewer's lines are held once, as the bytes they were read as, and only
// the lines asked for become text.
TEST(LogLines, HoldsTheBytesOnceAndGivesThemBack) {
  TLogLines lines;
  EXPECT_EQ(lines.Count(), 0);
  EXPECT_EQ(lines.PlainText(), QString());
  // One line each of plain ASCII, two-byte characters, nothing at all, and one long enough to
  // dominate both the size and the width. The sizes are 11, 14, 0 and 3000, so bytes becomes 3025.
  std::vector<std::string> read = {"09:00:00->a", Gbk("09:00:01->交易"), "", std::string(3000, 'x')};
  size_t bytes = 0;
  for (const auto& l : read) bytes += l.size();
  lines.SetLines(read);
  ASSERT_EQ(lines.Count(), 4);
  EXPECT_EQ(lines.rowCount(), 4);
  EXPECT_EQ(lines.LineBytes(1), Gbk("09:00:01->交易"));
  EXPECT_EQ(lines.Line(1), Q("09:00:01->交易"));
  EXPECT_EQ(lines.LineBytes(2), "");
  EXPECT_EQ(lines.LineBytes(4), "");
  EXPECT_EQ(lines.LineBytes(-1), "");
  // Newlines stand between lines and not after the last: four lines have three, two of them in a
  // row around the empty line.
  EXPECT_EQ(lines.PlainText(), Q("09:00:00->a\n09:00:01->交易\n\n") + QString(3000, 'x'));
  EXPECT_GE(lines.HeldBytes(), bytes);
  // The allowance is five 4-byte offsets, one more than there are lines, and 64 bytes of slack:
  // 3025 + 84 = 3109. A second copy of the text would exceed it.
  EXPECT_LE(lines.HeldBytes(), bytes + 5 * sizeof(uint32_t) + 64);
  // Every row is as wide as the widest line, so the view scrolls to its end.
  const QSize first = lines.index(0).data(Qt::SizeHintRole).toSize();
  // Row 0 itself has only 11 characters, so a hint this wide can only come from the 3000 in the
  // last row. The bound of 2000 leaves the exact width open.
  EXPECT_GT(first.width(), QFontMetrics(QFont()).horizontalAdvance(QString(2000, 'x')));
  lines.Clear();
  EXPECT_EQ(lines.Count(), 0);
  // Clearing has to give the memory back, too. A buffer kept for reuse would still hold about 3000
  // bytes.
  EXPECT_LT(lines.HeldBytes(), 64u);
}

// Waits (bounded) for a signal that may already have been queued.
bool WaitFor(QSignalSpy& spy) { return spy.count() > 0 || spy.wait(20000); }

// Gives each test its own Log directory, a fixed time and an installed day log, so that errors
// reported by a viewer end up in a file the test can read.
class ViewersTest : public ::testing::Test {
 protected:
  ViewersTest() {
    // The file names with 20240305 and the stamp "10:11:12->" expected further down follow from
    // this moment; change them together.
    clock.Set(2024, 3, 5, 10, 11, 12);
    std::filesystem::create_directory(dir / "Log");
    InstallAppException(&log);
  }
  // The destructor's body runs before the members are destroyed, so the installed pointer is taken
  // back while log still exists.
  ~ViewersTest() override { InstallAppException(nullptr); }

  std::filesystem::path DayLog() const { return dir / "Log" / "20240305.log"; }
  std::filesystem::path ErrorLog() const { return dir / "Log" / "ReqError[20240305].log"; }

  test::TempDir dir;
  test::ScopedClock clock;
  test::RecordingView view;
  std::string appDir = dir.str();
  // Built from appDir and view, so it must stay declared after them: members are constructed in
  // the order of declaration.
  TLogWriters log{appDir, view};
};

// A large text goes into the memo over many turns of the event loop; the
// lines come out whole wherever the slices meet.
TEST(MemoFiller, LinesSurviveTheSlices) {
  std::unique_ptr<QPlainTextEdit> memo(MakeLogMemo(nullptr));
  QStringList lines;
  for (int i = 0; i < 4500; ++i) lines << QStringLiteral("line %1").arg(i);
  // Empty lines where slices end and begin, and at the very end.
  for (int i : {0, 1999, 2000, 3999, 4001}) lines[i].clear();
  // join() puts newlines only between entries, so this empty entry makes the text end in a newline
  // and the memo must show 4501 lines.
  lines << QString();
  TMemoFiller filler(memo.get());
  int done = 0, replacedDone = 0;
  // This fill is overtaken by the next one before the event loop has turned. Its callback must not
  // run, and none of its text may remain.
  filler.Fill(QStringLiteral("old\ntext"), [&] { ++replacedDone; });
  filler.Fill(lines.join(QLatin1Char('\n')), [&] { ++done; });
  EXPECT_TRUE(filler.Filling());
  // The number of turns is bounded, so a filler that never finishes fails the check below instead
  // of hanging the test.
  for (int i = 0; i < 10000 && filler.Filling(); ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(filler.Filling());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(replacedDone, 0);
  EXPECT_EQ(MemoLines(memo.get()), lines);

  // The last, empty line alone in a slice of its own.
  const QString fullSliceThenEmptyLine = QStringLiteral("x\n").repeated(2000);
  for (const QString& text : {QString(), QStringLiteral("one"), QStringLiteral("a\n"), fullSliceThenEmptyLine}) {
    filler.Fill(text, [&] { ++done; });
    for (int i = 0; i < 100 && filler.Filling(); ++i) QCoreApplication::processEvents();
    EXPECT_EQ(memo->toPlainText(), text);
  }
  // One call from the large text and one from each of the four short ones. The empty text has to
  // report its end as well.
  EXPECT_EQ(done, 5);
}

TEST_F(ViewersTest, DayLogViewerLayout) {
  TfrmQueryLogs dlg(dir.str());
  EXPECT_EQ(dlg.windowTitle(), Q("日志查询"));
  EXPECT_EQ(dlg.size(), QSize(593, 386));
  EXPECT_EQ(dlg.Label6->text(), Q("日志查询"));
  EXPECT_TRUE(dlg.Label6->font().bold());
  EXPECT_EQ(dlg.Label7->text(), Q("日常一些重要操作的记录，包括错误信息等"));
  EXPECT_EQ(dlg.pnlHeader->height(), 68);
  EXPECT_EQ(dlg.pnlHeader->palette().color(QPalette::Window), QColor(255, 255, 202));
  EXPECT_EQ(dlg.pnl2->text(), Q("日志内容"));
  EXPECT_EQ(dlg.btnCancel->text(), Q("退出"));
  EXPECT_EQ(dlg.mmolog->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(dlg.FileName(), dir.str() + "/Log/20240305.log");
}

TEST_F(ViewersTest, DayLogViewerWithoutTodaysFileOpensEmpty) {
  TfrmQueryLogs dlg(dir.str());
  QSignalSpy loaded(&dlg, &TfrmQueryLogs::loaded);
  // The spy was attached before the event loop turned. WaitFor looks at its count first, because
  // wait() notices only signals emitted during its own call.
  ASSERT_TRUE(WaitFor(loaded));
  EXPECT_FALSE(dlg.Loading());
  EXPECT_TRUE(MemoLines(dlg.mmolog).isEmpty());
  EXPECT_TRUE(dlg.mmolog->isEnabled());
  EXPECT_TRUE(dlg.lblReadState->text().isEmpty());
  // Nothing to report: no line in today's log either.
  EXPECT_FALSE(std::filesystem::exists(DayLog()));
}

// The display ends at the first line that cannot be shown, and sound lines behind it stay hidden:
// with an empty third line, "09:00:02->c" does not appear although it is complete. The state line
// names the line and the reason, and stays empty when the whole file was shown.
TEST_F(ViewersTest, DayLogViewerShowsLinesAsWrittenAndSaysWhyItStopped) {
  struct Case {
    const char* name;
    std::string file;
    QStringList lines;
    QString state;
  };
  const std::string first = "09:00:00->" + Gbk("程序启动") + "\r\n";
  const std::vector<Case> cases = {
      {"whole file", first + "09:00:01->b\r\n", {Q("09:00:00->程序启动"), "09:00:01->b"}, QString()},
      {"third line empty", first + "09:00:01->b\r\n\r\n09:00:02->c\r\n",
       {Q("09:00:00->程序启动"), "09:00:01->b"}, Q("第3行是空行，显示到此为止。")},
      {"line of 1100 bytes", first + std::string(1100, 'x') + "\r\n09:00:02->c\r\n",
       {Q("09:00:00->程序启动")}, Q("第2行超过1022字节，显示到此为止。")},
      {"last line without CR LF", first + "09:00:01->b", {Q("09:00:00->程序启动")},
       Q("第2行是最后一行，没有以回车换行结束，未显示。")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file has to be in place before the viewer is constructed, since construction starts the
    // reading.
    WriteFile(DayLog(), c.file);
    TfrmQueryLogs dlg(dir.str());
    QSignalSpy loaded(&dlg, &TfrmQueryLogs::loaded);
    ASSERT_TRUE(WaitFor(loaded));
    EXPECT_EQ(MemoLines(dlg.mmolog), c.lines);
    EXPECT_EQ(dlg.lblReadState->text(), c.state);
    EXPECT_TRUE(dlg.mmolog->isEnabled());
  }
}

// What a client or the upper system wrote is text, never markup, and bytes
// that are no GBK do not stop the display.
TEST_F(ViewersTest, ViewersShowPlainTextAndReplaceInvalidBytes) {
  // Rich text would swallow the tags and turn &amp; into a bare &, so an unchanged line proves
  // that nothing was interpreted.
  const std::string markup = "09:00:00->&5202&<b>bold</b> &amp; <img src=x>";
  // 0xFF cannot begin a GBK character. Each of the two bytes becomes one U+FFFD, and decoding
  // picks up again at the valid characters behind them.
  const std::string invalid = std::string("09:00:01->\xFF\xFF") + Gbk("后面");
  WriteFile(DayLog(), markup + "\r\n" + invalid + "\r\n09:00:02->end\r\n");
  WriteFile(ErrorLog(), markup + "\r\n" + invalid + "\r\n");
  const QStringList expected = {QString::fromStdString(markup),
                                QStringLiteral("09:00:01->\uFFFD\uFFFD") + Q("后面")};

  TfrmQueryLogs day(dir.str());
  QSignalSpy dayLoaded(&day, &TfrmQueryLogs::loaded);
  ASSERT_TRUE(WaitFor(dayLoaded));
  EXPECT_EQ(MemoLines(day.mmolog), expected + QStringList{"09:00:02->end"});

  TfrmQueryProcessLogs errors(dir.str());
  QSignalSpy errorsLoaded(&errors, &TfrmQueryProcessLogs::loaded);
  ASSERT_TRUE(WaitFor(errorsLoaded));
  EXPECT_EQ(MemoLines(errors.mmolog), expected);
  // The bytes stay as read for the conversion.
  EXPECT_EQ(errors.Lines()[1], invalid);
}

TEST_F(ViewersTest, DayLogViewerSaysItIsLoadingUntilTheReaderIsDone) {
  std::promise<void> release;
  // A shared_future can be copied, and so can the lambda that captures it; a plain future would
  // make the lambda move-only.
  std::shared_future<void> released = release.get_future().share();
  auto reader = [released](const std::string&, const std::atomic<bool>&) {
    released.wait();
    TDayLogRead r;
    r.Exists = true;
    r.Lines = {"a", "b"};
    return r;
  };
  TfrmQueryLogs dlg(dir.str(), nullptr, reader);
  QSignalSpy loaded(&dlg, &TfrmQueryLogs::loaded);
  // The loop turns while the reader is still blocked, so the state checked next is one that lasts
  // and not just the moment after construction.
  QCoreApplication::processEvents();
  EXPECT_TRUE(dlg.Loading());
  EXPECT_FALSE(dlg.mmolog->isEnabled());
  EXPECT_EQ(dlg.lblReadState->text(), Q("正在读取日志……"));
  EXPECT_TRUE(MemoLines(dlg.mmolog).isEmpty());
  // The checks above are EXPECTs, which carry on after a failure, so the reader is released in any
  // case. It ignores the cancel flag and would otherwise wait forever.
  release.set_value();
  ASSERT_TRUE(WaitFor(loaded));
  EXPECT_FALSE(dlg.Loading());
  EXPECT_TRUE(dlg.mmolog->isEnabled());
  EXPECT_EQ(MemoLines(dlg.mmolog), (QStringList{"a", "b"}));
  EXPECT_TRUE(dlg.lblReadState->text().isEmpty());
}

// Closing the viewer stops its reader; nothing is delivered afterwards.
TEST_F(ViewersTest, ClosingWhileLoadingStopsTheReader) {
  auto sawStop = std::make_shared<std::atomic<bool>>(false);
  auto reader = [sawStop](const std::string&, const std::atomic<bool>& cancel) {
    // If the flag never comes, the reader gives up after 30 seconds and stores false, so the test
    // fails rather than hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cancel.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawStop->store(cancel.load());
    return TDayLogRead{};
  };
  {
    TfrmQueryLogs dlg(dir.str(), nullptr, reader);
    EXPECT_TRUE(dlg.Loading());
  }
  // Read directly after the viewer's destruction, so the destructor must have waited until the
  // reader had returned.
  EXPECT_TRUE(sawStop->load());
  // Lets anything still queued run now, so that a late delivery to the destroyed viewer would show
  // up in this test.
  QCoreApplication::processEvents();
}

TEST_F(ViewersTest, ReadErrorGoesToTheDayLogAndTheViewerShowsWhatCameBefore) {
  auto reader = [](const std::string&, const std::atomic<bool>&) {
    TDayLogRead r;
    r.Exists = true;
    r.Lines = {"a"};
    r.Stop = TDayLogStop::ReadError;
    r.StopLine = 2;
    r.Error = "disk says no";
    return r;
  };
  TfrmQueryLogs dlg(dir.str(), nullptr, reader);
  QSignalSpy loaded(&dlg, &TfrmQueryLogs::loaded);
  ASSERT_TRUE(WaitFor(loaded));
  EXPECT_EQ(MemoLines(dlg.mmolog), QStringList{"a"});
  // The operator sees a general sentence; the reader's own message, "disk says no", goes to the
  // day log only.
  EXPECT_EQ(dlg.lblReadState->text(), Q("读取日志文件出错，只显示了已读出的内容。"));
  EXPECT_EQ(ReadFile(DayLog()), "10:11:12->" + Gbk("未知系统错误:") + "disk says no\r\n");
}

TEST_F(ViewersTest, ReaderThatRaisesLeavesAnEmptyUsableViewer) {
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto reader = [](const std::string&, const std::atomic<bool>&) -> TReqErrorLogRead {
    throw std::runtime_error("broken reader");
  };
  TfrmQueryProcessLogs dlg(dir.str(), nullptr, reader);
  QSignalSpy loaded(&dlg, &TfrmQueryProcessLogs::loaded);
  // An exception in the reader still has to end in loaded, or the viewer would stay in its loading
  // state.
  ASSERT_TRUE(WaitFor(loaded));
  EXPECT_TRUE(MemoLines(dlg.mmolog).isEmpty());
  EXPECT_TRUE(dlg.mmolog->isEnabled());
  EXPECT_TRUE(dlg.btnConvertFlag->isEnabled());
  EXPECT_EQ(ReadFile(DayLog()), "10:11:12->" + Gbk("未知系统错误:") + "broken reader\r\n");
}

TEST_F(ViewersTest, RequestErrorViewerLayout) {
  TfrmQueryProcessLogs dlg(dir.str());
  EXPECT_EQ(dlg.windowTitle(), Q("业务处理日志查询"));
  EXPECT_EQ(dlg.size(), QSize(594, 386));
  EXPECT_EQ(dlg.pnlHeader->height(), 57);
  EXPECT_EQ(dlg.lblTitle->text(), Q("业务处理日志查询"));
  EXPECT_EQ(dlg.lblLine->text(), Q("日常异常业务操作的记录信息"));
  EXPECT_EQ(dlg.pnl3->text(), Q("操作时间"));
  EXPECT_EQ(dlg.pnl5->text(), Q("业务类型"));
  EXPECT_EQ(dlg.pnl7->text(), Q("日志内容"));
  EXPECT_EQ(dlg.pnl3->width(), 66);
  EXPECT_EQ(dlg.pnl5->width(), 120);
  EXPECT_EQ(dlg.btnConvertFlag->text(), Q("转换业务类型"));
  EXPECT_EQ(dlg.btnCancel->text(), Q("退出"));
  EXPECT_EQ(dlg.FileName(), dir.str() + "/Log/ReqError[20240305].log");
  // The worker's file is not this viewer's.
  WriteFile(dir / "Log" / "ReqError2[20240305].log", "10:00:00->&5100&x\r\n");
  QSignalSpy loaded(&dlg, &TfrmQueryProcessLogs::loaded);
  ASSERT_TRUE(WaitFor(loaded));
  EXPECT_TRUE(MemoLines(dlg.mmolog).isEmpty());
}

TEST_F(ViewersTest, ConversionWithoutLinesDoesNothing) {
  TfrmQueryProcessLogs dlg(dir.str());
  QSignalSpy loaded(&dlg, &TfrmQueryProcessLogs::loaded);
  QSignalSpy converted(&dlg, &TfrmQueryProcessLogs::converted);
  // Nothing to convert while the file is being read.
  EXPECT_FALSE(dlg.btnConvertFlag->isEnabled());
  ASSERT_TRUE(WaitFor(loaded));
  EXPECT_TRUE(dlg.btnConvertFlag->isEnabled());
  // With no lines the click starts nothing and does not use up the one conversion: the button
  // stays enabled.
  dlg.btnConvertFlag->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(converted.count(), 0);
  EXPECT_FALSE(dlg.Busy());
  EXPECT_TRUE(dlg.btnConvertFlag->isEnabled());
  EXPECT_TRUE(dlg.mmolog->isEnabled());
  EXPECT_TRUE(MemoLines(dlg.mmolog).isEmpty());
}

// Follows three lines through the conversion: an id with a name, a text that is no number, and a
// number without a name. The last two both become 未定义, and each line gains a closing "&", so
// "&abc&e" turns into "&未定义&e&".
TEST_F(ViewersTest, ConversionReplacesIdsByNamesOncePerOpening) {
  const std::string body = Gbk(" 请求内容：") + "0|1|100|*|";
  WriteFile(ErrorLog(), "09:30:01->&5202&" + Gbk("资金不足") + body + "\r\n" +
                            "09:30:02->&abc&e\r\n" + "09:30:03->&1234&e\r\n");
  TfrmQueryProcessLogs dlg(dir.str());
  QSignalSpy loaded(&dlg, &TfrmQueryProcessLogs::loaded);
  QSignalSpy converted(&dlg, &TfrmQueryProcessLogs::converted);
  ASSERT_TRUE(WaitFor(loaded));
  EXPECT_EQ(MemoLines(dlg.mmolog),
            (QStringList{Q("09:30:01->&5202&资金不足 请求内容：0|1|100|*|"), "09:30:02->&abc&e", "09:30:03->&1234&e"}));
  EXPECT_TRUE(dlg.btnConvertFlag->isEnabled());

  dlg.btnConvertFlag->click();
  // Running: the memo and the button wait for the result.
  EXPECT_FALSE(dlg.btnConvertFlag->isEnabled());
  EXPECT_FALSE(dlg.mmolog->isEnabled());
  ASSERT_TRUE(WaitFor(converted));
  // The expected name is taken from GetFuncName, so the test does not depend on its wording.
  EXPECT_EQ(MemoLines(dlg.mmolog),
            (QStringList{ToQString("09:30:01->&" + GetFuncName(5202) + "&" + Gbk("资金不足") + body + "&"),
                         Q("09:30:02->&未定义&e&"), Q("09:30:03->&未定义&e&")}));
  EXPECT_TRUE(dlg.mmolog->isEnabled());
  EXPECT_FALSE(dlg.btnConvertFlag->isEnabled());
  EXPECT_FALSE(dlg.Busy());

  // A second run is not possible: the button is off and a direct call does
  // nothing either.
  dlg.btnConvertFlagClick();
  QCoreApplication::processEvents();
  EXPECT_EQ(converted.count(), 1);
  EXPECT_EQ(MemoLines(dlg.mmolog)[1], Q("09:30:02->&未定义&e&"));

  // A new opening may convert again.
  TfrmQueryProcessLogs again(dir.str());
  QSignalSpy loadedAgain(&again, &TfrmQueryProcessLogs::loaded);
  ASSERT_TRUE(WaitFor(loadedAgain));
  EXPECT_TRUE(again.btnConvertFlag->isEnabled());
  // The original id is back, so the conversion changed only the lines in the first viewer and not
  // the file.
  EXPECT_EQ(MemoLines(again.mmolog)[1], "09:30:02->&abc&e");
}

}  // namespace
}  // namespace kelv
