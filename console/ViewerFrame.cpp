#include "console/ViewerFrame.h"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/Gbk.h"
#include "service/QtText.h"

namespace kelv {

QString UiText(std::string_view utf8) { return ToQString(Gbk(utf8)); }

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
  return memo;
}

}  // namespace kelv
