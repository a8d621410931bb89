/*
 * Shows today's request-error file in a dialog and can replace the function ids in its lines by
 * names. FormCreate, the constructor's last step, starts a job that reads the whole file and
 * splits it into lines; its completion fills the list model and enables the convert button. A
 * click starts a second job on the same job_ member, which builds a converted copy of the model's
 * lines and swaps it in at the end. While either job runs the list and the button are disabled,
 * and Busy() keeps the two from overlapping.
 */
#include "console/QueryProcessLogs.h"

#include "console/LogLines.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "console/LogFile.h"
#include "console/ViewerFrame.h"
#include "messaging/FuncTables.h"
#include "messaging/NewFunction.h"
#include "platform/Clock.h"
#include "service/State/AppException.h"
#include "service/State/LogWriters.h"
#include "console/QtText.h"

namespace kelv {
namespace {

// Bytes asked for per read, and so the distance between two looks at the stop flag while reading.
constexpr size_t kBlock = 64 * 1024;
// Lines converted between two looks at the stop flag.
constexpr size_t kConvertBatch = 4096;

// Splits at CR LF, LF or CR; the text behind the last line end, when there
// is any, is the last line.
void SplitLines(std::string_view text, std::vector<std::string>& lines) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return;
    }
    // Empty lines are kept: "a", CR LF, CR LF, "b" gives "a", "" and "b". Only CR followed by LF
    // counts as one end; LF followed by CR is two and gives an empty line between them.
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
}

}  // namespace

TReqErrorLogRead ReadRequestErrorLog(const std::string& path, const std::atomic<bool>& cancel) {
  TReqErrorLogRead r;
  TLogFile file;
  // Only a file that exists but cannot be opened sets Failed; a missing one returns with both
  // Exists and Failed false, which the dialog shows as an empty list without a message.
  switch (file.Open(path, &r.Error)) {
    case TLogFile::TOpen::Missing:
      return r;
    case TLogFile::TOpen::Failed:
      r.Exists = true;
      r.Failed = true;
      return r;
    case TLogFile::TOpen::Opened:
      break;
  }
  r.Exists = true;
  std::string text;
  for (;;) {
    // A cancelled read returns without splitting, so Lines stays empty.
    if (cancel.load(std::memory_order_relaxed)) {
      r.Cancelled = true;
      return r;
    }
    const ssize_t n = file.ReadSome(text, kBlock, &r.Error);
    // Leaves the loop instead of returning, so that the text read before the failure is still
    // split and shown. Its last line may then be cut short.
    if (n < 0) {
      r.Failed = true;
      break;
    }
    if (n == 0) break;
  }
  // Splitting waits for the whole text, since a CR LF pair or a line may lie across two blocks.
  SplitLines(text, r.Lines);
  return r;
}

std::string ConvertFuncIdLine(std::string_view line) {
  int32_t id = 0;
  // Fields count from 0, so field 1 is the second: "t&12&x" becomes "t&", the name of function 12,
  // "&x&". An unreadable id is set to 0 whatever the parser left in it. Converting a line twice
  // would lose the name, because a name is no number and would be looked up as id 0.
  if (!detail::ParseDecimalInt32(GetField(line, 1, '&'), id)) id = 0;
  return SetField(line, GetFuncName(id), 1, '&');
}

TfrmQueryProcessLogs::TfrmQueryProcessLogs(const std::string& appDir, QWidget* parent, TReader reader)
    : QDialog(parent), fileName_(TodaysRequestErrorFile(appDir)), reader_(std::move(reader)) {
  if (!reader_) reader_ = ReadRequestErrorLog;
  const TViewerHeader header = SetUpViewer(this, "frmQueryProcessLogs", UiText("业务处理日志查询"),
                                          UiText("日常异常业务操作的记录信息"), 594, 386, 57);
  pnlHeader = header.Panel;
  Image1 = header.Image1;
  lblTitle = header.Title;
  lblLine = header.Line;

  const TViewerPanel panel = MakeViewerPanel(this, [this](QFrame* frame, QVBoxLayout* layout) {
    // The three parts of a line: its time stamp, its function, its text.
    auto title = [frame](const char* name, std::string_view text, int width) {
      QLabel* l = MakePlainLabel(UiText(text), frame);
      l->setObjectName(QLatin1String(name));
      l->setFrameShape(QFrame::Panel);
      l->setFrameShadow(QFrame::Sunken);
      // Width 0 marks the title without a fixed width; it takes the rest of the row through its
      // stretch factor below.
      if (width > 0) l->setFixedWidth(width);
      return l;
    };
    pnl3 = title("pnl3", "操作时间", 66);
    pnl5 = title("pnl5", "业务类型", 120);
    pnl7 = title("pnl7", "日志内容", 0);
    auto* titles = new QHBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(pnl3);
    titles->addWidget(pnl5);
    titles->addWidget(pnl7, 1);
    layout->addLayout(titles);
  });
  pnl1 = panel.Panel;
  mmolog = panel.Memo;
  lines_ = panel.Lines;

  btnConvertFlag = new QPushButton(UiText("转换业务类型"), this);
  btnConvertFlag->setObjectName(QStringLiteral("btnConvertFlag"));
  // Keeps the dialog from making this the button that Enter presses.
  btnConvertFlag->setAutoDefault(false);
  connect(btnConvertFlag, &QPushButton::clicked, this, [this] { Guarded([this] { btnConvertFlagClick(); }); });
  const TViewerFooter footer = LayOutViewer(this, pnlHeader, pnl1, {btnConvertFlag});
  lblReadState = footer.ReadState;
  btnCancel = footer.Cancel;

  FormCreate();
}

