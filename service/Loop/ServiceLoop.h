#pragma once
// The service's own event loop: one thread running an Asio io_context. Every
// client and UDP socket event, every service timer, the upper link's posted
// messages, the start, the stop and the configuration load run on it; the
// window thread keeps only the widgets.
//
// Before Start (as in tests) nothing runs by itself: posted work waits until
// the owner pumps the loop with Poll, on the owner's thread, which then counts
// as the loop's thread.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace kelv {

class TServiceLoop {
 public:
  TServiceLoop();
  ~TServiceLoop();
  TServiceLoop(const TServiceLoop&) = delete;
  TServiceLoop& operator=(const TServiceLoop&) = delete;

  asio::io_context& Context() { return context_; }

  // Runs the loop on a thread of its own until Stop.
  void Start();
  // Ends the thread after the handler under way; what is still queued stays
  // queued (and is destroyed with the loop).
  void Stop();
  bool Threaded() const { return thread_.joinable(); }

  // True on the loop's thread, or on any thread while it has no thread.
  bool OnLoopThread() const;

  // Any thread: Fn runs later on the loop.
  void Post(std::function<void()> fn) { asio::post(context_, std::move(fn)); }
  // Any thread but the loop's: Fn runs on the loop and the caller waits for
  // it; on the loop's thread (or without a thread) it runs at once. The loop
  // never waits for another thread, so this cannot deadlock.
  void RunSync(const std::function<void()>& fn);

  // Without a thread: runs what is ready now. Returns the handlers run.
  size_t Poll();
  // Without a thread: runs handlers for at most Ms milliseconds.
  size_t RunFor(int ms);

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<std::thread::id> loopThread_{};
};

}  // namespace kelv
