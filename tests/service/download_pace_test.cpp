// A connection's download pace, read from what its kernel says: room the
// client makes is a take, room that only looks new (the kernel rounding, a
// buffer growing) is not, and the blocks a client holds unread are kept to
// what it takes in a while.
#include <gtest/gtest.h>

#include <cstdint>

#include "service/Downloads/DownloadPace.h"

namespace kelv {
namespace {

constexpr uint64_t kBlock = 4176;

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

// The client is sent Lump and holds it unread; the next block waits at Ms.
void SendAndHold(TDownloadPace& pace, Kernel& k, uint64_t lump, int64_t ms) {
  pace.Sending(k.Now(), lump);
  k.Delivered(lump, k.window - lump);
  EXPECT_FALSE(pace.Room(k.Now(), kBlock, ms));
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
    ASSERT_TRUE(pace.Room(k.Now(), kBlock, 0));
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
// that must never add up to a take, and the client gets only its few blocks.
TEST(DownloadPace, ANeverReaderShowsNoTakeAndGetsOnlyTheFloor) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 105472};
  pace.Note(k.Now(), 0);
  uint64_t sent = 0;
  for (int64_t ms = 20; ms < 60000; ms += 20) {
    EXPECT_FALSE(pace.Note(k.Now(), ms)) << ms;
    if (!pace.Room(k.Now(), kBlock, ms)) continue;
    pace.Sending(k.Now(), kBlock);
    sent += kBlock;
    // 1100 bytes of each block's room come back.
    k.Delivered(kBlock, k.window - kBlock + 1100);
  }
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, kPaceUnreadFloor * 2);
  EXPECT_EQ(pace.UnreadBound(), kPaceUnreadFloor);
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
  // A client held back with 16 000 bytes unread reads them all while its
  // buffer grows by 300 000: it took 16 000, no more.
  SendAndHold(pace, k, 16000, 200);
  k.window = 500000;
  EXPECT_TRUE(pace.Note(k.Now(), 1000));
  EXPECT_EQ(pace.UnreadBound(), 160000u);
}

// What a client may hold unread follows the pace it takes at: a lump taken
// at once after a long wait is a slow pace, the same lump within a second
// a fast one.
TEST(DownloadPace, TheUnreadBoundFollowsThePace) {
  struct Case {
    const char* what;
    int64_t takenAtMs;
    uint64_t bound;
  };
  const uint64_t lump = 16000;
  const Case cases[] = {
      {"within half a second (counted over one)", 500, lump * 10},
      {"after two seconds", 2000, lump * 5},
      {"after five", 5000, lump * 2},
      {"after 15 s", 15000, kPaceUnreadFloor},
      {"after 22 s (counted over the last 12)", 22000, kPaceUnreadFloor},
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
  // Never past what the kernel may hold for the connection.
  TDownloadPace pace;
  Kernel k{0, 0, 0, 4u << 20};
  pace.Note(k.Now(), 0);
  SendAndHold(pace, k, 3u << 20, 0);
  k.window = 4u << 20;
  EXPECT_TRUE(pace.Note(k.Now(), 1000));
  EXPECT_EQ(pace.UnreadBound(), kDownloadHeldBound);
}

// While no block has had to wait, room that comes back with every block
// tells nothing of the pace: a buffer still growing announces as much for a
// client that reads nothing. The bound stays where it was.
TEST(DownloadPace, TakesWhileNothingWaitedLeaveTheBound) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 64512};
  pace.Note(k.Now(), 0);
  for (int64_t ms = 20; ms <= 2000; ms += 20) {
    pace.Note(k.Now(), ms);
    ASSERT_TRUE(pace.Room(k.Now(), kBlock, ms)) << ms;
    pace.Sending(k.Now(), kBlock);
    k.Delivered(kBlock, k.window + 1024);
  }
  EXPECT_EQ(pace.UnreadBound(), kPaceUnreadFloor);
}

// A client that reads what it gets at once shows the pace it was once held
// back at; its later takes, with nothing waiting, leave the bound there.
TEST(DownloadPace, AClientThatReadsAtOnceKeepsItsBound) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 105000};
  pace.Note(k.Now(), 0);
  SendAndHold(pace, k, 16000, 200);
  k.window = 105000;
  EXPECT_TRUE(pace.Note(k.Now(), 200));
  const uint64_t bound = pace.UnreadBound();
  EXPECT_EQ(bound, 160000u);
  for (int64_t ms = 220; ms <= 30000; ms += 20) {
    ASSERT_TRUE(pace.Room(k.Now(), kBlock, ms)) << ms;
    pace.Sending(k.Now(), kBlock);
    k.Delivered(kBlock, 105000);
    EXPECT_TRUE(pace.Note(k.Now(), ms + 10));
  }
  EXPECT_EQ(pace.UnreadBound(), bound);
}

// A client held back with all it was sent acknowledged gets one block that
// asks for its room, after 40 ms, and no more until it shows
// a take; none while anything is in flight.
TEST(DownloadPace, AHeldBackClientGetsOneBlockThatAsksForItsRoom) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 105000};
  pace.Note(k.Now(), 0);
  SendAndHold(pace, k, 16000, 1000);
  EXPECT_FALSE(pace.Room(k.Now(), kBlock, 1000 + kPaceProbeAfterMs - 1));
  k.held = 1;
  EXPECT_FALSE(pace.Room(k.Now(), kBlock, 1000 + kPaceProbeAfterMs));
  k.held = 0;
  EXPECT_TRUE(pace.Room(k.Now(), kBlock, 1000 + kPaceProbeAfterMs));
  pace.Sending(k.Now(), kBlock);
  k.Delivered(kBlock, k.window - kBlock);
  EXPECT_FALSE(pace.Note(k.Now(), 1200));
  EXPECT_FALSE(pace.Room(k.Now(), kBlock, 5000));
  // The client read it all: the next hold starts its own wait.
  k.window = 105000;
  EXPECT_TRUE(pace.Note(k.Now(), 6000));
  SendAndHold(pace, k, 60000, 6020);
  EXPECT_TRUE(pace.Room(k.Now(), kBlock, 6020 + kPaceProbeAfterMs));
}

TEST(DownloadPace, RoomIsWhatTheClientHoldsUnreadAgainstTheBound) {
  TDownloadPace pace;
  Kernel k{0, 0, 0, 100000};
  pace.Note(k.Now(), 0);
  // Bytes in flight count as held: the client's kernel will hold them.
  k.held = kPaceUnreadFloor - kBlock;
  EXPECT_TRUE(pace.Room(k.Now(), kBlock, 0));
  k.held += 1;
  EXPECT_FALSE(pace.Room(k.Now(), kBlock, 0));
  // Bytes not yet sent take no room of the client's yet.
  k.unsent = 1;
  EXPECT_TRUE(pace.Room(k.Now(), kBlock, 0));
  // A client whose whole buffer is below the bound is limited by its window
  // alone, as the kernel limits it.
  TDownloadPace small;
  Kernel s{0, 0, 0, 2048};
  small.Note(s.Now(), 0);
  s.window = 0;
  EXPECT_TRUE(small.Room(s.Now(), kBlock, 0));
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
  EXPECT_TRUE(pace.Room(k.Now(), kBlock, 0));
}

}  // namespace
}  // namespace kelv
