// The price-code template editor of the settings dialog: the seven controls
// under the list and their three buttons. It changes only the list; the
// dialog's save writes it.
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "console/Config.h"
#include "console/ConfigTemplates.h"
#include "console/NavigateByKey.h"
#include "platform/Gbk.h"
#include "console/QtText.h"

namespace kelv {

void TfrmConfig::WireTemplates() {
  connect(btnCodeModelAdd, &QPushButton::clicked, this, [this] { btnCodeModelAddClick(); });
  connect(btnCodeModelModi, &QPushButton::clicked, this, [this] { btnCodeModelModiClick(); });
  connect(btnCodeModelDele, &QPushButton::clicked, this, [this] { btnCodeModelDeleClick(); });
  // A click on the row already selected does not change the selection, so the click needs its own
  // connection.
  connect(lvPriceCode, &QTableWidget::cellClicked, this, [this] { lvPriceCodeClick(); });
  // A row chosen with the keyboard is chosen as much as a clicked one: the
  // controls must never show another row than the one "确认" changes.
  connect(lvPriceCode, &QTableWidget::itemSelectionChanged, this, [this] {
    // btnCodeModelDeleClick sets quietSelection_ while it removes a row, so the selection changes
    // that causes do not load another row.
    if (!quietSelection_) lvPriceCodeClick();
  });
  connect(lvPriceCode, &QTableWidget::cellDoubleClicked, this, [this] { lvPriceCodeDblClick(); });
  nav_->Attach({ComboBoxExchType, EdtCodeModel, EdtModelName, EdtCodeCount, ComboBoxCodeModeYear,
                EdtCodeModelLength, EdtMonths});
}

// The values fill TTemplateRow by position, so they must follow its field order, with the months
// before the code count.
TTemplateRow TfrmConfig::TemplateEdits() const {
  return {FromQString(ComboBoxExchType->currentText()), EditText(EdtCodeModel), EditText(EdtModelName),
          EditText(EdtMonths),  EditText(EdtCodeCount),  FromQString(ComboBoxCodeModeYear->currentText()),
          EditText(EdtCodeModelLength)};
}

// Adding passes (true, true) and opens all seven controls; modifying passes (false, true) and
// opens only the last four, since a changed row keeps its exchange, template and name; (false,
// false) locks everything.
void TfrmConfig::SetTemplateControls(bool all, bool changeable) {
  for (QWidget* w : std::initializer_list<QWidget*>{ComboBoxExchType, EdtCodeModel, EdtModelName})
    w->setEnabled(all);
  for (QWidget* w : std::initializer_list<QWidget*>{EdtMonths, EdtCodeCount, ComboBoxCodeModeYear, EdtCodeModelLength})
    w->setEnabled(all || changeable);
}

void TfrmConfig::ShowTemplateRow() {
  const int row = SelectedRow(lvPriceCode);
  if (row < 0) return;
  // Remembers which row the controls were filled from; "确认" writes back to this row only while it
  // is still the selected one.
  templateRow_ = row;
  const TTemplateRow r = TTemplateRow::FromColumns(ListRow(lvPriceCode, row));
  // An entry that is not found gives -1, which leaves the combo box without a choice.
  ComboBoxExchType->setCurrentIndex(EntryIndexOf(ExchangeEntries(), r.Exchange));
  ComboBoxCodeModeYear->setCurrentIndex(EntryIndexOf(YearModeEntries(), r.YearMode));
  SetEditText(EdtCodeModel, r.Template);
  SetEditText(EdtModelName, r.Name);
  SetEditText(EdtMonths, r.Months);
  SetEditText(EdtCodeCount, r.CodeCount);
  SetEditText(EdtCodeModelLength, r.MonthLength);
}

// The captions are state: the click handlers compare them to decide whether a click starts,
// confirms or cancels an edit. templateMode_ is left alone because btnCodeModelAddClick still
// reads it afterwards.
void TfrmConfig::EndTemplateEdit() {
  btnCodeModelAdd->setText(UiText("增加"));
  btnCodeModelModi->setText(UiText("修改"));
}

// The button has two roles. Under "增加" it opens the controls for a new row and returns; under "确认"
// it finishes either an add or a change, as templateMode_ says.
void TfrmConfig::btnCodeModelAddClick() {
  if (btnCodeModelAdd->text() == UiText("增加")) {
    templateMode_ = TemplateMode::Adding;
    btnCodeModelAdd->setText(UiText("确认"));
    btnCodeModelModi->setText(UiText("取消"));
    // With an empty list this button may be disabled, but it is now the only "取消".
    btnCodeModelModi->setEnabled(true);
    SetTemplateControls(true, true);
    for (QLineEdit* e : {EdtCodeModel, EdtModelName, EdtMonths, EdtCodeCount}) e->clear();
    ComboBoxCodeModeYear->setCurrentIndex(0);
    ComboBoxExchType->setFocus();
    return;
  }
  // "确认"
  std::vector<TTemplateRow> rows;
  // Read back from the list, so rows added but not yet saved count as duplicates too. Indexes in
  // rows equal list rows, which the change below relies on.
  for (int r = 0; r < lvPriceCode->rowCount(); ++r) rows.push_back(TTemplateRow::FromColumns(ListRow(lvPriceCode, r)));
  const TTemplateRow edited = TemplateEdits();
  // Looks at the boxes' own Unicode text, because edited has already been converted to GBK. A
  // failed check returns with captions and mode unchanged, so the user can correct the input and
  // confirm again.
  if (!ReportCheck(this, CheckStorableEdits({EdtCodeModel, EdtModelName, EdtMonths, EdtCodeCount, EdtCodeModelLength})))
    return;
  if (!ReportCheck(this, CheckTemplateRow(edited, rows, templateMode_ == TemplateMode::Adding))) return;
  EndTemplateEdit();
  if (templateMode_ == TemplateMode::Adding) {
    AddListRow(lvPriceCode, edited.Columns());
  } else {
    const int row = templateRow_;
    // templateRow_ is -1 once its row was deleted; the test also keeps the index into rows within
    // range.
    if (row < 0 || row >= lvPriceCode->rowCount() || SelectedRow(lvPriceCode) != row) return;
    SetListRow(lvPriceCode, row, ChangedTemplateRow(rows[static_cast<size_t>(row)], edited).Columns());
  }
  templateMode_ = TemplateMode::Idle;
  ShowTemplateRow();
  SetTemplateControls(false, false);
  FlagChange();
}

void TfrmConfig::btnCodeModelModiClick() {
  if (btnCodeModelModi->text() == UiText("取消")) {
    EndTemplateEdit();
    templateMode_ = TemplateMode::Idle;
    btnCodeModelModi->setEnabled(lvPriceCode->rowCount() > 0);
    // Reloading the selected row overwrites what was typed; with no row selected the texts stay as
    // they are.
    ShowTemplateRow();
    SetTemplateControls(false, false);
    return;
  }
  if (SelectedRow(lvPriceCode) < 0) {
    ShowBox(this, Gbk("没有选择品种模板！"), TBoxKind::Warning);
    return;
  }
  templateMode_ = TemplateMode::Modifying;
  btnCodeModelAdd->setText(UiText("确认"));
  btnCodeModelModi->setText(UiText("取消"));
  // The controls show the row that is selected now, which "确认" changes.
  ShowTemplateRow();
  SetTemplateControls(false, true);
}

void TfrmConfig::btnCodeModelDeleClick() {
  const int row = SelectedRow(lvPriceCode);
  if (row < 0) return;
  // Removing and clearing both can signal a selection change. Kept quiet, they cannot reset
  // templateRow_ before it is renumbered below.
  quietSelection_ = true;
  lvPriceCode->removeRow(row);
  lvPriceCode->clearSelection();
  quietSelection_ = false;
  // Rows below the removed one move up. With templateRow_ at 4, deleting row 2 makes it 3,
  // deleting row 4 makes it -1, and deleting row 6 leaves it.
  if (templateRow_ == row)
    templateRow_ = -1;
  else if (templateRow_ > row)
    --templateRow_;
  FlagChange();
}

void TfrmConfig::lvPriceCodeClick() {
  if (SelectedRow(lvPriceCode) < 0) return;
  templateMode_ = TemplateMode::Modifying;
  ShowTemplateRow();
}

void TfrmConfig::lvPriceCodeDblClick() {
  // The caption test matters: under "取消" the same call would cancel the running edit.
  if (SelectedRow(lvPriceCode) >= 0 && btnCodeModelModi->text() == UiText("修改")) btnCodeModelModiClick();
}

}  // namespace kelv
