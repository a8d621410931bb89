// A connection's download pace, read from what its kernel says: room the
// client makes is a take, room that only looks new (the kernel rounding, a
// buffer growing) is not, and the blocks a client holds unread are kept to
// what it takes in a while.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "service/Downloads/DownloadPace.h"

namespace kelv {
namespace {

constexpr uint64_t kBlock = 4176;
constexpr int64_t kIdleMs = 60000;

// The kernel's figures of one connection, as a test moves them.
struct Kernel {
  uint64_t acked = 0, held = 0, unsent = 0, window = 0;
  bool known = true;
  TSendProgress Now() const {
    TSendProgress p;
    p.Acked = acked;
    p.Held = held;
    p.Unsent = unsent;
    p.Window = window;
    p.WindowKnown = known;
    return p;
  }
  // A block reaches the client and is acknowledged; its kernel announces
  // Window afterwards.
  void Delivered(uint64_t bytes, uint64_t windowAfter) {
    acked += bytes;
    window = windowAfter;
  }
};

// Whether a block may go at Ms, within the bound or as one that asks.
bool Goes(TDownloadPace& pace, const Kernel& k, int64_t ms, int64_t idleMs = kIdleMs) {
  return pace.Room(k.Now(), kBlock, ms, idleMs) != TPaceRoom::None;
}

// The client is sent Lump and holds it unread; the next block waits at Ms.
void SendAndHold(TDownloadPace& pace, Kernel& k, uint64_t lump, int64_t ms) {
  pace.Sending(k.Now(), lump);
  k.Delivered(lump, k.window - lump);
  EXPECT_FALSE(Goes(pace, k, ms));
}

TEST(DownloadPace, TheFirstNoteIsNoTake) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 65536};
  EXPECT_FALSE(pace.Note(k.Now(), 0));
  EXPECT_FALSE(pace.Note(k.Now(), 10));
}

// The right edge of the client's room (acknowledged + window) moving on is a
// take only when it moves a step or more past the mark.
TEST(DownloadPace, RoomMadeIsATakeAndRoundingIsNot) {
  struct Case {
    const char* what;
    uint64_t windowAfter;  // the window after the block was acknowledged
    bool took;
  };
  // Before: the edge at 100000 + 40000; one block goes, then the client's
  // kernel acknowledges it.
  const Case cases[] = {
      {"the window shrinks by the whole block: nothing read", 40000 - kBlock, false},
      {"by most of it: the kernel's bookkeeping", 40000 - 3072, false},
      {"room made a byte short of a step", 40000 - kBlock + kPaceStep - 1, false},
      {"a step's room made", 40000 - kBlock + kPaceStep, true},
      {"the whole buffer freed", 105000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDownloadPace pace;
    Kernel k{100000, 0, 0, 40000};
    pace.Note(k.Now(), 0);
    ASSERT_TRUE(Goes(pace, k, 0));
    pace.Sending(k.Now(), kBlock);
    k.held = kBlock;
    EXPECT_FALSE(pace.Note(k.Now(), 20));
    k.held = 0;
    k.Delivered(kBlock, c.windowAfter);
    EXPECT_EQ(pace.Note(k.Now(), 40), c.took);
  }
}

// A client that reads nothing: each block's acknowledgement leaves a little
// more room than the block took (the kernel's bookkeeping). Over many blocks
// that must never add up to a take: it gets its few blocks, then only the
// blocks that ask for its room, further and further apart.
TEST(DownloadPace, ANeverReaderShowsNoTakeAndGetsOnlyTheFloor) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 105472};
  pace.Note(k.Now(), 0);
  uint64_t sent = 0;
  std::vector<int64_t> asks;
  for (int64_t ms = 20; ms < kIdleMs; ms += 20) {
    EXPECT_FALSE(pace.Note(k.Now(), ms)) << ms;
    const TPaceRoom room = pace.Room(k.Now(), kBlock, ms, kIdleMs);
    if (room == TPaceRoom::None) continue;
    if (room == TPaceRoom::Ask) asks.push_back(ms);
    pace.Sending(k.Now(), kBlock);
    sent += kBlock;
    // 1100 bytes of each block's room come back.
    k.Delivered(kBlock, k.window - kBlock + 1100);
  }
  // The room that came back let one block more than the floor in.
  EXPECT_LE(sent - asks.size() * kBlock, kPaceUnreadFloor + kBlock);
  EXPECT_EQ(pace.UnreadBound(), kPaceUnreadFloor);
  // 40 ms after it was first held back, then once in two thirds of the idle
  // time.
  ASSERT_FALSE(asks.empty());
  const int64_t first = asks[0];
  std::vector<int64_t> after;
  for (const int64_t at : asks) after.push_back(at - first);
  EXPECT_EQ(after, (std::vector<int64_t>{0, kIdleMs * 2 / 3}));
}

