#pragma once
// Records of the service state whose content belongs to the units that use
// them (client intake, broadcast relay, downloads, configuration, worker).
// The state makes their storage once at start; those units add the fields.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/FuncTables.h"
#include "service/State/BroadcastClient.h"
#include "platform/Wipe.h"
#include "service/State/ClientHead.h"

namespace kelv {

class TClientSocket;
class TWSocketServer;
class TWSocket;

// Largest body the length field admits, and the body area of a stored request.
inline constexpr int32_t kMaxClientBody = 16484;
inline constexpr int32_t kBodySize = 16384;
// Room for two largest messages and 40 bytes more.
inline constexpr int32_t kConnBufferSize = 33168;

// One request that waits for its upper answer. Owned by its connection's
// pending list. ClientSocket is an identity only: it is compared, never used
// off the service loop.
struct TProcessData {
  TClientHead Head;
  // The request's body as it came (deciphered and inflated), at most
  // kBodySize bytes; BodyLen is its size.
  std::string Body;
  int32_t BodyLen = 0;
  int32_t RecvTime = 0;  // milliseconds of the day at which it was queued
  std::string Answer;
  std::string Station;
  int32_t ErrorCode = 0;
  std::string ErrorText;
  uint8_t Answered = 0;
  TClientSocket* ClientSocket = nullptr;
  // The fund account of this request (body field 2, at most 10 bytes, NUL
  // behind a shorter one): its answer is formatted with it, whatever later
  // requests of the same connection carry.
  char Account[10] = {};
  // The upper function the request was sent with (0 while unsent): an answer
  // of that function belongs to it before any other waiting request.
  int32_t UpperFunc = 0;
  // The request's own number in the upper header (nonzero, per slot): an
  // upper system that echoes it ties its answer to exactly this request.
  uint16_t SubId = 0;
  // The upper connection it went out on (the link's generation then), 0
  // while unsent: when that connection closes, its answer can never come.
  uint64_t SentLink = 0;
};

// What the upper link made of a request handed to it.
enum class TUpperSendResult : uint8_t {
  Sent,
  NotReady,  // no logged-in connection: nothing left
  TooLong,   // the encoded request would pass its limit
  Invalid,   // the codec refused the request
};

// A connection's waiting requests, oldest first. The list lives as long as
// its slot and is only emptied when the connection closes, so a link thread
// that found it through a ConnId can always lock it; under the lock it then
// checks that ConnId still names the connection that owns the list.
struct TPendingList {
  std::mutex Lock;
  ConnId OwnerConnId = 0;  // the slot's ConnId, written under Lock; 0 while free
  // The socket of that connection, for the threads that send its answers:
  // while OwnerConnId is theirs under Lock, the socket is alive.
  TClientSocket* OwnerSocket = nullptr;
  std::deque<std::unique_ptr<TProcessData>> Items;
  // The SubId of the slot's last request sent up. It runs on from one
  // connection of the slot to the next, so a late answer for an earlier
  // connection does not find a request of the same number.
  uint16_t LastSubId = 0;
};

// Age of a request queued at RecvTime (ms of the day) at the time of day Now:
// a request queued before midnight is one day younger than the plain difference.
inline int32_t PendingAgeMs(int32_t RecvTime, int32_t Now) {
  int32_t age = Now - RecvTime;
  if (age < 0) age += 86400000;
  return age;
}
inline constexpr int32_t kPendingMaxAgeMs = 8000;

// One client connection slot; free while it has no ClientSocket.
struct TClientConn {
  char ListenPort[6] = {};
  TClientSocket* ClientSocket = nullptr;
  int32_t Slot = 0;
  kelv::ConnId ConnId = 0;
  int32_t Serial = 0;
  int32_t Fill = 0;
  // The bytes of a partial message kept between reads: made when one must be
  // kept and given back once none is, so an idle connection holds no buffer.
  std::unique_ptr<std::array<char, kConnBufferSize>> Buffer;
  // While a read is framed: the bytes being framed (Buffer, or the intake's
  // scratch area when the connection kept nothing).
  char* Work = nullptr;
  uint8_t Handheld = 0;
  char Cipher = ' ';
  std::unique_ptr<TPendingList> Pending = std::make_unique<TPendingList>();
  char Account[10] = {};
  int32_t LastTime = 0;  // milliseconds of the day
  // Monotonic ms at which the partial message kept in Buffer began; 0 while
  // none is kept.
  int64_t PartialSince = 0;
  // Monotonic ms of the accept, and whether the client has shown itself
  // since, by a message that passed the header checks or by a keep-alive: a
  // connection that does neither is closed like a stale partial message.
  int64_t AcceptedAt = 0;
  bool MessageDone = false;
  // The client's address as the slots' share per address counts it (empty
  // when it could not be read).
  std::string Peer;
};

// Every slot's pending list by slot index, readable from any thread: a link
// thread finds a connection's list through its ConnId without touching
// ConnList, which the service loop may grow at the same time.
class TPendingDirectory {
 public:
  void Publish(int32_t slot, TPendingList* list) {
    if (slot >= 0 && slot < kMaxConnSlots) lists_[static_cast<size_t>(slot)].store(list);
  }
  // nullptr for a slot outside the table or not made yet.
  TPendingList* Find(int32_t slot) const {
    if (slot < 0 || slot >= kMaxConnSlots) return nullptr;
    return lists_[static_cast<size_t>(slot)].load();
  }
  void Clear() {
    for (auto& l : lists_) l.store(nullptr);
  }

 private:
  std::array<std::atomic<TPendingList*>, kMaxConnSlots> lists_{};
};


// One login-type request waiting for the worker. The worker answers on its
// own thread and sends only when the slot still has ConnId.
struct TLoginRequest {
  char ListenPort[6] = {};
  TClientSocket* ClientSocket = nullptr;  // identity only, as in TProcessData
  int32_t Slot = 0;
  char Account[10] = {};
  TClientHead Head;
  std::string Body;  // at most kBodySize bytes; BodyLen is its size
  int32_t BodyLen = 0;
  int32_t RecvTime = 0;  // milliseconds of the day
  kelv::ConnId ConnId = 0;
  std::string Station;  // the client's peer address
};

// The worker's queue: its own lock, as the worker takes from it on its thread.
struct TLoginQueue {
  std::mutex Lock;
  std::deque<std::unique_ptr<TLoginRequest>> Items;
};

// Slots are allocated once; a deque keeps every slot at its address when the
// list grows past its first size, so a slot held elsewhere stays valid.
inline constexpr int kConnSlots = 1024;
inline constexpr int kBroadcastSlots = 1024;

}  // namespace kelv
