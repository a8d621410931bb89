/*
 * Turns key presses in dialog fields into focus moves. TKeyNavigator's event filter passes a key
 * press to NavigateByKey, which classifies the control, lets DecideNavigation pick a direction and
 * has MoveFocus walk Qt's focus chain. Moving and swallowing are separate results, so the focus
 * can move while the control still receives the key.
 */
#include "console/NavigateByKey.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace kelv {
namespace {

// Qt reports the main key as Key_Return and the keypad's as Key_Enter.
bool IsEnter(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// The chain also holds widgets Tab would not stop at, such as labels and disabled fields. One with
// a focus proxy is passed over because setFocus on it would land on another widget.
bool TakesTabFocus(const QWidget* w, const QWidget* window) {
  return w->window() == window && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
         w->isVisible() && !w->focusProxy();
}

void MoveFocus(QWidget* sender, bool next) {
  QWidget* window = sender->window();
  QWidget* w = sender;
  // The focus chain is a ring; once around it is enough.
  for (;;) {
    w = next ? w->nextInFocusChain() : w->previousInFocusChain();
    // Back at the sender: no other field can take the focus, so it stays where it is.
    if (w == nullptr || w == sender) return;
    if (TakesTabFocus(w, window)) {
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return;
    }
  }
}

}  // namespace

// Down on a closed combo gives Next and swallow; Enter there gives Next without swallow. In a memo
// Enter is left to the text, but Up and Down still move the focus.
TNavResult DecideNavigation(TNavControl control, int key, bool shiftOrAlt) {
  if (shiftOrAlt) return {};
  const bool enter = IsEnter(key);
  if (control == TNavControl::Memo && enter) return {};
  // An open list needs the arrows and Enter for its own selection.
  if (control == TNavControl::ComboDropped) return {};
  TNavResult r;
  if (enter || key == Qt::Key_Down)
    r.move = TNavMove::Next;
  else if (key == Qt::Key_Up)
    r.move = TNavMove::Previous;
  else
    return {};
  // A closed list would otherwise change its selection with the arrow.
  r.swallow = control == TNavControl::ComboClosed && !enter;
  return r;
}

TNavControl NavControlOf(const QWidget* sender) {
  if (qobject_cast<const QPlainTextEdit*>(sender) || qobject_cast<const QTextEdit*>(sender))
    return TNavControl::Memo;
  if (auto* combo = qobject_cast<const QComboBox*>(sender))
    return combo->view() && combo->view()->isVisible() ? TNavControl::ComboDropped : TNavControl::ComboClosed;
  return TNavControl::Other;
}

bool NavigateByKey(QWidget* sender, int key, Qt::KeyboardModifiers modifiers) {
  const bool shiftOrAlt = modifiers & (Qt::ShiftModifier | Qt::AltModifier);
  const TNavResult r = DecideNavigation(NavControlOf(sender), key, shiftOrAlt);
  if (r.move != TNavMove::None) MoveFocus(sender, r.move == TNavMove::Next);
  return r.swallow;
}

void TKeyNavigator::Attach(std::initializer_list<QWidget*> controls) {
  for (QWidget* w : controls) w->installEventFilter(this);
}

bool TKeyNavigator::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  if (w == nullptr) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  return NavigateByKey(w, key->key(), key->modifiers());
}

}  // namespace kelv
