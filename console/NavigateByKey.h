#pragma once
// The key handler the dialogs share: Enter and Down move the focus to the
// next field in tab order, Up to the previous one, so that an operator
// fills a dialog without the mouse.

#include <QObject>
#include <Qt>
#include <initializer_list>

class QWidget;

namespace kelv {

// What kind of control got the key, as far as navigation cares.
enum class TNavControl { Other, Memo, ComboClosed, ComboDropped };
enum class TNavMove { None, Next, Previous };
struct TNavResult {
  TNavMove move = TNavMove::None;
  bool swallow = false;  // the control must not see the key
  bool operator==(const TNavResult&) const = default;
};

// The decision alone. shiftOrAlt: Shift or Alt is held (Ctrl is not looked at).
TNavResult DecideNavigation(TNavControl control, int key, bool shiftOrAlt);

TNavControl NavControlOf(const QWidget* sender);

// Moves the focus as the key asks, in the tab order of sender's window, and
// says whether the key is to be swallowed.
bool NavigateByKey(QWidget* sender, int key, Qt::KeyboardModifiers modifiers);

// NavigateByKey as the key-down handler of the given controls.
class TKeyNavigator : public QObject {
 public:
  explicit TKeyNavigator(QObject* parent) : QObject(parent) {}
  void Attach(std::initializer_list<QWidget*> controls);
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kelv
