// The synchronous upper link reads the upper system's bytes in two places:
// the registration answer (which picks the algorithms and carries the
// connection keys) and every answer frame (deciphered, digest-checked, then
// its header decoded). A scripted transport hands the link fuzz bytes as the
// messages it receives.
//
// Input: byte 0 picks the mode and switches, byte 1 the algorithms, the rest
// is a list of messages, each a 2-byte little-endian length and that many
// bytes; a length with its top bit set stands for a lost connection instead.
//   mode 0  the registration answer itself comes from the fuzz bytes
//   mode 1  a sound registration, then fuzz bytes as raw answer frames under
//           the no-key cipher, checked against the peer's own frame opener
//   mode 2  a sound registration under any cipher; each message is a header
//           and body the peer seals (spoilt on request): a sound frame must
//           come back as sent, a spoilt one must be refused; and what the
//           link sends must open on the peer's side as what it was given
//   mode 3  the header decoder and the peer's frame opener on raw bytes

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "messaging/Comm32CDll.h"
#include "messaging/SyncLinkPeer.h"
#include "messaging/SysError.h"
#include "messaging/UpperHead.h"
#include "platform/SyncTransport.h"

namespace {

namespace st = kelv::synctransport;

// Names the failed property, so that a crash report says which one.
void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

struct Message {
  bool lost = false;
  std::string bytes;
};

std::deque<Message> SplitMessages(const uint8_t* p, size_t n) {
  std::deque<Message> out;
  size_t i = 0;
  while (i + 2 <= n && out.size() < 64) {
    const uint16_t word = kelv::GetLe16(p + i);
    i += 2;
    Message m;
    if (word & 0x8000) {
      m.lost = true;
    } else {
      const size_t len = std::min<size_t>(word, n - i);
      m.bytes.assign(reinterpret_cast<const char*>(p + i), len);
      i += len;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Plays the upper system's side of one scripted connection.
class ScriptedLibrary : public kelv::ISyncLinkLibrary {
 public:
  std::deque<Message> script;
  // When set, every registration request is answered by a sound registration
  // with these options and the session is kept for sealing frames.
  bool autoRegister = false;
  kelv::SyncLinkPeer::Options options;
  kelv::SyncPeerSession session;
  std::vector<std::string> sent;

  int Connect(uint16_t, const char*, uint16_t) override {
    if (connects_++ > 200) {
      last_ = "too many connects";
      return -1;
    }
    open_ = connects_;
    return open_;
  }
  int Disconnect(int handle) override {
    if (handle != open_ || open_ < 0) return BadHandle();
    open_ = -1;
    return 0;
  }
  int Send(int handle, const void* buffer, int32_t length, int) override {
    if (handle != open_ || open_ < 0) return BadHandle();
    const auto* b = static_cast<const uint8_t*>(buffer);
    pendingRegistration_ = kelv::SyncLinkPeer::IsRegistrationRequest(b, length);
    sent.emplace_back(reinterpret_cast<const char*>(b), static_cast<size_t>(length));
    return 0;
  }
  int Recv(int handle, const uint8_t** data, int32_t* length, int) override {
    if (handle != open_ || open_ < 0) return BadHandle();
    if (autoRegister && pendingRegistration_) {
      pendingRegistration_ = false;
      held_ = kelv::SyncLinkPeer::BuildRegistrationAnswer(options, kelv::RegFault::None, &session);
      Check(!held_.empty());
    } else {
      if (script.empty()) {
        last_ = "timeout";
        return st::kErrRecvTimeout;
      }
      Message m = std::move(script.front());
      script.pop_front();
      if (m.lost) {
        // The transport drops a connection it saw reset.
        open_ = -1;
        last_ = "reset";
        return st::kErrConnReset;
      }
      held_ = std::move(m.bytes);
    }
    *data = reinterpret_cast<const uint8_t*>(held_.data());
    *length = static_cast<int32_t>(held_.size());
    return 0;
  }
  std::string GetLastErrorMsg() override { return last_; }

 private:
  int BadHandle() {
    last_ = "bad handle";
    return st::kErrBadHandle;
  }
  int connects_ = 0;
  int open_ = -1;
  bool pendingRegistration_ = false;
  std::string held_;
  std::string last_;
};

int IndexOfHash(const kelv::THashEntry* e) {
  for (int i = 0; i < kelv::HashList->Count(); ++i)
    if (kelv::HashList->Items(i) == e) return i;
  return -1;
}

int IndexOfCipher(const kelv::TCipherEntry* e) {
  for (int i = 0; i < kelv::CipherList->Count(); ++i)
    if (kelv::CipherList->Items(i) == e) return i;
  return -1;
}

// What a registered link must hold, whatever the answer said.
void CheckRegistered(const kelv::TCommClient& c) {
  Check(c.GetConnected());
  Check(c.HashEntry != nullptr && c.CipherEntry != nullptr);
  Check(IndexOfHash(c.HashEntry) >= 0 && IndexOfCipher(c.CipherEntry) >= 0);
  Check(static_cast<int32_t>(c.SendKey.size()) == c.CipherEntry->KeySize);
  const int32_t recv = c.CipherEntry->OneKey ? c.CipherEntry->KeySize : c.CipherEntry->Key2Size;
  Check(static_cast<int32_t>(c.RecvKey().size()) == recv);
}

std::string PayloadOf(const kelv::TCommClient& c) {
  Check(c.PayloadLen >= 0 && (c.PayloadLen == 0 || c.Payload != nullptr));
  return std::string(reinterpret_cast<const char*>(c.Payload), static_cast<size_t>(c.PayloadLen));
}

bool TryOpen(kelv::TCommClient& c) {
  try {
    c.Open();
    return true;
  } catch (const kelv::SysError&) {
    Check(!c.GetConnected());
    return false;
  }
}

// Modes 0 and 1: opens on the script, then reads every message left as an
// answer frame; a frame the link accepts under the no-key cipher must be
// exactly what the peer's opener makes of the same bytes.
void RunScripted(ScriptedLibrary& lib, bool sendFirst) {
  kelv::TCommClient c(&lib);
  c.AskOnTimeout = false;
  c.SetParams(st::kProtocolTcp, "127.0.0.1", 1, 0, nullptr, 0);
  // A refused registration leaves the link closed; the caller opens again.
  while (!TryOpen(c) && !lib.script.empty()) {
  }
  if (!c.GetConnected()) return;
  CheckRegistered(c);
  const uint8_t body[] = {'p', 'i', 'n', 'g'};
  int rounds = 0;
  while (!lib.script.empty() && ++rounds < 64) {
    const bool plainFrame = lib.script.front().lost == false && IndexOfCipher(c.CipherEntry) == 0;
    const std::string raw = lib.script.front().bytes;
    try {
      if (sendFirst) c.SendFrame(3, 1234, rounds, body, sizeof body, 5);
      c.RecvFrame(5);
      CheckRegistered(c);
      if (plainFrame && !sendFirst && IndexOfCipher(c.CipherEntry) == 0) {
        kelv::TUpperHead head;
        std::string want;
        Check(kelv::SyncLinkPeer::OpenFrame(IndexOfHash(c.HashEntry), 0, {},
                                            reinterpret_cast<const uint8_t*>(raw.data()),
                                            static_cast<int32_t>(raw.size()), &head, &want));
        Check(PayloadOf(c) == want);
        Check(c.AnsKind == head.IsAnswer && c.AnsFunc == head.UpperFunc &&
              c.AnsPacketId == head.PacketId && c.ReturnCode == head.RetCode);
      }
    } catch (const kelv::SysError&) {
    }
  }
}

// Mode 2: frames sealed by the peer under the session's keys.
void RunRoundTrips(ScriptedLibrary& lib, uint8_t switches) {
  kelv::TCommClient c(&lib);
  c.AskOnTimeout = false;
  c.SetParams(st::kProtocolTcp, "127.0.0.1", 1, 0, nullptr, 0);
  Check(TryOpen(c));
  CheckRegistered(c);
  Check(IndexOfHash(c.HashEntry) == lib.options.hashIndex &&
        IndexOfCipher(c.CipherEntry) == lib.options.cipherIndex);
  std::deque<Message> items = std::move(lib.script);
  lib.script.clear();
  int32_t packet = 0;
  for (Message& m : items) {
    if (m.lost) continue;
    kelv::TUpperHead head;
    std::string body = m.bytes;
    if (body.size() >= kelv::kUpperHeadSize) {
      kelv::DecodeUpperHead(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &head);
      body.erase(0, kelv::kUpperHeadSize);
    }
    // The link sends first: its frame must open on the peer's side.
    ++packet;
    lib.sent.clear();
    const bool reopens = c.NeedsReopen();
    c.SendFrame(head.SubId, head.UpperFunc, packet, reinterpret_cast<const uint8_t*>(body.data()),
                static_cast<int32_t>(body.size()), 5);
    // After a spoilt answer the link registers again before it sends.
    Check(lib.sent.size() == (reopens ? 2u : 1u));
    Check(!c.NeedsReopen());
    kelv::TUpperHead req;
    std::string reqBody;
    Check(kelv::SyncLinkPeer::OpenFrame(lib.options.hashIndex, lib.options.cipherIndex,
                                        lib.session.sendKey,
                                        reinterpret_cast<const uint8_t*>(lib.sent.back().data()),
                                        static_cast<int32_t>(lib.sent.back().size()), &req, &reqBody));
    Check(reqBody == body && req.PacketId == packet && req.SubId == head.SubId &&
          req.UpperFunc == head.UpperFunc && req.IsAnswer == 0 && req.Flag == 1 &&
          req.BodyLen == static_cast<int32_t>(body.size()));

    // Then the peer answers, sometimes spoilt.
    const uint8_t spoil = static_cast<uint8_t>((switches + packet) % 4);
    std::string frame = kelv::SyncLinkPeer::SealFrame(lib.options.hashIndex, lib.options.cipherIndex,
                                                      lib.session.recvKey, head, body, spoil == 1);
    Check(!frame.empty());
    if (spoil == 2) {
      // One changed byte anywhere; every algorithm here notices that.
      const size_t at = (body.size() * 31u + static_cast<size_t>(packet)) % frame.size();
      frame[at] = static_cast<char>(frame[at] ^ (1u << (packet % 8)));
    } else if (spoil == 3 && frame.size() > 1) {
      frame.pop_back();
    }
    lib.script.push_back(Message{false, frame});
    bool ok = true;
    try {
      c.RecvFrame(5);
    } catch (const kelv::SysError&) {
      ok = false;
    }
    Check(lib.script.empty());
    if (spoil == 0) {
      Check(ok);
      Check(PayloadOf(c) == body);
      Check(c.AnsKind == head.IsAnswer && c.AnsFunc == head.UpperFunc &&
            c.AnsPacketId == head.PacketId && c.ReturnCode == head.RetCode);
      Check(!c.NeedsReopen());
    } else {
      Check(!ok);
      Check(c.NeedsReopen());
      Check(c.Payload == nullptr && c.PayloadLen == 0);
    }
  }
}

// Mode 3: the decoders on raw bytes.
void RunDecoders(const uint8_t* p, size_t n, int hashIndex) {
  kelv::TUpperHead head;
  const bool decoded = kelv::DecodeUpperHead(p, n, &head);
  Check(decoded == (n >= kelv::kUpperHeadSize));
  if (decoded) {
    uint8_t again[kelv::kUpperHeadSize];
    Check(kelv::EncodeUpperHead(head, again, sizeof again));
    Check(std::memcmp(again, p, sizeof again) == 0);
  }
  kelv::TUpperHead opened;
  std::string body;
  if (kelv::SyncLinkPeer::OpenFrame(hashIndex, 0, {}, p, static_cast<int32_t>(n), &opened, &body)) {
    Check(decoded);
    Check(opened.Flag == head.Flag && opened.IsAnswer == head.IsAnswer && opened.SubId == head.SubId &&
          opened.UpperFunc == head.UpperFunc && opened.PacketId == head.PacketId &&
          opened.Reserved == head.Reserved && opened.BodyLen == head.BodyLen &&
          opened.RetCode == head.RetCode);
    Check(n >= kelv::kUpperHeadSize + body.size());
    Check(std::memcmp(body.data(), p + kelv::kUpperHeadSize, body.size()) == 0);
  }
  for (int cipher = 1; cipher <= 2; ++cipher) {
    const std::vector<uint8_t> key(32, 0x42);
    // Unauthenticated bytes never open under a real cipher.
    (void)kelv::SyncLinkPeer::OpenFrame(hashIndex, cipher, key, p, static_cast<int32_t>(n), &opened, &body);
  }
  (void)kelv::SyncLinkPeer::IsRegistrationRequest(p, static_cast<int32_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No deployment: the registration runs under the built-in no-key preset,
  // so that fuzz bytes reach the key checks unenciphered.
  const std::string err = kelv::LoadAlgorismLists();
  Check(err.empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0] & 3;
  const uint8_t switches = static_cast<uint8_t>(data[0] >> 2);
  const int hashIndex = data[1] & 1;
  const int cipherIndex = (data[1] >> 1) % 3;
  const uint8_t* rest = data + 2;
  const size_t restLen = size - 2;

  if (mode == 3) {
    RunDecoders(rest, restLen, hashIndex);
    return 0;
  }
  ScriptedLibrary lib;
  lib.script = SplitMessages(rest, restLen);
  lib.options.hashIndex = hashIndex;
  if (mode == 0) {
    RunScripted(lib, switches & 1);
  } else if (mode == 1) {
    lib.autoRegister = true;
    lib.options.cipherIndex = 0;
    RunScripted(lib, switches & 1);
  } else {
    lib.autoRegister = true;
    lib.options.cipherIndex = cipherIndex;
    RunRoundTrips(lib, switches);
  }
  return 0;
}
