#pragma once
// Calls handed from any thread to the thread a window lives on, run there one
// by one in the order they were posted.
//
// Each call travels whole in an event of ours, written before Qt's queue
// takes it and read only once Qt has handed it over. Qt's queue locks in a
// way a thread checker cannot follow, so the hand-over is also marked for it.

#include <QObject>
#include <functional>

namespace kelv {

class TQueuedCalls : public QObject {
 public:
  // Lives on the thread that makes it. Calls not yet run when it goes are
  // dropped.
  TQueuedCalls() = default;
  TQueuedCalls(const TQueuedCalls&) = delete;
  TQueuedCalls& operator=(const TQueuedCalls&) = delete;

  // From any thread: `call` runs on this object's thread, from its event loop.
  void Post(std::function<void()> call);

 protected:
  bool event(QEvent* e) override;
};

}  // namespace kelv
