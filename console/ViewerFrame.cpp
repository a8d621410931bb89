#include "console/ViewerFrame.h"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "platform/Gbk.h"
#include "service/QtText.h"

namespace kelv {

QFont ConsoleFont() { return QFont(UiText("宋体"), 9); }

QLabel* MakePlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

TViewerHeader MakeViewerHeader(QWidget* parent, int height, const QString& title, const QString& line) {
  TViewerHeader h;
  h.Panel = new QFrame(parent);
  h.Panel->setObjectName(QStringLiteral("pnlHeader"));
  h.Panel->setFixedHeight(height);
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

namespace {
// Lines put in per turn of the event loop: a few milliseconds' work.
constexpr int kLinesPerSlice = 2000;
}  // namespace

TMemoFiller::TMemoFiller(QPlainTextEdit* memo) : memo_(memo) {
  next_.setSingleShot(true);
  next_.setInterval(0);
  connect(&next_, &QTimer::timeout, this, [this] { Step(); });
}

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
  if (end > pos_) cursor.insertText(text_.mid(pos_, end - pos_));
  cursor.endEditBlock();
  if (end < text_.size()) {
    pos_ = end + 1;
    next_.start();
    return;
  }
  text_.clear();
  filling_ = false;
  memo_->moveCursor(QTextCursor::Start);
  if (auto done = std::move(done_)) done();
}

}  // namespace kelv
