/*
 * Shows today's log file in a dialog, reading it away from the window thread. The constructor
 * builds the widgets and ends with FormCreate, which starts a job that runs the reader, ReadDayLog
 * by default, on copies of the reader and the file name. The reader puts its lines, the stop
 * reason and the stop line into one shared result. The job's second callback hands the lines to
 * the list model, turns the reason into the state text and then emits loaded. The destructor stops
 * the job first.
 */
#include "console/QueryLogs.h"

#include "console/LogLines.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <string_view>

#include "console/LogFile.h"
#include "console/ViewerFrame.h"
#include "platform/Clock.h"
#include "service/State/AppException.h"
#include "service/State/LogWriters.h"
#include "console/QtText.h"

namespace kelv {
namespace {

// A line and its CR LF must fit in this many bytes.
constexpr size_t kWindow = 1024;
// Read size per call, far larger than a line's window, so one read usually serves many lines.
constexpr size_t kBlock = 64 * 1024;

}  // namespace

TDayLogRead ReadDayLog(const std::string& path, const std::atomic<bool>& cancel) {
  TDayLogRead r;
  TLogFile file;
  switch (file.Open(path, &r.Error)) {
    case TLogFile::TOpen::Missing:
      return r;
    case TLogFile::TOpen::Failed:
      r.Exists = true;
      r.Stop = TDayLogStop::ReadError;
      r.StopLine = 1;
      return r;
    case TLogFile::TOpen::Opened:
      break;
  }
  r.Exists = true;

  std::string buf;
  size_t pos = 0;  // start of the current line in buf
  bool atEnd = false, failed = false;
  std::string readError;
  // The line number rises only after a complete line was stored, so StopLine names the line that
  // could not be taken. With two good lines and an empty third, Lines holds 2 entries and StopLine
  // is 3.
  for (int64_t line = 1;; ++line) {
    if (cancel.load(std::memory_order_relaxed)) {
      r.Stop = TDayLogStop::Cancelled;
      r.StopLine = line;
      return r;
    }
    // Each pass looks at the window again after more bytes came in. The views must be made anew
    // each time, because erasing from buf or adding to it can move its bytes.
    for (;;) {
      // Only the bytes of the line's window count; what lies behind it is
      // never looked at, as a reader of one window at a time would not.
      const std::string_view window = std::string_view(buf).substr(pos, kWindow);
      const size_t zero = window.find('\0');
      const std::string_view text = window.substr(0, zero);
      // The line end must lie wholly inside the window: 1022 bytes of text put CR LF at 1022 and
      // 1023 and pass, while with 1023 bytes the LF falls outside and the line is too long.
      const size_t crlf = text.find("\r\n");
      if (crlf != std::string_view::npos) {
        if (crlf == 0) {
          r.Stop = TDayLogStop::EmptyLine;
          r.StopLine = line;
          return r;
        }
        r.Lines.emplace_back(text.substr(0, crlf));
        pos += crlf + 2;
        break;
      }
      // No CR LF before the window's first zero byte, or in a full window:
      // more bytes cannot change that.
      if (zero != std::string_view::npos || window.size() == kWindow) {
        r.Stop = zero != std::string_view::npos ? TDayLogStop::ZeroByte : TDayLogStop::LongLine;
        r.StopLine = line;
        return r;
      }
      // Reached only when the buffered bytes hold no further complete line, so every line read
      // before the failure is kept and only the unfinished one is dropped.
      if (failed) {
        r.Stop = TDayLogStop::ReadError;
        r.StopLine = line;
        r.Error = readError;
        return r;
      }
      // An empty window at the end means that the file was empty or its last line was closed by CR
      // LF; Stop then stays None.
      if (atEnd) {
        if (!window.empty()) {
          r.Stop = TDayLogStop::NoLineEnd;
          r.StopLine = line;
        }
        return r;
      }
      // Consumed bytes are dropped only once a whole block of them has gathered. Less than one
      // window is left unread at this point, so the erase moves few bytes and the buffer does not
      // grow with the file.
      if (pos >= kBlock) {
        buf.erase(0, pos);
        pos = 0;
      }
      const ssize_t n = file.ReadSome(buf, kBlock, &readError);
      if (n < 0) failed = true;
      if (n == 0) atEnd = true;
      // A read can take long, so the flag is checked again before its bytes are used.
      if (cancel.load(std::memory_order_relaxed)) {
        r.Stop = TDayLogStop::Cancelled;
        r.StopLine = line;
        return r;
      }
    }
  }
}

QString DayLogStopText(const TDayLogRead& read) {
  const QString line = QString::number(read.StopLine);
  switch (read.Stop) {
    case TDayLogStop::None:
    case TDayLogStop::Cancelled:
      return {};
    case TDayLogStop::EmptyLine:
      return UiText("第%1行是空行，显示到此为止。").arg(line);
    case TDayLogStop::LongLine:
      return UiText("第%1行超过1022字节，显示到此为止。").arg(line);
    case TDayLogStop::NoLineEnd:
      return UiText("第%1行是最后一行，没有以回车换行结束，未显示。").arg(line);
    case TDayLogStop::ZeroByte:
      return UiText("第%1行含有零字节，显示到此为止。").arg(line);
    case TDayLogStop::ReadError:
      return UiText("读取日志文件出错，只显示了已读出的内容。");
  }
  return {};
}

// The constructor calls this once, so a dialog left open past midnight stays with the file of the
// day it was opened.
std::string TodaysDayLogFile(const std::string& appDir) { return appDir + "/Log/" + DateText(Now()) + ".log"; }

TfrmQueryLogs::TfrmQueryLogs(const std::string& appDir, QWidget* parent, TReader reader)
    : QDialog(parent), fileName_(TodaysDayLogFile(appDir)), reader_(std::move(reader)) {
  if (!reader_) reader_ = ReadDayLog;
  const TViewerHeader header = SetUpViewer(this, "frmQueryLogs", UiText("日志查询"),
                                          UiText("日常一些重要操作的记录，包括错误信息等"), 593, 386, 68);
  pnlHeader = header.Panel;
  Image1 = header.Image1;
  Label6 = header.Title;
  Label6->setObjectName(QStringLiteral("Label6"));
  Label7 = header.Line;
  Label7->setObjectName(QStringLiteral("Label7"));

  const TViewerPanel panel = MakeViewerPanel(this, [this](QFrame* frame, QVBoxLayout* layout) {
    pnl2 = MakePlainLabel(UiText("日志内容"), frame);
    pnl2->setObjectName(QStringLiteral("pnl2"));
    pnl2->setFrameShape(QFrame::Panel);
    pnl2->setFrameShadow(QFrame::Raised);
    layout->addWidget(pnl2);
  });
  pnl1 = panel.Panel;
  mmolog = panel.Memo;
  Lines = panel.Lines;

  const TViewerFooter footer = LayOutViewer(this, pnlHeader, pnl1);
  lblReadState = footer.ReadState;
  btnCancel = footer.Cancel;

  FormCreate();
}

// The job's callbacks use this dialog's widgets, so it is stopped while they and the members still
// exist.
TfrmQueryLogs::~TfrmQueryLogs() { job_.Stop(); }

void TfrmQueryLogs::FormCreate() {
  mmolog->setEnabled(false);
  lblReadState->setText(UiText("正在读取日志……"));
  // Shared by both callbacks: the worker fills it, and the completion reads it only after the
  // worker is done.
  auto result = std::make_shared<TDayLogRead>();
  job_.Start(
      this,
      [result, reader = reader_, file = fileName_](const std::atomic<bool>& cancel) {
        *result = reader(file, cancel);
      },
      [this, result](const std::string* error) {
        if (error) AppException(*error);
        if (result->Stop == TDayLogStop::ReadError) AppException(result->Error);
        const QString state = error ? UiText("读取日志文件出错，只显示了已读出的内容。") : DayLogStopText(*result);
        Lines->SetLines(result->Lines);
        // The strings are destroyed before GiveBackFreedMemory runs; otherwise the callback's
        // shared pointer would still hold them.
        result->Lines = {};
        GiveBackFreedMemory();
        mmolog->setEnabled(true);
        lblReadState->setText(state);
        emit loaded();
      });
}

}  // namespace kelv
