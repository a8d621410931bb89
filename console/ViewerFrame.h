#pragma once
// What the two log viewers share: the console's font, its texts, the pale
// yellow band with icon, title and one line at the top, and the memo that
// shows a log as plain text.

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "console/DialogSupport.h"

class QDialog;
class QFont;
class QFrame;
class QLabel;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace kelv {

class TLogLines;

// "宋体" at 9 points, the font of every console window.
QFont ConsoleFont();

struct TViewerHeader {
  QFrame* Panel = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* Title = nullptr;
  QLabel* Line = nullptr;
};
// The band across the top of a viewer, `height` pixels high.
TViewerHeader MakeViewerHeader(QWidget* parent, int height, const QString& title, const QString& line);
// Gives the viewer its object name, its title (on the window and in the
// band), the console font and its fixed size, and puts the band across its
// top.
TViewerHeader SetUpViewer(QDialog* dialog, const char* name, const QString& title, const QString& line, int width,
                          int height, int headerHeight);

// A read-only memo with both scroll bars and no wrapping. It is a plain-text
// widget: log lines carry bytes of clients and of the upper system, which
// must never be taken for markup.
QPlainTextEdit* MakeLogMemo(QWidget* parent);

// A label that shows its text as it stands, never as markup.
QLabel* MakePlainLabel(const QString& text, QWidget* parent);

struct TViewerPanel {
  QFrame* Panel = nullptr;
  QListView* Memo = nullptr;
  TLogLines* Lines = nullptr;
};
// The framed panel "pnl1" in the middle of a viewer: what `titles` puts into
// the panel's layout (the column titles, children of the panel), then the
// log's lines below it (MakeLogView).
TViewerPanel MakeViewerPanel(QWidget* parent, const std::function<void(QFrame* panel, QVBoxLayout* layout)>& titles);

struct TViewerFooter {
  QLabel* ReadState = nullptr;
  QPushButton* Cancel = nullptr;
};
// The row under a viewer's panel: the read state, the viewer's own `buttons`,
// then "退出", which rejects the dialog; and the dialog's layout of header,
// panel and that row.
TViewerFooter LayOutViewer(QDialog* dialog, QFrame* header, QFrame* panel,
                           std::initializer_list<QPushButton*> buttons = {});

// Puts a text into a memo a slice of lines at a time, each slice on a turn of
// the event loop of its own, so that a large log never holds the window
// thread for long. Lives no longer than its memo.
class TMemoFiller : public QObject {
 public:
  explicit TMemoFiller(QPlainTextEdit* memo);
  // Replaces the memo's text; done runs once all of it is in (not when a
  // later Fill or the filler's end comes first).
  void Fill(QString text, std::function<void()> done);
  bool Filling() const { return filling_; }

 private:
  void Step();

  QPlainTextEdit* memo_;
  QTimer next_;
  QString text_;
  qsizetype pos_ = 0;
  bool filling_ = false;
  std::function<void()> done_;
};

}  // namespace kelv
