#pragma once
// The upper system's end of the synchronous link, for the simulated upper
// system and the tests: accepts connections, answers the registration with
// chosen algorithms and fresh connection keys, checks each request frame and
// answers it with the request's PacketId. Fault switches let a test make it
// misbehave in the ways the link must survive.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messaging/UpperHead.h"

namespace kelv {

// Ways to spoil the registration answer.
enum class RegFault {
  None,
  Short42,             // cut to 42 bytes
  WrongFlag,           // Flag 2
  NotAnswer,           // IsAnswer 0
  WrongFunc,           // UpperFunc other than -30000
  NonZeroReserved,
  NonZeroRetCode,
  OneKeyByte2,         // one-key flag 2
  OneKeyMismatch,      // one-key flag contrary to the cipher
  HashIndexPastEnd,
  NegativeHashIndex,
  CipherIndexPastEnd,
  NegativeCipherIndex,
  DigestSizeMismatch,
  NegativeKeyLen1,
  OversizeKeyLen1,     // L1 far past the answer's end
  NegativeKeyLen2,     // two-key ciphers only
  OversizeKeyLen2,     // two-key ciphers only
  TruncatedKeys,       // last key byte missing
  WrongSessionKeySize, // first key one byte longer than the cipher's
  NoAnswer,            // never answers the registration
};

struct SyncPeerFaults {
  RegFault registration = RegFault::None;
  bool resetEveryConnection = false;  // accept, then reset before reading anything
  int resetAfterRegistration = 0;     // this many connections: register, then reset
  int lateAnswers = 0;                // this many frames are answered after lateAnswerMs
  int lateAnswerMs = 0;
  int foreignPacketIds = 0;           // this many answers carry another PacketId
  int corruptDigests = 0;             // this many answers have their last digest byte changed
  int silentFrames = 0;               // this many frames get no answer
};

struct SyncPeerAnswer {
  int32_t retCode = 0;
  std::string body;
};

// The session the registration answer hands over.
struct SyncPeerSession {
  std::vector<uint8_t> sendKey;  // the client's enciphering key (the peer deciphers with it)
  std::vector<uint8_t> recvKey;  // the client's deciphering key (the peer enciphers with it)
};

class SyncLinkPeer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;      // 0: any free port
    int hashIndex = 1;      // check algorithm chosen for every connection
    int cipherIndex = 1;    // cipher chosen for every connection
    int presetCipher = 0;   // the cipher and key the connection keys travel under
    std::string presetKey;
  };
  using Handler = std::function<SyncPeerAnswer(const TUpperHead& request, const std::string& body)>;

  // Without a handler every request is answered with RetCode 0 and its own body.
  explicit SyncLinkPeer(Options options, Handler handler = {});
  ~SyncLinkPeer();
  SyncLinkPeer(const SyncLinkPeer&) = delete;
  SyncLinkPeer& operator=(const SyncLinkPeer&) = delete;

  bool Start(std::string* error = nullptr);
  void Stop();
  uint16_t Port() const { return port_; }
  void SetFaults(const SyncPeerFaults& faults);

  int Connections() const { return connections_; }
  int Registrations() const { return registrations_; }
  int FramesAnswered() const { return framesAnswered_; }
  int BadFrames() const { return badFrames_; }

  // The registration answer (header and body) for these options, with fresh
  // keys in *session; fault spoils it as named. Empty when an index of the
  // options is unknown.
  static std::string BuildRegistrationAnswer(const Options& options, RegFault fault,
                                             SyncPeerSession* session);
  // True when bytes are the 24-byte registration request.
  static bool IsRegistrationRequest(const uint8_t* data, int32_t len);
  // Enciphers and checks frames as the peer does, for tests that play the
  // peer by hand. Empty on failure.
  static std::string SealFrame(int hashIndex, int cipherIndex, const std::vector<uint8_t>& key,
                               const TUpperHead& head, const std::string& body, bool corruptDigest);
  // Deciphers and checks a frame; false when it does not check.
  static bool OpenFrame(int hashIndex, int cipherIndex, const std::vector<uint8_t>& key,
                        const uint8_t* data, int32_t len, TUpperHead* head, std::string* body);

 private:
  void AcceptLoop();
  void Serve(int handle);
  bool Take(int SyncPeerFaults::*counter);
  bool WaitStop(int ms);

  Options options_;
  Handler handler_;
  uint16_t port_ = 0;
  int listenHandle_ = -1;
  std::atomic<bool> running_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  SyncPeerFaults faults_;
  std::vector<std::thread> workers_;
  std::set<int> handles_;
  std::atomic<int> connections_{0};
  std::atomic<int> registrations_{0};
  std::atomic<int> framesAnswered_{0};
  std::atomic<int> badFrames_{0};
};

}  // namespace kelv