// Room beyond the largest the client ever had is its buffer growing (or
// its first window opening), not a take: the bound does not grow for it.
TEST(DownloadPace, ABufferThatGrowsIsNoFastPace) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 14600};
  pace.Note(k.Now(), 0);
  k.window = 200000;
  EXPECT_TRUE(pace.Note(k.Now(), 100));
  EXPECT_EQ(pace.UnreadBound(), kPaceUnreadFloor);
  // A client held back with 40 000 bytes unread reads them all while its
  // buffer grows by 300 000: it took 40 000, no more.
  SendAndHold(pace, k, 40000, 200);
  k.window = 500000;
  EXPECT_TRUE(pace.Note(k.Now(), 1000));
  EXPECT_EQ(pace.UnreadBound(), 40000u);
}

// What a client may hold unread follows what it took in the last ten to
// twenty seconds, scaled to ten: a lump taken at once after a short wait
// counts for no more than itself, the same lump after a long one for less.
TEST(DownloadPace, TheUnreadBoundFollowsThePace) {
  struct Case {
    const char* what;
    int64_t takenAtMs;
    uint64_t bound;
  };
  const uint64_t lump = 64000;
  const Case cases[] = {
      {"within half a second: all it took in its first ten", 500, lump},
      {"after five", 5000, lump},
      {"after 15 s (counted over them)", 15000, lump * 10 / 15},
      {"after 22 s (counted over the last 12)", 22000, lump * 10 / 12},
      {"after 45 s (counted over the last 15)", 45000, lump * 10 / 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDownloadPace pace;
    Kernel k{0, 0, 0, 105000};
    pace.Note(k.Now(), 0);
    // The client is sent a lump, which it holds, and the next block waits...
    SendAndHold(pace, k, lump, 0);
    // ...and the kernel is looked at every second until it has read it all.
    for (int64_t ms = 1000; ms < c.takenAtMs; ms += 1000) EXPECT_FALSE(pace.Note(k.Now(), ms));
    k.window = 105000;
    EXPECT_TRUE(pace.Note(k.Now(), c.takenAtMs));
    EXPECT_EQ(pace.UnreadBound(), c.bound);
  }
  // A small lump leaves the floor; and never past what the kernel may hold
  // for the connection.
  const struct {
    uint64_t lump, bound;
  } sizes[] = {{14000, kPaceUnreadFloor}, {3u << 20, kDownloadHeldBound}};
  for (const auto& c : sizes) {
    TDownloadPace pace;
    Kernel k{0, 0, 0, 4u << 20};
    pace.Note(k.Now(), 0);
    SendAndHold(pace, k, c.lump, 0);
    k.window = 4u << 20;
    EXPECT_TRUE(pace.Note(k.Now(), 1000));
    EXPECT_EQ(pace.UnreadBound(), c.bound);
  }
}

// Room that comes back with every block tells nothing of the pace while a
// buffer still grows: it announces as much for a client that reads nothing.
// Until the client shows a take after it was held back, all it was sent
// counts as unread, and the bound stays where it was.
TEST(DownloadPace, TakesWhileNothingWaitedLeaveTheBound) {
  TDownloadPace pace;
  Kernel k{5000, 0, 0, 64512};
  pace.Note(k.Now(), 0);
  uint64_t sent = 0;
  for (int64_t ms = 20; ms <= 2000; ms += 20) {
    pace.Note(k.Now(), ms);
    if (pace.Room(k.Now(), kBlock, ms, kIdleMs) != TPaceRoom::Block) continue;
    pace.Sending(k.Now(), kBlock);
    sent += kBlock;
    k.Delivered(kBlock, k.window + 1024);
  }
  EXPECT_EQ(sent, kPaceUnreadFloor / kBlock * kBlock);
  EXPECT_EQ(pace.UnreadBound(), kPaceUnreadFloor);
}

// What a client holds unread counts every byte it was sent since it last
// showed a take, whatever room it announces: a kernel whose buffer grows as
// blocks arrive announces more room with each, read or not (a WAN's small
// segments grow it a block at a time), and one that rounds its accounting
// announces less taken than it was sent. Room announced with no new bytes,
// or within the widest yet, is room the client made.
TEST(DownloadPace, AllItWasSentSinceItsLastTakeIsUnread) {
  TDownloadPace pace;
  Kernel k{5000, 0, 0, 64512};
  pace.Note(k.Now(), 0);
  // Three blocks, each announced with 9 216 bytes more room: all three are
  // unread, and the next waits.
  for (int64_t ms = 20; ms <= 60; ms += 20) {
    ASSERT_TRUE(Goes(pace, k, ms)) << ms;
    pace.Sending(k.Now(), kBlock);
    k.Delivered(kBlock, k.window + 9216);
    pace.Note(k.Now(), ms + 10);
  }
  EXPECT_EQ(pace.Unread(k.Now()), 3 * kBlock);
  EXPECT_FALSE(Goes(pace, k, 80));
  // The client reads them all; its kernel answers the question for its room
  // with a window wider than any yet, and no new bytes: that is a take.
  k.window += 3 * kBlock;
  EXPECT_TRUE(pace.Note(k.Now(), 2000));
  EXPECT_EQ(pace.Unread(k.Now()), 0u);
  EXPECT_TRUE(Goes(pace, k, 2000));
  // A kernel that rounds: each block takes 3 072 bytes of room, and all of
  // each still counts.
  for (int64_t ms = 2020; ms <= 2060; ms += 20) {
    ASSERT_TRUE(Goes(pace, k, ms)) << ms;
    pace.Sending(k.Now(), kBlock);
    k.Delivered(kBlock, k.window - 3072);
    pace.Note(k.Now(), ms + 10);
  }
  EXPECT_EQ(pace.Unread(k.Now()), 3 * kBlock);
}

// A client asked for its room whose window, with everything acknowledged,
// is as wide as it ever was holds nothing, though the block that asked (the
// empty last block of a file) moved its edge by less than a step.
TEST(DownloadPace, AClientAskedWhoseRoomIsAsWideAsEverHoldsNothing) {
  // Three lumps, read at once while the buffer grows: held back by what it
  // was sent, until it is asked for its room with an empty last block.
  auto heldBackAndAsked = [](TDownloadPace& pace, Kernel& k) {
    pace.Note(k.Now(), 0);
    const std::pair<uint64_t, uint64_t> lumps[] = {{kBlock, 72704}, {kBlock, 100352}, {8000, 105472}};
    for (const auto& [bytes, w] : lumps) {
      pace.Sending(k.Now(), bytes);
      k.Delivered(bytes, w);
      pace.Note(k.Now(), 10);
    }
    EXPECT_EQ(pace.Room(k.Now(), kBlock, 20, kIdleMs), TPaceRoom::None);
    ASSERT_EQ(pace.Room(k.Now(), 80, 60, kIdleMs), TPaceRoom::Ask);
    pace.Sending(k.Now(), 80);
  };
  TDownloadPace pace;
  Kernel k{0, 0, 0, 65536};
  ASSERT_NO_FATAL_FAILURE(heldBackAndAsked(pace, k));
  k.Delivered(80, 105472);
  EXPECT_TRUE(pace.Note(k.Now(), 80));
  EXPECT_EQ(pace.Unread(k.Now()), 0u);
  EXPECT_EQ(pace.Room(k.Now(), kBlock, 100, kIdleMs), TPaceRoom::Block);
  // One that holds the block it was asked with announces less: no take.
  TDownloadPace held;
  Kernel h{0, 0, 0, 65536};
  ASSERT_NO_FATAL_FAILURE(heldBackAndAsked(held, h));
  h.Delivered(80, 105472 - 1024);
  EXPECT_FALSE(held.Note(h.Now(), 80));
  EXPECT_GT(held.Unread(h.Now()), kPaceUnreadFloor);
}

// Past its first bytes, a buffer grows only for a client that reads fast:
// room beyond the widest yet that comes with new bytes is its reading.
TEST(DownloadPace, PastItsFirstBytesAGrowingBufferIsAReader) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 200000};
  pace.Note(k.Now(), 0);
  int64_t ms = 0;
  // A reader that reads each block at once, its room back each time.
  auto block = [&](uint64_t windowAfter) {
    ms += 20;
    ASSERT_TRUE(Goes(pace, k, ms)) << ms;
    pace.Sending(k.Now(), kBlock);
    k.Delivered(kBlock, windowAfter);
    pace.Note(k.Now(), ms + 10);
  };
  while (k.acked < kPaceGrowthBytes) {
    block(200000 - kBlock);
    block(200000);
  }
  EXPECT_EQ(pace.Unread(k.Now()), 0u);
  // Its kernel grows its buffer as it reads: each block comes back with
  // 3 000 bytes more room than it ever had.
  uint64_t window = 200000;
  for (int i = 0; i < 10; ++i) block(window += 3000);
  EXPECT_EQ(pace.Unread(k.Now()), 0u);
}

