/*
 * Queues calls on a Qt object's event loop, so fn never runs inside Post itself.
 */
#include "service/GetResult/WindowPoster.h"

#include <QMetaObject>
#include <QObject>

namespace kelv {

void TWindowPoster::Post(std::function<void()> fn) {
  QObject* context = context_.data();
  if (context == nullptr) return;
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

}  // namespace kelv
