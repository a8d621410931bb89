/*
 * Runs functions posted from any thread on the thread of the receiving object, by wrapping each in
 * a private Qt event that event() unpacks.
 */
#include "console/QueuedCalls.h"

#include <QCoreApplication>
#include <QEvent>
#include <utility>

#include "platform/ThreadCheck.h"

namespace kelv {
namespace {

QEvent::Type CallEventType() {
  // Registered once, at first use; C++ makes this initialization safe between threads.
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class TCallEvent : public QEvent {
 public:
  explicit TCallEvent(std::function<void()> call) : QEvent(CallEventType()), call_(std::move(call)) {}
  // Also when Qt drops the event unrun: the call's parts are taken over
  // before they are destroyed.
  ~TCallEvent() override { MarkTakenOver(this); }
  TCallEvent(const TCallEvent&) = delete;
  TCallEvent& operator=(const TCallEvent&) = delete;

  void Run() {
    if (call_) call_();
  }

 private:
  std::function<void()> call_;
};

}  // namespace

void TQueuedCalls::Post(std::function<void()> call) {
  auto* e = new TCallEvent(std::move(call));
  // Must come before postEvent: from then on Qt owns the event and may already have run and
  // deleted it.
  MarkHandedOver(e);
  QCoreApplication::postEvent(this, e);
}

bool TQueuedCalls::event(QEvent* e) {
  MarkTakenOver(e);
  if (e->type() != CallEventType()) return QObject::event(e);
  static_cast<TCallEvent*>(e)->Run();
  return true;
}

}  // namespace kelv
