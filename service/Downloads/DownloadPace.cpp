#include "service/Downloads/DownloadPace.h"

#include <algorithm>

namespace kelv {

uint64_t TDownloadPace::Free(const TSendProgress& p) {
  const uint64_t inFlight = p.Held > p.Unsent ? p.Held - p.Unsent : 0;
  return p.Window > inFlight ? p.Window - inFlight : 0;
}

bool TDownloadPace::Note(const TSendProgress& progress, int64_t nowMs) {
  if (!progress.WindowKnown) {
    const bool moved = progress.Acked != ackedSeen_;
    ackedSeen_ = progress.Acked;
    return moved;
  }
  const uint64_t free = Free(progress), edge = Edge(progress);
  if (!started_) {
    started_ = true;
    mark_ = edge;
    widest_ = free;
    spanStartMs_ = beforeStartMs_ = nowMs;
    return false;
  }
  if (nowMs - spanStartMs_ >= kPaceSpanMs) {
    const bool next = nowMs - spanStartMs_ < 2 * kPaceSpanMs;
    takenBefore_ = next ? takenNow_ : 0;
    beforeStartMs_ = next ? spanStartMs_ : nowMs - kPaceSpanMs;
    takenNow_ = 0;
    spanStartMs_ = nowMs;
  }
  widest_ = std::max(widest_, free);
  // A client whose whole buffer is smaller than two steps shows its takes
  // in smaller ones.
  const uint64_t step = std::max<uint64_t>(1, std::min(kPaceStep, widest_ / 2));
  // The edge only moves on: a client's kernel never takes back room it
  // announced.
  if (edge < mark_ + step) return false;
  if (heldBack_) {
    // Room beyond what the client held is its buffer growing, not a take.
    takenNow_ += std::min(edge - mark_, heldAtMark_);
    // A client takes in lumps as large as what it holds: over a second at
    // least, lest one lump look like a fast pace.
    const int64_t over = std::max<int64_t>(nowMs - beforeStartMs_, 1000);
    const uint64_t pace =
        (takenBefore_ + takenNow_) * static_cast<uint64_t>(kPaceSpanMs) / static_cast<uint64_t>(over);
    unreadBound_ = std::clamp(pace, kPaceUnreadFloor, kDownloadHeldBound);
  }
  heldBack_ = false;
  probed_ = false;
  mark_ = edge;
  heldAtMark_ = widest_ - free;
  return true;
}

bool TDownloadPace::Room(const TSendProgress& progress, uint64_t bytes, int64_t nowMs) {
  if (!progress.WindowKnown || !started_) return true;
  const uint64_t free = Free(progress);
  const uint64_t unread = widest_ > free ? widest_ - free : 0;
  if (unread + bytes <= UnreadBound()) return true;
  if (!heldBack_) {
    heldBack_ = true;
    heldBackSinceMs_ = nowMs;
  }
  // A client's kernel announces room its program made by reading only when
  // the room has grown by half, or in reply to something: while all it was
  // sent is acknowledged, one block asks sooner than the kernel's question.
  const bool allAcknowledged = progress.Held <= progress.Unsent;
  if (probed_ || !allAcknowledged || nowMs - heldBackSinceMs_ < kPaceProbeAfterMs) return false;
  probed_ = true;
  return true;
}

void TDownloadPace::Sending(const TSendProgress& progress, uint64_t bytes) {
  if (!progress.WindowKnown || !started_) return;
  // What the client showed but did not make a step of is the kernel's
  // bookkeeping of the blocks before: it must not add up over many blocks
  // into a take nobody made.
  mark_ = std::max(mark_, Edge(progress));
  const uint64_t free = Free(progress);
  heldAtMark_ = (widest_ > free ? widest_ - free : 0) + bytes;
}

uint64_t TDownloadPace::UnreadBound() const { return unreadBound_; }

}  // namespace kelv
