/*
 * Builds the widgets the log viewer dialogs share and loads long text into a memo without blocking
 * the event loop. SetUpViewer prepares the dialog and its band, MakeViewerPanel makes the framed
 * list, and LayOutViewer takes both frames and places them with a button row. The structs hand
 * back raw pointers, but the widgets belong to their Qt parents. TMemoFiller works on its own:
 * Fill stores the text and starts a zero timer, and Step inserts one slice per timeout, restarting
 * the timer until the text is used up.
 */
#include "console/ViewerFrame.h"

#include "console/LogLines.h"

#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "platform/Gbk.h"
#include "console/QtText.h"

namespace kelv {

QFont ConsoleFont() { return QFont(UiText("宋体"), 9); }

QLabel* MakePlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // A QLabel by default guesses from the text whether it is rich text, so the format is fixed
  // before any text goes in.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

TViewerHeader MakeViewerHeader(QWidget* parent, int height, const QString& title, const QString& line) {
  TViewerHeader h;
  h.Panel = new QFrame(parent);
  h.Panel->setObjectName(QStringLiteral("pnlHeader"));
  h.Panel->setFixedHeight(height);
  // Without this the panel would not paint the Window colour set below.
  h.Panel->setAutoFillBackground(true);
  QPalette palette = h.Panel->palette();
  // Colour value 13303807: red 255, green 255, blue 202.
  palette.setColor(QPalette::Window, QColor(255, 255, 202));
  h.Panel->setPalette(palette);

  h.Image1 = new QLabel(h.Panel);
  h.Image1->setObjectName(QStringLiteral("Image1"));
  h.Image1->setFixedSize(32, 32);
  const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_FileDialogContentsView);
  h.Image1->setPixmap(icon.pixmap(32, 32));

  h.Title = MakePlainLabel(title, h.Panel);
  QFont bold = h.Title->font();
  bold.setBold(true);
  h.Title->setFont(bold);
  h.Line = MakePlainLabel(line, h.Panel);

  auto* texts = new QVBoxLayout;
  texts->addStretch(1);
  texts->addWidget(h.Title);
  texts->addWidget(h.Line);
  texts->addStretch(1);
  auto* row = new QHBoxLayout(h.Panel);
  row->setContentsMargins(12, 4, 12, 4);
  row->setSpacing(12);
  row->addWidget(h.Image1, 0, Qt::AlignVCenter);
  row->addLayout(texts, 1);
  return h;
}

TViewerHeader SetUpViewer(QDialog* dialog, const char* name, const QString& title, const QString& line, int width,
                          int height, int headerHeight) {
  dialog->setObjectName(QLatin1String(name));
  dialog->setWindowTitle(title);
  dialog->setFont(ConsoleFont());
  dialog->setFixedSize(width, height);
  return MakeViewerHeader(dialog, headerHeight, title, line);
}

QPlainTextEdit* MakeLogMemo(QWidget* parent) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(QStringLiteral("mmolog"));
  memo->setReadOnly(true);
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Read-only: an undo history would only double what a large log costs.
  memo->setUndoRedoEnabled(false);
  return memo;
}

TViewerPanel MakeViewerPanel(QWidget* parent, const std::function<void(QFrame* panel, QVBoxLayout* layout)>& titles) {
  TViewerPanel p;
  p.Panel = new QFrame(parent);
  p.Panel->setObjectName(QStringLiteral("pnl1"));
  p.Panel->setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(p.Panel);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(0);
  // Runs before the list is added, so the titles end up above it. The function must not be empty:
  // calling an empty std::function throws.
  titles(p.Panel, layout);
  p.Memo = MakeLogView(p.Panel);
  p.Lines = LogLinesOf(p.Memo);
  layout->addWidget(p.Memo, 1);
  return p;
}

// Call once per dialog, as it installs the dialog's top-level layout. The header spans the full
// width, while the panel and the row are inset by 8 pixels.
TViewerFooter LayOutViewer(QDialog* dialog, QFrame* header, QFrame* panel,
                           std::initializer_list<QPushButton*> buttons) {
  TViewerFooter f;
  f.ReadState = MakePlainLabel(QString(), dialog);
  f.ReadState->setObjectName(QStringLiteral("lblReadState"));
  f.Cancel = new QPushButton(UiText("退出"), dialog);
  f.Cancel->setObjectName(QStringLiteral("btnCancel"));
  // Push buttons in a QDialog are auto-default otherwise, and Enter could then close the viewer.
  f.Cancel->setAutoDefault(false);
  QObject::connect(f.Cancel, &QPushButton::clicked, dialog, &QDialog::reject);

  auto* row = new QHBoxLayout;
  row->addWidget(f.ReadState, 1);
  for (QPushButton* b : buttons) row->addWidget(b);
  row->addWidget(f.Cancel);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 8);
  layout->addWidget(header);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(8, 0, 8, 0);
  body->addWidget(panel, 1);
  body->addLayout(row);
  layout->addLayout(body, 1);
  return f;
}

namespace {
// Lines put in per turn of the event loop: a few milliseconds' work.
constexpr int kLinesPerSlice = 2000;
}  // namespace

TMemoFiller::TMemoFiller(QPlainTextEdit* memo) : memo_(memo) {
  next_.setSingleShot(true);
  next_.setInterval(0);
  connect(&next_, &QTimer::timeout, this, [this] { Step(); });
}

// A call during a running fill starts over: the old text and callback are replaced, and restarting
// the single-shot timer leaves just one Step due. Even an empty text finishes through Step, so
// done never runs inside Fill.
void TMemoFiller::Fill(QString text, std::function<void()> done) {
  memo_->clear();
  text_ = std::move(text);
  pos_ = 0;
  done_ = std::move(done);
  filling_ = true;
  next_.start();
}

void TMemoFiller::Step() {
  // The slice ends before the line end of its last line, or at the text's end.
  qsizetype end = pos_;
  int lines = 0;
  for (;;) {
    const qsizetype lineEnd = text_.indexOf(QLatin1Char('\n'), end);
    if (lineEnd < 0) {
      end = text_.size();
      break;
    }
    // With 4500 lines the slices hold 2000, 2000 and 500 lines; the last one ends at the text's
    // end.
    if (++lines == kLinesPerSlice) {
      end = lineEnd;
      break;
    }
    end = lineEnd + 1;
  }
  QTextCursor cursor(memo_->document());
  cursor.movePosition(QTextCursor::End);
  // One edit per slice, so the memo follows the document once per slice and
  // not once per line. Each slice but the first starts a line of its own:
  // the line end that closed the slice before was left out of it.
  cursor.beginEditBlock();
  if (pos_ > 0) cursor.insertBlock();
  // A slice can be empty: after exactly 2000 lines that each end in a line end, the second slice
  // adds just the final empty block.
  if (end > pos_) cursor.insertText(text_.mid(pos_, end - pos_));
  cursor.endEditBlock();
  if (end < text_.size()) {
    // Skips the line end at end, which insertBlock stands for in the next slice.
    pos_ = end + 1;
    next_.start();
    return;
  }
  text_.clear();
  filling_ = false;
  memo_->moveCursor(QTextCursor::Start);
  // The callback is moved out and filling_ is already false, so done may itself call Fill without
  // overwriting the function being run.
  if (auto done = std::move(done_)) done();
}

}  // namespace kelv
