#pragma once
// What the two log viewers share: the console's font, its texts, the pale
// yellow band with icon, title and one line at the top, and the memo that
// shows a log as plain text.

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <string_view>

#include "console/DialogSupport.h"

class QFont;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QWidget;

namespace kelv {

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

// A read-only memo with both scroll bars and no wrapping. It is a plain-text
// widget: log lines carry bytes of clients and of the upper system, which
// must never be taken for markup.
QPlainTextEdit* MakeLogMemo(QWidget* parent);

// A label that shows its text as it stands, never as markup.
QLabel* MakePlainLabel(const QString& text, QWidget* parent);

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
