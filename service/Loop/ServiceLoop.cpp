/*
 * Runs the io_context either on its own thread, between Start and Stop, or by hand through Poll
 * and RunFor, which return 0 while that thread exists. RunSync posts a wrapper and blocks until
 * the loop has run it, carrying an exception back to the caller.
 */
#include "service/Loop/ServiceLoop.h"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace kelv {

TServiceLoop::TServiceLoop() = default;

TServiceLoop::~TServiceLoop() { Stop(); }

void TServiceLoop::Start() {
  if (thread_.joinable()) return;
  context_.restart();
  // Without the work guard, run would return once no work was left, ending the thread.
  work_.emplace(context_.get_executor());
  thread_ = std::thread([this] {
    loopThread_ = std::this_thread::get_id();
    context_.run();
  });
}

void TServiceLoop::Stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  context_.stop();
  thread_.join();
  loopThread_ = std::thread::id();
  context_.restart();
}

bool TServiceLoop::OnLoopThread() const {
  if (!thread_.joinable()) return true;
  return loopThread_.load() == std::this_thread::get_id();
}

void TServiceLoop::RunSync(const std::function<void()>& fn) {
  if (OnLoopThread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  Post([&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    // Held through notify_all, so the caller cannot wake and destroy cv while it is still in use.
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

size_t TServiceLoop::Poll() {
  if (thread_.joinable()) return 0;
  const size_t n = context_.poll();
  // Running out of work stops the context, and a stopped one runs nothing until restarted.
  if (context_.stopped()) context_.restart();
  return n;
}

size_t TServiceLoop::RunFor(int ms) {
  if (thread_.joinable()) return 0;
  const size_t n = context_.run_for(std::chrono::milliseconds(ms));
  if (context_.stopped()) context_.restart();
  return n;
}

}  // namespace kelv