// Stopping here matters for the conversion too, as its worker reads the model behind lines_
// directly.
TfrmQueryProcessLogs::~TfrmQueryProcessLogs() { job_.Stop(); }

void TfrmQueryProcessLogs::FormCreate() {
  mmolog->setEnabled(false);
  // Nothing to convert until the lines are there.
  btnConvertFlag->setEnabled(false);
  lblReadState->setText(UiText("正在读取日志……"));
  auto result = std::make_shared<TReqErrorLogRead>();
  job_.Start(
      this,
      [result, reader = reader_, file = fileName_](const std::atomic<bool>& cancel) {
        *result = reader(file, cancel);
      },
      [this, result](const std::string* error) {
        if (error) AppException(*error);
        if (result->Failed) AppException(result->Error);
        // Either the job itself failed or the reader reported an error. In both cases whatever
        // lines arrived are shown and can be converted.
        const bool failed = error || result->Failed;
        lines_->SetLines(result->Lines);
        result->Lines = {};
        GiveBackFreedMemory();
        mmolog->setEnabled(true);
        btnConvertFlag->setEnabled(true);
        lblReadState->setText(failed ? UiText("读取日志文件出错，只显示了已读出的内容。") : QString());
        emit loaded();
      });
}

// Builds a fresh copy of every line at each call, which costs time and memory on a large file.
std::vector<std::string> TfrmQueryProcessLogs::Lines() const {
  std::vector<std::string> lines;
  for (int i = 0; i < lines_->Count(); ++i) lines.emplace_back(lines_->LineBytes(i));
  return lines;
}

void TfrmQueryProcessLogs::btnConvertFlagClick() {
  // This method is public, so it guards itself and does not rely on the click being blocked. The
  // disabled button is also the only record that the conversion has already been used.
  if (Busy() || !btnConvertFlag->isEnabled()) return;
  // With no lines the button stays enabled and converted is not emitted.
  if (lines_->Count() == 0) return;
  mmolog->setEnabled(false);
  btnConvertFlag->setEnabled(false);
  lblReadState->setText(UiText("正在转换业务类型……"));
  auto result = std::make_shared<std::vector<std::string>>();
  job_.Start(
      this,
      [result, lines = static_cast<const TLogLines*>(lines_)](const std::atomic<bool>& cancel) {
        const size_t count = static_cast<size_t>(lines->Count());
        result->reserve(count);
        for (size_t i = 0; i < count; ++i) {
          if (i % kConvertBatch == 0 && cancel.load(std::memory_order_relaxed)) return;
          result->push_back(ConvertFuncIdLine(lines->LineBytes(static_cast<int>(i))));
        }
      },
      [this, result](const std::string* error) {
        // Shared ending of both outcomes. The signal comes last, so that its receivers find the
        // lines, the button and the text in their final state.
        auto finish = [this, failed = error != nullptr] {
          mmolog->setEnabled(true);
          mmolog->update();
          btnConvertFlag->setEnabled(false);
          lblReadState->setText(failed ? UiText("转换业务类型出错。") : QString());
          emit converted();
        };
        // A failed conversion leaves the lines as they were; the button stays
        // off all the same, so the conversion runs once per opening.
        if (error) {
          AppException(*error);
          finish();
          return;
        }
        // The model changes only here, in one step, which is why an error halfway leaves the lines
        // as read.
        lines_->SetLines(*result);
        // Swapping with an empty vector also frees the vector's own storage, which clear() would
        // keep.
        std::vector<std::string>().swap(*result);
        GiveBackFreedMemory();
        finish();
      });
}

}  // namespace kelv
