#pragma once
// The lines a log viewer shows, held once: the GBK bytes of every line back
// to back and where each starts. A line becomes widget text only while it is
// on screen, so a large log costs about its own size and not a text
// document's many times that.

#include <QAbstractListModel>
#include <QFont>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class QListView;
class QWidget;

namespace kelv {

class TLogLines : public QAbstractListModel {
 public:
  explicit TLogLines(QObject* parent = nullptr);

  // Replaces the lines (GBK, without line ends).
  void SetLines(const std::vector<std::string>& lines);
  // Drops every line and gives their memory back.
  void Clear();
  ~TLogLines() override;

  int Count() const { return starts_.empty() ? 0 : static_cast<int>(starts_.size() - 1); }
  std::string_view LineBytes(int row) const;
  QString Line(int row) const;
  // Every line, each ended by '\n' but the last.
  QString PlainText() const;
  // What the lines hold in memory, in bytes.
  size_t HeldBytes() const { return bytes_.capacity() + starts_.capacity() * sizeof(uint32_t); }

  // The font the view draws with: the widest line decides the view's width.
  void SetFont(const QFont& font) { font_ = font; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  std::string bytes_;
  std::vector<uint32_t> starts_;  // one per line, then the end
  int widest_ = -1;                // the row with the most bytes
  QFont font_;
};

// The viewers' read-only list of log lines over its own TLogLines, with both
// scroll bars, named "mmolog"; plain text only, never markup.
QListView* MakeLogView(QWidget* parent);
// The lines of a view MakeLogView made.
TLogLines* LogLinesOf(const QListView* view);

// Returns freed heap memory to the system: a log's lines read one by one
// leave many small blocks behind once they are joined or dropped.
void GiveBackFreedMemory();

}  // namespace kelv
