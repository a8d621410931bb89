#pragma once
// Login and message codec of the asynchronous upper link.
//
// The login proves on both sides that they hold the link's shared secret
// without the secret ever crossing the wire:
//   client -> server  request: magic "KALQ", version, client nonce, client proof
//   server -> client  answer:  magic "KALA", version, status, server nonce, server proof
// The proofs are HMAC-SHA-256 under a key derived from the secret by HKDF; the
// server's proof covers both nonces and the client's proof, so an answer
// cannot be replayed into another login. Each direction then gets its own
// AES-256-GCM key (HKDF over the secret, salted with both nonces), and every
// message is sealed under a nonce made from a per-direction counter: a
// replayed, reordered, dropped or altered message no longer opens.
//
// Two layers live here: the session classes that both ends use
// (namespace kelv::linkcodec), and the calls the gateway makes, shaped as the
// link expects them, on a table of sessions per connection handle
// (namespace kelv::comm32a).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelv::linkcodec {

inline constexpr size_t kNonceBytes = 32;
inline constexpr size_t kProofBytes = 32;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kLoginRequestBytes = 4 + 1 + kNonceBytes + kProofBytes;
inline constexpr size_t kLoginAnswerBytes = 4 + 1 + 1 + kNonceBytes + kProofBytes;
// A secret shorter than this would let one recorded login be guessed offline.
inline constexpr size_t kMinSecretBytes = 16;

enum class Role { kClient, kServer };

// The keys and counters of one logged-in connection. Each direction keeps
// one cipher context, keyed once when the session is made and given only a
// fresh nonce per message. Sealing and opening use separate directions, so
// one thread may seal while another opens; each direction itself is not
// thread-safe.
class Session {
 public:
  Session(Role role, std::string_view secret, const unsigned char* clientNonce,
          const unsigned char* serverNonce);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Valid() const { return valid_; }
  // Appends the sealed form of plain (its size plus kTagBytes) to out.
  bool Seal(std::string_view plain, std::string& out, std::string* error);
  // Writes the sealed form of plain, exactly plain.size() + kTagBytes bytes, to out.
  bool Seal(std::string_view plain, unsigned char* out, std::string* error);
  // Opens one sealed message whose plain text must fit maxPlain bytes. A
  // failure leaves the receive counter where it was.
  bool Open(std::string_view sealed, size_t maxPlain, std::string& out, std::string* error);
  // The same into out (capacity bytes); plainLen gets the plain text's length.
  // On failure nothing of the message is left in out.
  bool Open(std::string_view sealed, unsigned char* out, size_t capacity, size_t& plainLen,
            std::string* error);

 private:
  struct CipherContext;
  bool valid_ = false;
  std::unique_ptr<CipherContext> send_;
  std::unique_ptr<CipherContext> recv_;
  uint64_t sendCounter_ = 0;
  uint64_t recvCounter_ = 0;
};

// The client half of one login.
class ClientLogin {
 public:
  ClientLogin() = default;
  ~ClientLogin();
  ClientLogin(const ClientLogin&) = delete;
  ClientLogin& operator=(const ClientLogin&) = delete;

  // Makes the login request (kLoginRequestBytes) under a fresh nonce.
  bool Start(std::string_view secret, std::string& request, std::string* error);
  // Checks the server's answer; the session on success, nullptr otherwise.
  // A login is finished once, whatever the outcome.
  std::unique_ptr<Session> Finish(std::string_view answer, std::string* error);

 private:
  void Wipe();
  bool started_ = false;
  std::string secret_;
  unsigned char authKey_[kKeyBytes]{};
  unsigned char clientNonce_[kNonceBytes]{};
  unsigned char clientProof_[kProofBytes]{};
};

// The server half: checks a login request and, when its proof holds, makes
// the accepting answer and the server's session. On failure answer holds the
// refusal to send before closing.
std::unique_ptr<Session> AnswerLogin(std::string_view secret, std::string_view request,
                                     std::string& answer, std::string* error);
// The answer that refuses a login.
std::string RefusalAnswer();

}  // namespace kelv::linkcodec

namespace kelv::comm32a {

// Buffer sizes the gateway gives these calls.
inline constexpr int32_t kLoginReqBufBytes = 2048;
inline constexpr int32_t kCodecErrorTextBytes = 256;
// An encoded request never leaves larger than this; a decoded answer's buffer.
inline constexpr int32_t kMaxEncodedBytes = 1024;
inline constexpr int32_t kMaxDecodedBytes = 32768;
// Sessions kept at once; the oldest one is wiped to make room.
inline constexpr size_t kMaxSessions = 64;

// The gateway's side of the codec: one login in progress and the sessions of
// logged-in connection handles. The secret is the deployment's
// asyncLinkSecret, read at each login. Encoding and decoding each have a lock
// of their own, so the loop that seals requests never waits for the link
// thread opening answers; the login calls and the session table have a third,
// held only briefly. Each caller passes its own error-text buffer. Results:
// nonzero success, 0 failure with a reason in errorText (kCodecErrorTextBytes,
// NUL-ended; never a secret or key).
class Codec {
 public:
  Codec() = default;
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // length: in, the capacity of buffer; out, the request's length.
  int GenerateLoginReq(char* buffer, int32_t& length, char* errorText);
  // Binds the session of the last login request to handle when the answer holds.
  int ProcessLoginAns(int32_t handle, const char* data, int32_t count, char* errorText);
  // outLen: in, the capacity of out; out, the length written.
  int Encode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
             char* errorText);
  int Decode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
             char* errorText);
  // Wipes the session of a handle whose connection has closed.
  void EndSession(int32_t handle);
  void EndAllSessions();

 private:
  // The session of a handle, or nullptr; under mu_.
  std::shared_ptr<linkcodec::Session> Find(int32_t handle);

  // Lock order: a direction's lock before mu_.
  std::mutex encodeMu_;  // every session's sealing side
  std::mutex decodeMu_;  // every session's opening side
  std::mutex mu_;        // the login in progress and the session table
  std::unique_ptr<linkcodec::ClientLogin> pending_;
  struct Entry {
    // Shared with a call that is sealing or opening with it, so that a
    // session ended meanwhile stays whole until that call returns.
    std::shared_ptr<linkcodec::Session> session;
    uint64_t order = 0;  // when it logged in, to find the oldest
  };
  std::map<int32_t, Entry> sessions_;
  uint64_t nextOrder_ = 0;
};

// The process-wide codec the link uses, and the calls on it.
Codec& DefaultCodec();
inline int GenerateLoginReq(char* buffer, int32_t& length, char* errorText) {
  return DefaultCodec().GenerateLoginReq(buffer, length, errorText);
}
inline int ProcessLoginAns(int32_t handle, const char* data, int32_t count, char* errorText) {
  return DefaultCodec().ProcessLoginAns(handle, data, count, errorText);
}
inline int Encode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
                  char* errorText) {
  return DefaultCodec().Encode(handle, data, count, out, outLen, errorText);
}
inline int Decode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
                  char* errorText) {
  return DefaultCodec().Decode(handle, data, count, out, outLen, errorText);
}
inline void EndSession(int32_t handle) { DefaultCodec().EndSession(handle); }

}  // namespace kelv::comm32a
