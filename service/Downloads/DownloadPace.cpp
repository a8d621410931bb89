#include "service/Downloads/DownloadPace.h"

#include <algorithm>

namespace kelv {

// Room for more beyond all the kernel was given for the client, sent or not:
// bytes not yet sent will be the client's to hold as soon as they go.
uint64_t TDownloadPace::Free(const TSendProgress& p) { return p.Window > p.Held ? p.Window - p.Held : 0; }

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
    base_ = ackedSeen_ = ackedAtStart_ = progress.Acked;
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
  // Room beyond the widest yet, announced with new bytes, may be the
  // client's buffer growing as they arrive rather than anything it read.
  const bool grown = free > widest_ && progress.Acked != ackedSeen_ &&
                     progress.Acked - std::min(progress.Acked, ackedAtStart_) < kPaceGrowthBytes;
  ackedSeen_ = progress.Acked;
  widest_ = std::max(widest_, free);
  // A client whose whole buffer is smaller than two steps shows its takes
  // in smaller ones.
  const uint64_t step = std::max<uint64_t>(1, std::min(kPaceStep, widest_ / 2));
  // A client asked for its room that announces, with all it was sent
  // acknowledged, room as wide as it ever had holds nothing unread, however
  // little the block that asked moved its edge.
  const bool emptied = asked_ && progress.Acked > ackedAtAsk_ && progress.Held == 0 && free >= widest_ && !grown;
  // The edge only moves on: a client's kernel never takes back room it
  // announced.
  if (edge < mark_ + step && !emptied) return false;
  if (heldBack_) {
    // Room beyond what the client held is its buffer growing, not a take.
    takenNow_ += std::min(edge - mark_, heldAtMark_);
    // What it took in the last ten to twenty seconds, scaled to ten; in its
    // first ten, all it took: one lump read at once after a wait is no fast
    // pace.
    const int64_t over = std::max(nowMs - beforeStartMs_, kPaceSpanMs);
    pace_ = (takenBefore_ + takenNow_) * static_cast<uint64_t>(kPaceSpanMs) / static_cast<uint64_t>(over);
  }
  if (!grown) base_ = std::max(base_, progress.Acked - std::min(progress.Acked, widest_ - free));
  heldBack_ = false;
  asked_ = false;
  mark_ = edge;
  heldAtMark_ = Unread(progress);
  return true;
}

int64_t TDownloadPace::AskAgainAfterMs(int64_t idleMs) {
  return idleMs > 0 ? std::max<int64_t>(idleMs * 2 / 3, 1) : kPaceAskAgainNoIdleMs;
}

TPaceRoom TDownloadPace::Room(const TSendProgress& progress, uint64_t bytes, int64_t nowMs, int64_t idleMs) {
  if (!progress.WindowKnown || !started_) return TPaceRoom::Block;
  const uint64_t free = Free(progress);
  if (Unread(progress) + bytes <= UnreadBound(idleMs)) return TPaceRoom::Block;
  if (!heldBack_) {
    heldBack_ = true;
    heldBackSinceMs_ = nowMs;
  }
  // A client's kernel announces room its program made by reading only when
  // the room has grown by half, or in reply to something: while all it was
  // sent is acknowledged and it has any room, a block asks sooner than the
  // kernel's question, and asks again, once in two thirds of the idle time,
  // while it shows nothing.
  if (progress.Held > 0 || free == 0) return TPaceRoom::None;
  const bool due = !asked_ ? nowMs - heldBackSinceMs_ >= kPaceProbeAfterMs
                          : nowMs - lastAskMs_ >= AskAgainAfterMs(idleMs);
  if (!due) return TPaceRoom::None;
  asked_ = true;
  lastAskMs_ = nowMs;
  ackedAtAsk_ = progress.Acked;
  return TPaceRoom::Ask;
}

void TDownloadPace::Sending(const TSendProgress& progress, uint64_t bytes) {
  if (!progress.WindowKnown || !started_) return;
  // What the client showed but did not make a step of is the kernel's
  // bookkeeping of the blocks before: it must not add up over many blocks
  // into a take nobody made.
  mark_ = std::max(mark_, Edge(progress));
  heldAtMark_ = Unread(progress) + bytes;
}

uint64_t TDownloadPace::UnreadBound(int64_t idleMs) const {
  const int64_t span = idleMs > 0 ? std::clamp(idleMs / 3, kPaceShortestSpanMs, kPaceSpanMs) : kPaceSpanMs;
  // A pace of more than a terabyte in ten seconds is as good as any.
  const uint64_t bound = std::min<uint64_t>(pace_, uint64_t{1} << 40) * static_cast<uint64_t>(span) /
                         static_cast<uint64_t>(kPaceSpanMs);
  return std::clamp(bound, kPaceUnreadFloor, kDownloadHeldBound);
}

uint64_t TDownloadPace::Unread(const TSendProgress& progress) const {
  const uint64_t free = Free(progress);
  const uint64_t byRoom = widest_ > free ? widest_ - free : 0;
  const uint64_t sent = progress.Acked + progress.Held;
  return std::max(byRoom, sent > base_ ? sent - base_ : 0);
}

}  // namespace kelv
