/*
 * Runs Qt's event dispatch inside Guarded; when a handler throws, result keeps its initial false,
 * so the event counts as unhandled.
 */
#include "service/Main/KelvApplication.h"

#include "service/State/AppException.h"

namespace kelv {

bool TKelvApplication::NotifyGuarded(const std::function<bool()>& dispatch) {
  bool result = false;
  Guarded([&] { result = dispatch(); });
  return result;
}

bool TKelvApplication::notify(QObject* receiver, QEvent* event) {
  return NotifyGuarded([&] { return QApplication::notify(receiver, event); });
}

}  // namespace kelv
