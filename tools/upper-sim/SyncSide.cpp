/*
 * Connects the synchronous link peer to the responder and turns text commands into fault settings
 * for the peer. Each request the peer receives goes through Responder::Answer, and the reply is
 * handed back in the peer's own type. Command works out a complete set of faults and passes it on
 * in one call. Only the registration fault and the reset switch are remembered between commands.
 */
#include "SyncSide.h"

#include <cstdlib>
#include <utility>

namespace kelv::uppersim {
namespace {

struct RegName {
  const char* name;
  RegFault fault;
};
constexpr RegName kRegFaults[] = {
    {"none", RegFault::None},
    {"short42", RegFault::Short42},
    {"wrong-flag", RegFault::WrongFlag},
    {"not-answer", RegFault::NotAnswer},
    {"wrong-func", RegFault::WrongFunc},
    {"non-zero-reserved", RegFault::NonZeroReserved},
    {"non-zero-retcode", RegFault::NonZeroRetCode},
    {"one-key-byte2", RegFault::OneKeyByte2},
    {"one-key-mismatch", RegFault::OneKeyMismatch},
    {"hash-index-past-end", RegFault::HashIndexPastEnd},
    {"negative-hash-index", RegFault::NegativeHashIndex},
    {"cipher-index-past-end", RegFault::CipherIndexPastEnd},
    {"negative-cipher-index", RegFault::NegativeCipherIndex},
    {"digest-size-mismatch", RegFault::DigestSizeMismatch},
    {"negative-key-len1", RegFault::NegativeKeyLen1},
    {"oversize-key-len1", RegFault::OversizeKeyLen1},
    {"negative-key-len2", RegFault::NegativeKeyLen2},
    {"oversize-key-len2", RegFault::OversizeKeyLen2},
    {"truncated-keys", RegFault::TruncatedKeys},
    {"wrong-session-key-size", RegFault::WrongSessionKeySize},
    {"no-answer", RegFault::NoAnswer},
};

// A count or a delay: 0 .. 1000000, or -1 when not one.
int Count(const std::string& s) {
  // Seven digits are enough for 1000000 and keep atoi from overflowing. "2000000" gets past this
  // test and is refused by the upper bound below.
  if (s.empty() || s.size() > 7) return -1;
  for (char c : s)
    if (c < '0' || c > '9') return -1;
  int n = std::atoi(s.c_str());
  return n <= 1000000 ? n : -1;
}

}  // namespace

SyncSide::SyncSide(Responder& responder, int presetCipher, std::string presetKey, uint16_t port)
    : responder_(responder) {
  SyncLinkPeer::Options o;
  o.port = port;
  o.presetCipher = presetCipher;
  o.presetKey = std::move(presetKey);
  // The callback captures this and is owned by peer_, so the SyncSide must stay at its address for
  // as long as the peer may call it.
  peer_ = std::make_unique<SyncLinkPeer>(o, [this](const TUpperHead& head, const std::string& body) {
    Reply r = responder_.Answer(Link::kSync, "sync", head, body);
    return SyncPeerAnswer{r.retCode, std::move(r.body)};
  });
}

bool SyncSide::Start(std::string* error) { return peer_->Start(error); }

void SyncSide::Stop() { peer_->Stop(); }

// Returns "" on success, otherwise a usage text or the reason. The lock covers SetFaults as well,
// so the settings remembered last are also those the peer received last.
std::string SyncSide::Command(const std::string& name, const std::string& arg1, const std::string& arg2) {
  std::lock_guard lock(mu_);
  // Work goes on in a copy, so a bad argument changes neither the peer nor sticky_. The counted
  // fields in sticky_ are never written and keep their defaults: "corrupt 2" after "foreign 3"
  // therefore sends 2 corrupt digests and the default for foreign ids.
  SyncPeerFaults f = sticky_;
  if (name == "registration") {
    bool found = false;
    for (const auto& r : kRegFaults)
      if (arg1 == r.name) f.registration = r.fault, found = true;
    if (!found) return "unknown registration fault " + arg1;
  } else if (name == "reset-every") {
    if (arg1 != "on" && arg1 != "off") return "reset-every on|off";
    f.resetEveryConnection = arg1 == "on";
  } else if (name == "late") {
    int n = Count(arg1), ms = Count(arg2);
    if (n < 0 || ms < 0) return "late COUNT MS";
    f.lateAnswers = n;
    f.lateAnswerMs = ms;
  } else {
    // The remaining commands take one count, which is checked before the name. An unknown name
    // with a bad count thus gets the usage text, not "unknown sync fault".
    int n = Count(arg1);
    if (n < 0) return name + " COUNT";
    if (name == "reset-after") f.resetAfterRegistration = n;
    else if (name == "foreign") f.foreignPacketIds = n;
    else if (name == "corrupt") f.corruptDigests = n;
    else if (name == "silent") f.silentFrames = n;
    else return "unknown sync fault " + name;
  }
  sticky_.registration = f.registration;
  sticky_.resetEveryConnection = f.resetEveryConnection;
  peer_->SetFaults(f);
  return std::string();
}

}  // namespace kelv::uppersim