// What a client may hold is what it took in ten seconds, or in a third of
// the idle time when that is shorter (three seconds at least), never below
// the floor.
TEST(DownloadPace, TheBoundIsWhatTheClientTakesInAThirdOfTheIdleTime) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 4u << 20};
  pace.Note(k.Now(), 0);
  SendAndHold(pace, k, 120000, 0);
  k.window = 4u << 20;
  EXPECT_TRUE(pace.Note(k.Now(), 1000));
  const struct {
    int64_t idleMs;
    uint64_t bound;
  } cases[] = {{0, 120000}, {60000, 120000}, {30000, 120000}, {15000, 60000}, {12000, 48000}, {6000, 36000},
               {2000, 36000}};
  for (const auto& c : cases) EXPECT_EQ(pace.UnreadBound(c.idleMs), c.bound) << c.idleMs;
}

// A client that reads what it gets at once shows the pace it was once held
// back at; its later takes, with nothing waiting, leave the bound there.
TEST(DownloadPace, AClientThatReadsAtOnceKeepsItsBound) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 105000};
  pace.Note(k.Now(), 0);
  SendAndHold(pace, k, 40000, 200);
  k.window = 105000;
  EXPECT_TRUE(pace.Note(k.Now(), 200));
  const uint64_t bound = pace.UnreadBound();
  EXPECT_EQ(bound, 40000u);
  for (int64_t ms = 220; ms <= 30000; ms += 20) {
    ASSERT_TRUE(Goes(pace, k, ms)) << ms;
    pace.Sending(k.Now(), kBlock);
    k.Delivered(kBlock, 105000);
    EXPECT_TRUE(pace.Note(k.Now(), ms + 10));
  }
  EXPECT_EQ(pace.UnreadBound(), bound);
}

