#pragma once
// Hands a call from the worker thread to the window thread's event loop. The
// worker waits for the call with its own condition variable rather than a
// blocking queued connection, so that a stop on the window thread, which
// joins the worker, can never wait on a worker that waits on the window.

#include <QPointer>

#include <functional>

class QObject;

namespace kelv {

class TWindowPoster {
 public:
  // context lives on the window thread (the main window, or the application).
  explicit TWindowPoster(QObject* context) : context_(context) {}

  // Any thread: fn runs later on context's thread. Dropped when context has
  // gone.
  void Post(std::function<void()> fn);

 private:
  QPointer<QObject> context_;
};

}  // namespace kelv
