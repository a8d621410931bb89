/*
 * Packs a log's lines into one byte string with a table of start offsets and serves them to a
 * QListView as a model. SetLines fills both and notes the row with the most bytes; LineBytes cuts
 * a row out between two neighbouring offsets, and data converts it to a QString when the view asks
 * for it. MakeLogView makes the model a child of its view, which is how LogLinesOf finds it again.
 */
#include "console/LogLines.h"

#include <malloc.h>

#include <QFontMetrics>
#include <QListView>
#include <QSize>
#include <limits>
#include <stdexcept>

#include "console/QtText.h"

namespace kelv {

TLogLines::TLogLines(QObject* parent) : QAbstractListModel(parent) {}

TLogLines::~TLogLines() {
  const bool large = bytes_.capacity() > (1u << 20);
  // The buffers are freed before the trim, which can only return memory already released; up to 1
  // MiB of text no trim is made.
  std::string().swap(bytes_);
  std::vector<uint32_t>().swap(starts_);
  if (large) GiveBackFreedMemory();
}

void GiveBackFreedMemory() { malloc_trim(0); }

void TLogLines::SetLines(const std::vector<std::string>& lines) {
  beginResetModel();
  Clear();
  size_t total = 0;
  for (const std::string& l : lines) total += l.size();
  // Offsets are 32-bit: a viewer's log stays far below that.
  if (total > std::numeric_limits<uint32_t>::max()) throw std::length_error("log too large to show");
  bytes_.reserve(total);
  starts_.reserve(lines.size() + 1);
  size_t widestBytes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    starts_.push_back(static_cast<uint32_t>(bytes_.size()));
    bytes_ += lines[i];
    // The first line is taken even when it is empty, and of equally long lines the earliest stays.
    if (widest_ < 0 || lines[i].size() > widestBytes) {
      widest_ = static_cast<int>(i);
      widestBytes = lines[i].size();
    }
  }
  // The end offset closes the last line: "ab" and "cde" give 0, 2, 5, so Count is 2 and row 1 is
  // the 3 bytes from 2. No lines means no offsets at all.
  if (!lines.empty()) starts_.push_back(static_cast<uint32_t>(bytes_.size()));
  endResetModel();
}

void TLogLines::Clear() {
  const bool any = Count() > 0;
  if (any) beginResetModel();
  // Swapping with an empty string frees the buffer, where clear() would keep its capacity.
  std::string().swap(bytes_);
  std::vector<uint32_t>().swap(starts_);
  widest_ = -1;
  if (any) endResetModel();
}

// The view points into bytes_, so it is valid only until the next SetLines or Clear.
std::string_view TLogLines::LineBytes(int row) const {
  if (row < 0 || row >= Count()) return {};
  const size_t at = starts_[static_cast<size_t>(row)];
  return std::string_view(bytes_).substr(at, starts_[static_cast<size_t>(row) + 1] - at);
}

QString TLogLines::Line(int row) const { return ToQString(LineBytes(row)); }

QString TLogLines::PlainText() const {
  QString text;
  for (int i = 0; i < Count(); ++i) {
    if (i > 0) text += QLatin1Char('\n');
    text += Line(i);
  }
  return text;
}

int TLogLines::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

QVariant TLogLines::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  if (role == Qt::DisplayRole) return Line(index.row());
  // The view takes every row's size from the first one: it is given the
  // widest line's width so that the horizontal scroll bar reaches every end.
  if (role == Qt::SizeHintRole && widest_ >= 0) {
    const QFontMetrics m(font_);
    return QSize(m.horizontalAdvance(Line(widest_)) + 8, m.height() + 2);
  }
  return {};
}

QListView* MakeLogView(QWidget* parent) {
  auto* view = new QListView(parent);
  view->setObjectName(QStringLiteral("mmolog"));
  auto* lines = new TLogLines(view);
  lines->setObjectName(QStringLiteral("lines"));
  lines->SetFont(view->font());
  view->setModel(lines);
  // Makes the view measure one row for all, which the size hint in TLogLines::data relies on.
  view->setUniformItemSizes(true);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setSelectionMode(QAbstractItemView::NoSelection);
  view->setTextElideMode(Qt::ElideNone);
  view->setWordWrap(false);
  view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return view;
}

TLogLines* LogLinesOf(const QListView* view) { return view->findChild<TLogLines*>(QStringLiteral("lines")); }

}  // namespace kelv
