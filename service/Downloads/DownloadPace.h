#pragma once
// How much one connection's client takes of its download blocks, judged by
// what its kernel tells ours: the room it announces for more data.
//
// A client's kernel makes room only when its program has read the whole of a
// buffer the kernel joined from the segments that arrived, and announces the
// room only in reply to something. So the blocks a client has not taken are
// kept to what it took in the last ten seconds (at least a few blocks), and
// the connection's kernel asks the client for its room every second while
// nothing else goes (TClientSocket::AskForWindow). Then even a client that
// reads a block every few seconds shows it well within the idle time, and
// one that reads nothing shows nothing once it has its few blocks.
//
// What a client holds unread is an estimate: the widest room it ever
// announced less the room it announces now. A client's kernel may lower the
// room it announces at any time (it caps the window by what its memory
// accounting allows), and then a client that has read everything still
// looks full. So the estimate only ever slows a client: one held back with
// all it was sent acknowledged gets a block that asks for its room, after
// 40 ms, and again once in two thirds of the idle time for as long as it
// shows no take. Its kernel's acknowledgement of such a block shows whether it had
// room. Those blocks do not restart the idle clock: only room the client
// makes does.
//
// Where the kernel cannot tell the room (the test double, an old kernel),
// every byte the client acknowledges counts as taken, as before.

#include <cstdint>

#include "service/Intake/ClientSocket.h"

namespace kelv {

// Bytes the kernel may hold unacknowledged for one connection before its
// blocks wait, and the most a client may hold unread. Without it the
// kernel's send buffer grows to megabytes for a client that takes nothing.
// It still lets a connection's eight jobs go at their full pace to a client
// 150 ms away.
inline constexpr uint64_t kDownloadHeldBound = 256 << 10;
// The fewest bytes a client may hold unread, whatever it has taken: four
// blocks with their headers.
inline constexpr uint64_t kPaceUnreadFloor = 16 << 10;
// A client may hold unread what it took in this long (or in a third of the
// idle time, when shorter, but never less than the shortest span): measured
// over the last ten to twenty seconds, scaled to ten (in the first ten, all
// it took).
inline constexpr int64_t kPaceSpanMs = 10000;
// A client that can show its takes only when its kernel is asked (once a
// second) must be let hold more than it takes between two questions, or
// what it may hold would only ever shrink.
inline constexpr int64_t kPaceShortestSpanMs = 3000;
// A client's kernel grows its buffer as the first bytes arrive, read or not:
// until it was sent this much, room beyond the widest yet that comes with
// new bytes is not taken for reading. Past it, a buffer grows only for a
// client that reads fast (and a slow one's has stopped growing).
inline constexpr uint64_t kPaceGrowthBytes = 64 << 10;
// Room that grows by less than this is the kernel rounding its figure, or
// the part of a block's room its bookkeeping left unused: not a take.
inline constexpr uint64_t kPaceStep = 2048;
// Seconds between the kernel's questions for the client's room: a client
// that has taken all it holds waits no longer than this for more.
inline constexpr int kWindowProbeSeconds = 1;
// A client held back this long with all it was sent acknowledged gets one
// block more before it shows a take: its kernel's acknowledgement of that
// block carries the room it has, so a client that reads at once waits this
// long, not a second, to show its pace: two turns of the send timer.
inline constexpr int64_t kPaceProbeAfterMs = 40;
// While the block that asks shows no take, another goes once in two thirds
// of the idle time (or this often without one): a client whose kernel
// lowered the room it announces shows its takes again within the idle
// time, while one that reads slowly is not sent more than it takes (what
// arrives while it still holds unread is joined to what it holds, and it
// shows nothing until it has read the whole), and one that reads nothing
// gets two blocks more before it is closed.
inline constexpr int64_t kPaceAskAgainNoIdleMs = 30000;

// What the pace allows a connection now.
enum class TPaceRoom {
  None,  // the client holds as much unread as it may
  Block, // a block within what the client may hold
  Ask,   // one block that asks a held-back client for its room
};

class TDownloadPace {
 public:
  // Notes what the kernel says of the connection at NowMs (monotonic). True
  // when it shows that the client has taken something since the last time
  // it did.
  bool Note(const TSendProgress& progress, int64_t nowMs);
  // Whether a block reply of Bytes may go at NowMs without the client
  // holding more unread than it took in a while, or as a block that asks a
  // held-back client for its room. IdleMs: the idle time (0: none). The
  // kernel's own bounds (bytes held, bytes unsent) are the caller's.
  TPaceRoom Room(const TSendProgress& progress, uint64_t bytes, int64_t nowMs, int64_t idleMs);
  // A block goes now: what the client shows from here on is measured from
  // the progress noted last.
  void Sending(const TSendProgress& progress, uint64_t bytes);
  // Bytes the client may hold unread now, with an idle time of IdleMs (0:
  // none): what it took in the last ten seconds, or in a third of the idle
  // time when that is shorter (three seconds at least), so that it shows
  // what it reads well within the idle time.
  uint64_t UnreadBound(int64_t idleMs = 0) const;
  // What the client holds unread, as far as the kernel shows (bytes in
  // flight and not yet sent included).
  uint64_t Unread(const TSendProgress& progress) const;

 private:
  static uint64_t Edge(const TSendProgress& p) { return p.Acked + p.Window; }
  static uint64_t Free(const TSendProgress& p);
  // When the next block that asks may go, after the last one.
  static int64_t AskAgainAfterMs(int64_t idleMs);

  bool started_ = false;
  // Acknowledged at the last note, and at the first.
  uint64_t ackedSeen_ = 0;
  uint64_t ackedAtStart_ = 0;
  // What the client was sent up to its last take, less what it then still
  // held by the room it announced: all it was sent beyond this it holds
  // unread until it shows another. A client's kernel often announces less
  // room taken than it was sent (its accounting rounds, and while its
  // buffer still grows the room grows with every block it is sent, read
  // or not), so the room alone would let a reader of a block now and then
  // be sent far more than it reads within the idle time.
  uint64_t base_ = 0;
  // The right edge of the client's room when it last showed a take, or when
  // a block last went.
  uint64_t mark_ = 0;
  // The largest room seen: the client's buffer, empty.
  uint64_t widest_ = 0;
  // What the client held at the mark: no take counts for more.
  uint64_t heldAtMark_ = 0;
  // Set when a block had to wait for the client since its last take. Only
  // such takes tell its pace, and only they move the bound: while its buffer
  // still grows, its kernel announces new room for every block it is sent,
  // read or not, and a client that reads at once shows no pace at all.
  bool heldBack_ = false;
  int64_t heldBackSinceMs_ = 0;
  // A block asked for the room since the last take, and when the last went.
  bool asked_ = false;
  int64_t lastAskMs_ = 0;
  // Acknowledged when the last went: the client has it once this moves.
  uint64_t ackedAtAsk_ = 0;

  // Taken in this span and the one before, and when the two began.
  uint64_t takenNow_ = 0;
  uint64_t takenBefore_ = 0;
  int64_t spanStartMs_ = 0;
  int64_t beforeStartMs_ = 0;
  // What the client took in ten seconds, as last measured.
  uint64_t pace_ = 0;
};

}  // namespace kelv
