#include "console/LinkTestRunner.h"

#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "console/DialogSupport.h"

namespace kelv {
namespace {

// Test threads outlive their dialog; whoever frees what they use (the
// algorithm lists) can wait for them here.
std::mutex runningLock;
std::condition_variable runningDone;
int running = 0;

}  // namespace

bool TLinkTestRunner::WaitForIdle(int timeoutMs) {
  std::unique_lock<std::mutex> g(runningLock);
  return runningDone.wait_for(g, std::chrono::milliseconds(timeoutMs), [] { return running == 0; });
}

// What the test's thread and the window share; it outlives whichever ends last.
struct TLinkTestRunner::Shared {
  std::mutex lock;
  std::condition_variable answered;
  bool closing = false;
  TQueuedCalls* calls = nullptr;  // the runner's, until it is closing
  bool haveAnswer = false;
  bool answer = false;
};

TLinkTestRunner::TLinkTestRunner(QWidget* owner)
    : QObject(owner), shared_(std::make_shared<Shared>()), owner_(owner) {
  shared_->calls = &calls_;
}

TLinkTestRunner::~TLinkTestRunner() {
  std::lock_guard<std::mutex> g(shared_->lock);
  shared_->closing = true;
  shared_->calls = nullptr;
  shared_->answered.notify_all();
}

bool TLinkTestRunner::Start(const std::string& caption, const TUpperLinkValues& params,
                            std::function<void(const TLinkTestResult&)> done) {
  if (busy_) return false;
  busy_ = true;
  QPointer<TLinkTestRunner> self(this);
  std::shared_ptr<Shared> shared = shared_;
  ISyncLinkLibrary* library = Library;

  // Runs on the test's thread: the question goes to the window thread and
  // the thread waits for the answer, or for the dialog to go.
  auto ask = [self, shared](const std::string& question) {
    {
      std::lock_guard<std::mutex> g(shared->lock);
      if (shared->closing) return false;
      shared->haveAnswer = false;
      shared->calls->Post([self, shared, question] {
        // With the dialog gone nobody is asked: the answer is No.
        const bool yes =
            self && ShowBox(self->owner_.data(), question, TBoxKind::Information, TBoxButtons::YesNo);
        std::lock_guard<std::mutex> g(shared->lock);
        shared->answer = yes;
        shared->haveAnswer = true;
        shared->answered.notify_all();
      });
    }
    std::unique_lock<std::mutex> g(shared->lock);
    shared->answered.wait(g, [&] { return shared->haveAnswer || shared->closing; });
    return shared->haveAnswer && !shared->closing && shared->answer;
  };

  {
    std::lock_guard<std::mutex> g(runningLock);
    ++running;
  }
  std::thread([self, shared, caption, params, ask, library, done = std::move(done)] {
    const TLinkTestResult result = TestUpperLink(caption, params, ask, library);
    {
      std::lock_guard<std::mutex> g(runningLock);
      --running;
      runningDone.notify_all();
    }
    std::lock_guard<std::mutex> g(shared->lock);
    if (shared->closing) return;
    shared->calls->Post([self, result, done] {
      if (!self) return;
      self->busy_ = false;
      if (done) done(result);
    });
  }).detach();
  return true;
}

}  // namespace kelv
