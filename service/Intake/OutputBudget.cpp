/*
 * Keeps one running total of the bytes queued for clients and acts on it from the loop. Charge
 * moves the total from whichever thread calls it and posts a heap trim once enough has been
 * released, while RequestShed posts a pass that closes stalled connections. Posted work and timers
 * hold weak references, so they do nothing once the budget is gone. That needs the budget to be
 * owned by a shared_ptr.
 */
#include "service/Intake/OutputBudget.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "service/Intake/ClientListener.h"

namespace kelv {

TOutputBudget::TOutputBudget(asio::io_context& context, size_t limit, int64_t stallMs)
    : Limit(limit), StallMs(stallMs), context_(context) {}

void TOutputBudget::Charge(size_t before, size_t after) {
  if (after > before) {
    const size_t now = total_.fetch_add(after - before, std::memory_order_relaxed) + (after - before);
    size_t peak = peak_.load(std::memory_order_relaxed);
    // A failed exchange reloads the peak, so the loop ends once this total or a higher one is
    // stored.
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  } else if (before > after) {
    total_.fetch_sub(before - after, std::memory_order_relaxed);
    const size_t freed = released_.fetch_add(before - after, std::memory_order_relaxed) + (before - after);
    // The exchange lets one thread post the trim; until Trim clears the flag, further releases
    // only add to the count.
    if (freed >= kTrimAfterBytes && !trimPosted_.exchange(true)) {
      std::weak_ptr<TOutputBudget> weak = weak_from_this();
      asio::post(context_, [weak] {
        if (auto self = weak.lock()) self->Trim();
      });
    }
  }
}

void TOutputBudget::Trim() {
  const int64_t now = CurrentClock().MonotonicMs();
  // The first trim runs at once. A later one waits out the rest of the span: 4000 ms after the
  // last, the timer is set for 6000 ms.
  const int64_t wait = trimmed_ ? lastTrimMs_ + kTrimSpanMs - now : 0;
  if (wait > 0) {
    auto timer = std::make_shared<asio::steady_timer>(context_, std::chrono::milliseconds(wait));
    std::weak_ptr<TOutputBudget> weak = weak_from_this();
    // The handler holds the timer itself; without that the timer would be destroyed on return and
    // its wait cancelled.
    timer->async_wait([timer, weak](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      if (ec) {
        self->trimPosted_ = false;
        return;
      }
      self->Trim();
    });
    return;
  }
  trimmed_ = true;
  lastTrimMs_ = now;
  released_ = 0;
  trimPosted_ = false;
  ::malloc_trim(0);
}

void TOutputBudget::Join(const std::shared_ptr<TWSocketClient>& client) {
  std::lock_guard<std::mutex> g(lock_);
  members_.emplace(client.get(), client);
}

void TOutputBudget::Leave(TWSocketClient* client) {
  std::lock_guard<std::mutex> g(lock_);
  members_.erase(client);
}

void TOutputBudget::RequestShed() {
  if (shedPosted_.exchange(true)) return;
  std::weak_ptr<TOutputBudget> weak = weak_from_this();
  asio::post(context_, [weak] {
    if (auto self = weak.lock()) {
      // Cleared before the pass, so a request arriving while it runs posts another.
      self->shedPosted_ = false;
      self->Shed();
    }
  });
}

int TOutputBudget::Shed() {
  const int64_t now = CurrentClock().MonotonicMs();
  int closed = 0;
  std::pair<std::shared_ptr<TWSocketClient>, size_t> heaviest;
  if (Over()) {
    std::vector<std::shared_ptr<TWSocketClient>> all;
    {
      std::lock_guard<std::mutex> g(lock_);
      all.reserve(members_.size());
      // The strong references keep the clients alive after the lock is released.
      for (const auto& m : members_)
        if (auto c = m.second.lock()) all.push_back(std::move(c));
    }
    std::vector<std::pair<size_t, std::shared_ptr<TWSocketClient>>> idle;
    for (auto& c : all) {
      size_t held = 0;
      if (c->TakesNothing(now, StallMs, held)) idle.emplace_back(held, std::move(c));
    }
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [held, c] : idle) {
      // The total is read again before each close, so stalled connections are spared once it is
      // back within the limit.
      if (!Over()) break;
      if (closed == 0) heaviest = {c, held};
      c->CloseForBudget();
      ++closed;
    }
  }
  // A pass that closed nothing can still bring out a held line, then without a client.
  if (const int64_t n = closed > 0 ? log_.Note(now, closed) : log_.Due(now)) {
    lineHeld_ = false;
    if (OnShedLine) OnShedLine(closed > 0 ? heaviest.first.get() : nullptr, closed > 0 ? heaviest.second : 0, n);
  } else if (closed > 0) {
    lineHeld_ = true;
  }
  if (Over() || lineHeld_) ArmRetry();
  return closed;
}

// While the total stays over the bound, the connections still inside their
// grace are looked at again; a line held back comes out once its span ends.
void TOutputBudget::ArmRetry() {
  if (retryArmed_) return;
  retryArmed_ = true;
  // A quarter of the stall time, kept between 10 ms and a second: 2000 ms gives 500.
  const auto after = std::chrono::milliseconds(std::clamp<int64_t>(StallMs / 4, 10, 1000));
  auto timer = std::make_shared<asio::steady_timer>(context_, after);
  std::weak_ptr<TOutputBudget> weak = weak_from_this();
  timer->async_wait([timer, weak](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->retryArmed_ = false;
    if (!ec) self->Shed();
  });
}

}  // namespace kelv