// A client held back with all it was sent acknowledged gets a block that
// asks for its room after 40 ms; none while anything is in flight or while
// its window is shut. While that shows no take, another goes once in two
// thirds of the idle time. A take starts it all afresh.
TEST(DownloadPace, AHeldBackClientIsAskedForItsRoomUntilItShowsATake) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 105000};
  pace.Note(k.Now(), 0);
  SendAndHold(pace, k, 16000, 1000);
  const int64_t idle = 12000;
  auto room = [&](int64_t ms) { return pace.Room(k.Now(), kBlock, ms, idle); };
  auto ask = [&](int64_t ms) {
    ASSERT_EQ(room(ms - 1), TPaceRoom::None) << ms;
    k.held = 1;
    ASSERT_EQ(room(ms), TPaceRoom::None) << ms;
    k.held = 0;
    ASSERT_EQ(room(ms), TPaceRoom::Ask) << ms;
    pace.Sending(k.Now(), kBlock);
    // Acknowledged, and its room shrinks by the whole block: nothing read.
    k.Delivered(kBlock, k.window - kBlock);
    EXPECT_FALSE(pace.Note(k.Now(), ms + 100));
  };
  ask(1000 + kPaceProbeAfterMs);
  ask(9040);
  ask(17040);
  // A shut window is the kernel's to ask about.
  const uint64_t window = k.window;
  k.window = 0;
  EXPECT_EQ(room(25040), TPaceRoom::None);
  k.window = window;
  // The client read it all at 26 s: the next hold asks after 40 ms again.
  k.window = 105000;
  EXPECT_TRUE(pace.Note(k.Now(), 26000));
  SendAndHold(pace, k, 60000, 26020);
  ask(26020 + kPaceProbeAfterMs);
  ask(34060);
  // Without an idle time, every half minute.
  EXPECT_EQ(pace.Room(k.Now(), kBlock, 34060 + kPaceAskAgainNoIdleMs - 1, 0), TPaceRoom::None);
  EXPECT_EQ(pace.Room(k.Now(), kBlock, 34060 + kPaceAskAgainNoIdleMs, 0), TPaceRoom::Ask);
}

