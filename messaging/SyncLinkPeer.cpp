/*
 * Plays the answering end of an enciphered link: it listens, hands each connection its keys, then
 * opens request frames and seals the answers. One thread accepts connections and gives each its
 * own worker, which runs Serve from the registration to the close. The static functions build and
 * check the messages without touching the object, so they work without Start. The workers share
 * the faults, the open handles and the thread list under mu_, while the counters and running_ are
 * atomic. Clearing running_ is what ends the loops, and Stop then collects the threads.
 */
#include "messaging/SyncLinkPeer.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "messaging/Comm32CDll.h"
#include "platform/AlgorismLib.h"
#include "platform/SyncTransport.h"

namespace kelv {
namespace {

namespace st = synctransport;

// A keyFlag other than 0 marks a cipher that uses one key for both directions; key2Size counts
// only when it is 0.
struct CipherInfo {
  int32_t keyFlag = 0, keySize = 0, key2Size = 0;
  algorism::CipherFn encrypt = nullptr, decrypt = nullptr;
};

bool LookCipher(int index, CipherInfo* c) {
  char name[algorism::kCipherNameSize];
  return algorism::QueryCipher(index, name, &c->keyFlag, &c->keySize, &c->key2Size, &c->encrypt,
                               &c->decrypt) != 0;
}

bool LookHash(int index, int32_t* digest, algorism::HashFn* fn) {
  char name[algorism::kHashNameSize];
  return algorism::QueryHash(index, name, digest, fn) != 0;
}

// Probes upwards from 0 to the first index the library refuses, so the result is itself an unknown
// index, which is what the past-the-end fault needs.
int CountCiphers() {
  CipherInfo c;
  int n = 0;
  while (LookCipher(n, &c)) ++n;
  return n;
}

int CountHashes() {
  int32_t d;
  algorism::HashFn f;
  int n = 0;
  while (LookHash(n, &d, &f)) ++n;
  return n;
}

// Runs a cipher entry point with the grow-and-call-again rule.
bool Run(algorism::CipherFn fn, const uint8_t* in, int32_t inLen, const uint8_t* key,
         std::vector<uint8_t>& out) {
  // The extra byte keeps the buffer non-empty even for empty input. When the function reports a
  // larger length, say 24 for a 17-byte buffer, the second call gets exactly that much room.
  out.resize(static_cast<size_t>(inLen) + 1);
  int32_t len = static_cast<int32_t>(out.size());
  fn(in, inLen, key, out.data(), &len);
  if (len > static_cast<int32_t>(out.size())) {
    out.resize(static_cast<size_t>(len));
    fn(in, inLen, key, out.data(), &len);
  }
  // A length that is negative or still too large after the second call counts as failure;
  // otherwise the buffer is cut to the bytes really written.
  if (len < 0 || len > static_cast<int32_t>(out.size())) return false;
  out.resize(static_cast<size_t>(len));
  return true;
}

std::vector<uint8_t> RandomKey(int32_t size) {
  std::vector<uint8_t> k(static_cast<size_t>(size < 0 ? 0 : size));
  if (!k.empty()) RAND_bytes(k.data(), static_cast<int>(k.size()));
  return k;
}

void PutI32(std::string& s, size_t at, int32_t v) {
  PutLe32(reinterpret_cast<uint8_t*>(&s[at]), static_cast<uint32_t>(v));
}

}  // namespace

SyncLinkPeer::SyncLinkPeer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

SyncLinkPeer::~SyncLinkPeer() { Stop(); }

bool SyncLinkPeer::IsRegistrationRequest(const uint8_t* data, int32_t len) {
  TUpperHead h;
  // The length test comes first, so that the read of data[19] stays inside the message. That byte
  // is the first of the 5 body bytes, after a 19-byte header.
  if (len != kRegisterRequestSize || !DecodeUpperHead(data, static_cast<size_t>(len), &h)) return false;
  return h.Flag == 1 && h.IsAnswer == 0 && h.UpperFunc == kRegisterFunc && h.BodyLen == 5 &&
         data[19] == '0';
}

std::string SyncLinkPeer::BuildRegistrationAnswer(const Options& o, RegFault fault,
                                                  SyncPeerSession* session) {
  CipherInfo chosen, preset;
  int32_t digest = 0;
  algorism::HashFn hashFn = nullptr;
  if (!LookCipher(o.cipherIndex, &chosen) || !LookCipher(o.presetCipher, &preset) ||
      !LookHash(o.hashIndex, &digest, &hashFn))
    return std::string();
  const bool oneKey = chosen.keyFlag != 0;
  int32_t size1 = chosen.keySize + (fault == RegFault::WrongSessionKeySize ? 1 : 0);
  std::vector<uint8_t> k1 = RandomKey(size1);
  // With a one-key cipher both directions share k1, and the answer then carries a single
  // enciphered key and a second length of 0.
  std::vector<uint8_t> k2 = oneKey ? k1 : RandomKey(chosen.key2Size);
  const uint8_t* pkey = reinterpret_cast<const uint8_t*>(o.presetKey.data());
  std::vector<uint8_t> e1, e2;
  if (!Run(preset.encrypt, k1.data(), static_cast<int32_t>(k1.size()), pkey, e1)) return std::string();
  if (!oneKey && !Run(preset.encrypt, k2.data(), static_cast<int32_t>(k2.size()), pkey, e2))
    return std::string();

  // The fixed part is 24 bytes: hash index at 0, digest size at 4, cipher index at 8, one-key flag
  // at 12 with three zero bytes after it, and the two key lengths at 16 and 20. The lengths are
  // those of the enciphered keys that follow.
  std::string body(24, '\0');
  PutI32(body, 0, o.hashIndex);
  PutI32(body, 4, digest);
  PutI32(body, 8, o.cipherIndex);
  body[12] = oneKey ? 1 : 0;
  PutI32(body, 16, static_cast<int32_t>(e1.size()));
  PutI32(body, 20, oneKey ? 0 : static_cast<int32_t>(e2.size()));
  body.append(e1.begin(), e1.end());
  body.append(e2.begin(), e2.end());

  TUpperHead h;
  h.Flag = 1;
  h.IsAnswer = 1;
  h.UpperFunc = kRegisterFunc;
  // The answer is complete and valid up to here, so each case spoils just the field it names.
  // Faults that change the key size or cut the message are handled outside this switch.
  switch (fault) {
    case RegFault::WrongFlag: h.Flag = 2; break;
    case RegFault::NotAnswer: h.IsAnswer = 0; break;
    case RegFault::WrongFunc: h.UpperFunc = 100; break;
    case RegFault::NonZeroReserved: h.Reserved = 1; break;
    case RegFault::NonZeroRetCode: h.RetCode = -1; break;
    case RegFault::OneKeyByte2: body[12] = 2; break;
    case RegFault::OneKeyMismatch: body[12] = oneKey ? 0 : 1; break;
    case RegFault::HashIndexPastEnd: PutI32(body, 0, CountHashes()); break;
    case RegFault::NegativeHashIndex: PutI32(body, 0, -1); break;
    case RegFault::CipherIndexPastEnd: PutI32(body, 8, CountCiphers()); break;
    case RegFault::NegativeCipherIndex: PutI32(body, 8, INT32_MIN); break;
    case RegFault::DigestSizeMismatch: PutI32(body, 4, digest + 1); break;
    case RegFault::NegativeKeyLen1: PutI32(body, 16, -1); break;
    case RegFault::OversizeKeyLen1: PutI32(body, 16, INT32_MAX); break;
    case RegFault::NegativeKeyLen2: PutI32(body, 20, -8); break;
    case RegFault::OversizeKeyLen2: PutI32(body, 20, INT32_MAX - 16); break;
    default: break;
  }
  // Taken before the cuts below, so a shortened answer still announces its full body length.
  h.BodyLen = static_cast<int32_t>(body.size());
  std::string out;
  AppendUpperHead(out, h);
  out += body;
  // Header and fixed part make 19 + 24 = 43 bytes, so 42 lacks the last byte of the second length.
  // TruncatedKeys needs more than 43, or there would be no key byte to drop.
  if (fault == RegFault::Short42) out.resize(42);
  if (fault == RegFault::TruncatedKeys && out.size() > 43) out.pop_back();
  if (session != nullptr) {
    session->sendKey = std::move(k1);
    session->recvKey = std::move(k2);
  }
  return out;
}

std::string SyncLinkPeer::SealFrame(int hashIndex, int cipherIndex, const std::vector<uint8_t>& key,
                                    const TUpperHead& head, const std::string& body, bool corruptDigest) {
  CipherInfo c;
  int32_t digest = 0;
  algorism::HashFn hashFn = nullptr;
  if (!LookCipher(cipherIndex, &c) || !LookHash(hashIndex, &digest, &hashFn)) return std::string();
  TUpperHead h = head;
  h.BodyLen = static_cast<int32_t>(body.size());
  std::string plain;
  AppendUpperHead(plain, h);
  plain += body;
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  // The room for the digest is added before the hash call, which reads the header and body and
  // writes its result directly behind them. The digest is then enciphered together with the rest.
  bytes.resize(plain.size() + static_cast<size_t>(digest));
  hashFn(bytes.data(), static_cast<int32_t>(plain.size()), bytes.data() + plain.size());
  // Changed after hashing but before enciphering, so the frame still deciphers and fails only at
  // the digest comparison.
  if (corruptDigest && digest > 0) bytes.back() ^= 0x5A;
  std::vector<uint8_t> out;
  if (!Run(c.encrypt, bytes.data(), static_cast<int32_t>(bytes.size()), key.data(), out) || out.empty())
    return std::string();
  return std::string(out.begin(), out.end());
}

bool SyncLinkPeer::OpenFrame(int hashIndex, int cipherIndex, const std::vector<uint8_t>& key,
                             const uint8_t* data, int32_t len, TUpperHead* head, std::string* body) {
  CipherInfo c;
  int32_t digest = 0;
  algorism::HashFn hashFn = nullptr;
  if (!LookCipher(cipherIndex, &c) || !LookHash(hashIndex, &digest, &hashFn)) return false;
  std::vector<uint8_t> plain;
  if (!Run(c.decrypt, data, len, key.data(), plain)) return false;
  const int32_t n = static_cast<int32_t>(plain.size());
  // Guarantees that n - digest covers at least a header, so the body size computed below cannot
  // wrap round.
  if (n < static_cast<int32_t>(kUpperHeadSize) + digest) return false;
  std::vector<uint8_t> check(static_cast<size_t>(digest));
  hashFn(plain.data(), n - digest, check.data());
  if (digest > 0 && CRYPTO_memcmp(check.data(), plain.data() + (n - digest), static_cast<size_t>(digest)) != 0)
    return false;
  // Head and body are written only once the digest matches; on failure the caller's objects keep
  // their old contents.
  DecodeUpperHead(plain.data(), plain.size(), head);
  body->assign(reinterpret_cast<const char*>(plain.data()) + kUpperHeadSize,
               static_cast<size_t>(n - digest) - kUpperHeadSize);
  return true;
}

bool SyncLinkPeer::Start(std::string* error) {
  if (running_) return true;
  listenHandle_ = st::Listen(options_.address.c_str(), options_.port, &port_);
  if (listenHandle_ < 0) {
    if (error) *error = st::GetLastErrorMsg();
    return false;
  }
  // Must be set before the thread starts, since AcceptLoop would otherwise see false and leave at
  // once.
  running_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void SyncLinkPeer::Stop() {
  // The exchange lets one caller do the shutdown; a second call, or one without a successful
  // Start, returns here.
  if (!running_.exchange(false)) return;
  cv_.notify_all();
  // Joined before the handles and workers are collected, so that no connection can be added behind
  // the sweep.
  if (acceptThread_.joinable()) acceptThread_.join();
  st::Disconnect(listenHandle_);
  listenHandle_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int h : handles_) st::Disconnect(h);
    handles_.clear();
    // The threads are moved out and joined after the lock is released, because workers take mu_ in
    // finish and Take and would deadlock against a join made under it.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void SyncLinkPeer::SetFaults(const SyncPeerFaults& faults) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = faults;
}

// Tests and decrements under one lock, so a counter of 1 is granted to a single connection even
// when two ask at once.
bool SyncLinkPeer::Take(int SyncPeerFaults::*counter) {
  std::lock_guard<std::mutex> lock(mu_);
  if (faults_.*counter <= 0) return false;
  --(faults_.*counter);
  return true;
}

// Returns true when the peer is stopping and false when the full delay has passed.
bool SyncLinkPeer::WaitStop(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
}

void SyncLinkPeer::AcceptLoop() {
  while (running_) {
    int h = st::Accept(listenHandle_, 100);
    if (h < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Stop may have begun while Accept was waiting; such a connection is closed here and gets no
    // worker.
    if (!running_) {
      st::Disconnect(h);
      break;
    }
    // The handle must be registered before the worker runs, since finish takes a missing handle to
    // mean that Stop has closed it.
    handles_.insert(h);
    workers_.emplace_back([this, h] { Serve(h); });
  }
}

void SyncLinkPeer::Serve(int h) {
  ++connections_;
  SyncPeerFaults f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // This copy fixes the registration fault and resetEveryConnection for the whole connection.
    // The counted faults are read from faults_ as they come up, so SetFaults also reaches open
    // connections.
    f = faults_;
  }
  auto finish = [&](bool reset) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Whoever removes the handle from the set closes it, which keeps Stop and this worker from
      // both doing so.
      if (handles_.erase(h) == 0) return;  // Stop has dropped it already
    }
    if (reset)
      st::Reset(h);
    else
      st::Disconnect(h);
  };
  if (f.resetEveryConnection) return finish(true);

  // Receives one message, going on through timeouts while running.
  auto receive = [&](std::string* out) {
    while (running_) {
      const uint8_t* data = nullptr;
      int32_t len = 0;
      int code = st::Recv(h, &data, &len, 1);
      if (code == st::kErrRecvTimeout) continue;
      if (code != 0) return false;
      out->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      return true;
    }
    return false;
  };

  std::string msg;
  if (!receive(&msg) ||
      !IsRegistrationRequest(reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int32_t>(msg.size())))
    return finish(false);
  if (f.registration == RegFault::NoAnswer) {
    // Reads and discards without answering, so the connection stays open until receiving fails or
    // the peer stops.
    while (receive(&msg)) {
    }
    return finish(false);
  }
  SyncPeerSession session;
  std::string answer = BuildRegistrationAnswer(options_, f.registration, &session);
  if (answer.empty() || st::Send(h, answer.data(), static_cast<int32_t>(answer.size()), 5) != 0)
    return finish(false);
  // Counts answers sent, including spoiled ones, whether or not the client accepts them.
  ++registrations_;
  if (Take(&SyncPeerFaults::resetAfterRegistration)) return finish(true);

  while (receive(&msg)) {
    TUpperHead req;
    std::string body;
    if (!OpenFrame(options_.hashIndex, options_.cipherIndex, session.sendKey,
                   reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int32_t>(msg.size()), &req, &body)) {
      // A frame that does not open ends the connection without an answer.
      ++badFrames_;
      break;
    }
    // Taken after the frame has been checked but before the handler runs, so the handler does not
    // see a silenced request.
    if (Take(&SyncPeerFaults::silentFrames)) continue;
    // The handler runs on this connection's thread without mu_ held, so several connections can be
    // inside it at the same time.
    SyncPeerAnswer a = handler_ ? handler_(req, body) : SyncPeerAnswer{0, body};
    bool late = false;
    int lateMs = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counter and delay are read under the same lock, so both come from the same SetFaults call.
      if (faults_.lateAnswers > 0) {
        --faults_.lateAnswers;
        late = true;
        lateMs = faults_.lateAnswerMs;
      }
    }
    if (late && WaitStop(lateMs)) break;
    TUpperHead ans;
    ans.Flag = 1;
    ans.IsAnswer = 1;
    ans.SubId = req.SubId;
    ans.UpperFunc = req.UpperFunc;
    // Adding in unsigned arithmetic avoids signed overflow near the top of the range; a PacketId
    // of 5 becomes 1005.
    ans.PacketId = Take(&SyncPeerFaults::foreignPacketIds) ? static_cast<int32_t>(static_cast<uint32_t>(req.PacketId) + 1000u)
                                                                  : req.PacketId;
    ans.RetCode = a.retCode;
    std::string frame = SealFrame(options_.hashIndex, options_.cipherIndex, session.recvKey, ans, a.body,
                                  Take(&SyncPeerFaults::corruptDigests));
    if (frame.empty() || st::Send(h, frame.data(), static_cast<int32_t>(frame.size()), 5) != 0) break;
    ++framesAnswered_;
  }
  finish(false);
}

}  // namespace kelv
