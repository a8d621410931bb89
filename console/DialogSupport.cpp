/*
 * Gives the dialogs their message boxes, input checks, list tables and layout helpers, converting
 * between GBK texts and Qt strings at the widgets. Message boxes go through ShowBox, where a
 * handler set by SetBoxHandler answers in place of a QMessageBox. A check returns a TCheckResult,
 * which ReportCheck shows before it moves the focus to the named control. List rows travel as
 * vectors in column order. The box handler is the one piece of state kept between calls.
 */
#include "console/DialogSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QLayout>
#include <QTableWidget>
#include <QVBoxLayout>

#include "platform/Gbk.h"
#include "console/QtText.h"

namespace kelv {
namespace {

// A static inside the function is built on first use, so the handler can be set at any point of
// program start. It is empty until then.
TBoxHandler& Handler() {
  static TBoxHandler handler;
  return handler;
}

bool MessageBoxAnswer(QWidget* parent, const std::string& gbkText, TBoxKind kind, TBoxButtons buttons) {
  QMessageBox box(parent);
  box.setWindowTitle(QApplication::applicationDisplayName());
  // Messages can carry file names or typed text; as plain text, a "<" in them is not taken for
  // markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(ToQString(gbkText));
  box.setIcon(kind == TBoxKind::Information ? QMessageBox::Information
              : kind == TBoxKind::Warning   ? QMessageBox::Warning
                                            : QMessageBox::Critical);
  switch (buttons) {
    case TBoxButtons::Ok:
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case TBoxButtons::YesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    case TBoxButtons::OkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    case TBoxButtons::YesNoDefaultNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      // Enter then answers No, so agreeing takes a deliberate choice.
      box.setDefaultButton(QMessageBox::No);
      break;
  }
  const int answer = box.exec();
  // Both ways of agreeing give true; No and Cancel give false, so callers need not know which
  // buttons were shown.
  return answer == QMessageBox::Ok || answer == QMessageBox::Yes;
}

}  // namespace

QString UiText(std::string_view utf8) { return ToQString(Gbk(utf8)); }

bool ShowBox(QWidget* parent, const std::string& gbkText, TBoxKind kind, TBoxButtons buttons) {
  if (Handler()) return Handler()(parent, gbkText, kind, buttons);
  return MessageBoxAnswer(parent, gbkText, kind, buttons);
}

void SetBoxHandler(TBoxHandler handler) { Handler() = std::move(handler); }

bool ReportCheck(QWidget* root, const TCheckResult& check) {
  // A passed check shows nothing, which lets callers chain checks as "if (!ReportCheck(...))
  // return;".
  if (check.ok()) return true;
  ShowBox(root, check.message, check.kind);
  // Done after the box has closed, so the box does not hold the focus. The name must equal the
  // control's object name below root; an unknown name finds null, which FocusControl ignores.
  if (!check.focus.empty()) FocusControl(root->findChild<QWidget*>(QString::fromLatin1(check.focus.c_str())));
  return false;
}

void FocusControl(QWidget* control) {
  if (control == nullptr || !control->isEnabled()) return;
  control->setFocus(Qt::OtherFocusReason);
  // Innermost first, so an outer area scrolls to where the inner one put it.
  for (QWidget* p = control->parentWidget(); p != nullptr; p = p->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(p)) {
      // A page brought to front just now may not have its final geometry yet.
      if (QWidget* page = area->widget())
        if (QLayout* layout = page->layout()) layout->activate();
      area->ensureWidgetVisible(control);
    }
}

QValidator::State TGbkByteLimit::validate(QString& input, int&) const {
  // Counts GBK bytes, not characters: with a limit of 4, "ab中" takes 4 and fits, while "a中中" takes
  // 5 and is refused. Invalid rather than Intermediate makes the line edit reject the keystroke at
  // once.
  return FromQString(input).size() <= static_cast<size_t>(max_) ? Acceptable : Invalid;
}

// A line edit does not take ownership of its validator; as its child, the validator is deleted
// with it.
void LimitGbkBytes(QLineEdit* edit, int maxBytes) { edit->setValidator(new TGbkByteLimit(maxBytes, edit)); }

TOkCancel LayOutOkCancel(QDialog* dialog, QWidget* body) {
  TOkCancel b;
  b.Ok = new QPushButton(UiText("确认"), dialog);
  b.Ok->setObjectName(QStringLiteral("BtnOk"));
  b.Cancel = new QPushButton(UiText("取消"), dialog);
  b.Cancel->setObjectName(QStringLiteral("btnCancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(b.Ok);
  buttons->addWidget(b.Cancel);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(body);
  layout->addLayout(buttons);
  // Only Cancel is wired here. Ok is returned unconnected, so the caller can check the input
  // before accepting.
  QObject::connect(b.Cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  return b;
}

void NoDefaultButtons(QWidget* dialog) {
  // Push buttons in a QDialog are auto-default from the start, so Enter in a line edit would press
  // one. Only buttons that exist now are found, so call this after they are all created.
  for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
}

QTableWidget* MakeListView(QWidget* parent, const char* name,
                           const std::vector<std::pair<std::string_view, int>>& columns) {
  auto* list = new QTableWidget(0, static_cast<int>(columns.size()), parent);
  list->setObjectName(QLatin1String(name));
  QStringList headers;
  for (const auto& c : columns) headers << UiText(c.first);
  list->setHorizontalHeaderLabels(headers);
  for (size_t i = 0; i < columns.size(); ++i) list->setColumnWidth(static_cast<int>(i), columns[i].second);
  list->verticalHeader()->setVisible(false);
  list->horizontalHeader()->setHighlightSections(false);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  // One selected row at most, and always a whole one, is what SelectedRow relies on.
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setShowGrid(true);
  list->setWordWrap(false);
  return list;
}

void AddListRow(QTableWidget* list, const std::vector<std::string>& gbkTexts) {
  // The count before the insertion is the index of the new last row.
  const int row = list->rowCount();
  list->insertRow(row);
  SetListRow(list, row, gbkTexts);
}

void SetListRow(QTableWidget* list, int row, const std::vector<std::string>& gbkTexts) {
  // Runs over the table's columns, not the texts: surplus texts are dropped and missing ones blank
  // their cells, so no old value survives in a reused row.
  for (int c = 0; c < list->columnCount(); ++c) {
    const std::string text = static_cast<size_t>(c) < gbkTexts.size() ? gbkTexts[static_cast<size_t>(c)] : "";
    if (QTableWidgetItem* item = list->item(row, c))
      item->setText(ToQString(text));
    else
      list->setItem(row, c, new QTableWidgetItem(ToQString(text)));
  }
}

// A cell without an item reads as empty, so the result has exactly one element per column and
// callers can index it by column.
std::vector<std::string> ListRow(const QTableWidget* list, int row) {
  std::vector<std::string> out;
  for (int c = 0; c < list->columnCount(); ++c) {
    const QTableWidgetItem* item = list->item(row, c);
    out.push_back(item ? FromQString(item->text()) : std::string());
  }
  return out;
}

int SelectedRow(const QTableWidget* list) {
  // selectedRows lists only rows selected across all columns; -1 stands for no selection, and
  // callers test for it before using the row.
  const QModelIndexList rows = list->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

std::string EditText(const QLineEdit* edit) { return FromQString(edit->text()); }

void SetEditText(QLineEdit* edit, const std::string& gbk) { edit->setText(ToQString(gbk)); }

void PaintButtonFace(QLineEdit* edit) {
  QPalette p = edit->palette();
  p.setColor(QPalette::Base, p.color(QPalette::Button));
  edit->setPalette(p);
}

QSize FitSmallScreen(QSize size) {
  // Width and height are limited separately to what the small screen leaves beside window frame
  // and task bar; a smaller size passes unchanged.
  return size.boundedTo(QSize(kSmallScreenWidth - kFrameWidth, kSmallScreenHeight - kTaskBarHeight - kFrameHeight));
}

// A character coded 81 7C is refused although no bar is visible, since 7C is the code of "|".
// Empty text passes.
bool BreaksStoredRow(std::string_view gbk) {
  // Byte by byte: the stored rows are split that way too, so even the second
  // byte of a double-byte character must not be a "|".
  return gbk.find_first_of("|\r\n") != std::string_view::npos;
}

const std::string& RowBreakMessage() { return Gbk("输入内容不能包含字符“|”或换行！"); }

bool HasUnstorableText(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  bool ok = true;
  // The converted text is dropped; only the flag counts. The view points into utf8, which
  // therefore has to stay a named variable.
  Utf8ToGbk(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), &ok);
  return !ok;
}

const std::string& UnstorableTextMessage() { return Gbk("输入内容包含不能保存的字符！"); }

// The first failing edit in the given order is reported, under its object name, so ReportCheck can
// find and focus it.
TCheckResult CheckStorableEdits(const std::vector<const QLineEdit*>& edits) {
  for (const QLineEdit* edit : edits)
    if (HasUnstorableText(edit->text()))
      return {UnstorableTextMessage(), TBoxKind::Information, edit->objectName().toStdString()};
  return {};
}

}  // namespace kelv
