#pragma once
// What the operator's dialogs share: their texts, their message boxes, the
// byte limits of their edits and their list views. The boxes go through one
// replaceable handler so that a test answers them instead of a person.

#include <QSize>
#include <QString>
#include <QValidator>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QDialog;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;

namespace kelv {

// A system text (UTF-8 literal) for a widget.
QString UiText(std::string_view utf8);

enum class TBoxKind { Information, Warning, Error };
// YesNoDefaultNo: a question whose Yes loses something (an overwrite), so
// Enter answers No.
enum class TBoxButtons { Ok, YesNo, OkCancel, YesNoDefaultNo };

// Shows a message box (text GBK) over parent and waits for the answer: true
// for Yes or OK. A box with the OK button alone answers true.
bool ShowBox(QWidget* parent, const std::string& gbkText, TBoxKind kind,
             TBoxButtons buttons = TBoxButtons::Ok);

// Replaces the message boxes (nullptr puts QMessageBox back).
using TBoxHandler =
    std::function<bool(QWidget* parent, const std::string& gbkText, TBoxKind, TBoxButtons)>;
void SetBoxHandler(TBoxHandler handler);

// A check that failed: the box to show and the control that takes the focus
// (its object name). An empty message means the check passed.
struct TCheckResult {
  std::string message;  // GBK
  TBoxKind kind = TBoxKind::Information;
  std::string focus;
  int page = -1;  // the page of a paged dialog to bring to front; -1: none
  bool ok() const { return message.empty(); }
};

// Shows a failed check's box and moves the focus to its control, looked up by
// name below root. True when the check passed.
bool ReportCheck(QWidget* root, const TCheckResult& check);

// Gives control the focus when it is enabled, scrolled into view in every
// scrolling page around it: the operator must see the field to correct it.
void FocusControl(QWidget* control);

// Refuses input that would make the edit's text longer than maxBytes GBK
// bytes: the files and records keep GBK bytes, so the limit counts those.
class TGbkByteLimit : public QValidator {
 public:
  TGbkByteLimit(int maxBytes, QObject* parent) : QValidator(parent), max_(maxBytes) {}
  State validate(QString& input, int& pos) const override;

 private:
  int max_;
};
void LimitGbkBytes(QLineEdit* edit, int maxBytes);

struct TOkCancel {
  QPushButton* Ok = nullptr;
  QPushButton* Cancel = nullptr;
};
// The dialog's layout: body above "确认" (BtnOk) and "取消" (btnCancel, which
// rejects the dialog) at the bottom right. What OK does is the dialog's own.
TOkCancel LayOutOkCancel(QDialog* dialog, QWidget* body);

// The smallest screen the console is used on: 1366x768 with a task bar of
// up to 48 pixels and a window frame (title bar and borders) around each
// dialog. FitSmallScreen bounds a dialog's own size to what shows there whole.
inline constexpr int kSmallScreenWidth = 1366;
inline constexpr int kSmallScreenHeight = 768;
inline constexpr int kTaskBarHeight = 48;
inline constexpr int kFrameWidth = 16;
inline constexpr int kFrameHeight = 40;
QSize FitSmallScreen(QSize size);

// Enter in an edit is a navigation key here, never a press of some button.
void NoDefaultButtons(QWidget* dialog);

// A read-only list of whole rows with grid lines (the dialogs' list views).
QTableWidget* MakeListView(QWidget* parent, const char* name,
                           const std::vector<std::pair<std::string_view, int>>& columns);
void AddListRow(QTableWidget* list, const std::vector<std::string>& gbkTexts);
std::vector<std::string> ListRow(const QTableWidget* list, int row);
void SetListRow(QTableWidget* list, int row, const std::vector<std::string>& gbkTexts);
// The selected row, or -1.
int SelectedRow(const QTableWidget* list);

// The text of an edit as GBK bytes, and the other way.
std::string EditText(const QLineEdit* edit);
void SetEditText(QLineEdit* edit, const std::string& gbk);

// Paints an edit in the button-face colour (still usable).
void PaintButtonFace(QLineEdit* edit);

// True when text holds a "|", CR or LF: such a text would shift the fields of
// a "|"-separated stored row or break its line.
bool BreaksStoredRow(std::string_view gbk);
// "输入内容不能包含字符“|”或换行！"
const std::string& RowBreakMessage();

// True when text holds a character with no GBK form: the files and records
// keep GBK, where it would silently become "?".
bool HasUnstorableText(const QString& text);
// "输入内容包含不能保存的字符！"
const std::string& UnstorableTextMessage();
// The first of the edits whose text cannot be stored, as a failed check with
// the focus on it (kind Information, like the row-break check); an empty
// result when every text can be stored.
TCheckResult CheckStorableEdits(const std::vector<const QLineEdit*>& edits);

}  // namespace kelv