TEST(DownloadPace, RoomIsWhatTheClientHoldsUnreadAgainstTheBound) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 100000};
  pace.Note(k.Now(), 0);
  // Bytes in flight count as held: the client's kernel will hold them.
  k.held = kPaceUnreadFloor - kBlock;
  EXPECT_TRUE(Goes(pace, k, 0));
  k.held += 1;
  EXPECT_FALSE(Goes(pace, k, 0));
  // Bytes not yet sent count too: the client holds them as soon as they go.
  k.held -= 1;
  k.unsent = 1;
  EXPECT_TRUE(Goes(pace, k, 0));
  k.held += 1;
  EXPECT_FALSE(Goes(pace, k, 0));
  // A client whose whole buffer is below the bound is limited by its window
  // alone, as the kernel limits it.
  TDownloadPace small;
  Kernel s{0, 0, 0, 2048};
  small.Note(s.Now(), 0);
  s.window = 0;
  EXPECT_TRUE(Goes(small, s, 0));
}

// A client whose buffer is smaller than two steps shows its takes in
// smaller ones.
TEST(DownloadPace, ATinyBufferTakesInSmallSteps) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 3000};
  pace.Note(k.Now(), 0);
  pace.Sending(k.Now(), 3000);
  k.Delivered(3000, 0);
  EXPECT_FALSE(pace.Note(k.Now(), 20));
  k.window = 1500;
  EXPECT_TRUE(pace.Note(k.Now(), 40));
}

// Where the kernel cannot tell the window, any byte acknowledged is a take
// and only the kernel's own bounds hold the blocks back.
TEST(DownloadPace, WithoutTheWindowAcknowledgedBytesAreTheTakes) {
  TDownloadPace pace;
  Kernel k{0, 300000, 0, 0, false};
  EXPECT_FALSE(pace.Note(k.Now(), 0));
  k.acked = 8;
  EXPECT_TRUE(pace.Note(k.Now(), 20));
  EXPECT_FALSE(pace.Note(k.Now(), 40));
  EXPECT_TRUE(Goes(pace, k, 0));
}

}  // namespace
}  // namespace kelv
