#pragma once
// Runs the settings dialog's connection test on a thread of its own, so that
// an address that never answers leaves the console usable. The result and
// the client's timeout question come back to the window thread.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "console/QueuedCalls.h"
#include "console/UpperLinks.h"

class QWidget;

namespace kelv {

class TLinkTestRunner : public QObject {
  Q_OBJECT
 public:
  // owner: the window the timeout question is shown over.
  explicit TLinkTestRunner(QWidget* owner);
  // A test still running is left to end by itself (its connect and receive
  // are bounded); a question it waits for is answered No.
  ~TLinkTestRunner() override;

  bool Busy() const { return busy_; }
  // Starts a test; done runs on the window thread with the result. False
  // while another test runs.
  bool Start(const std::string& caption, const TUpperLinkValues& params,
             std::function<void(const TLinkTestResult&)> done);

  // Waits until no test thread of any runner is left, at most timeout.
  // True when none is.
  static bool WaitForIdle(int timeoutMs);

  // The link library the tests use (tests of the runner); nullptr: the real one.
  ISyncLinkLibrary* Library = nullptr;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  QPointer<QWidget> owner_;
  bool busy_ = false;
  // The question and the result come back through it; the test's thread
  // posts only while the runner is not closing (under the shared lock).
  TQueuedCalls calls_;
};

}  // namespace kelv
