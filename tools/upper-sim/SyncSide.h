#pragma once
// The synchronous link's end: the link peer with its registration and
// frames, answering each request through the responder. Its fault switches
// are the peer's own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Responder.h"
#include "messaging/SyncLinkPeer.h"

namespace kelv::uppersim {

class SyncSide {
 public:
  SyncSide(Responder& responder, int presetCipher, std::string presetKey, uint16_t port);
  bool Start(std::string* error);
  void Stop();
  uint16_t Port() const { return peer_ ? peer_->Port() : 0; }

  // Sticky switches stay until changed; the counted ones (answers to spoil)
  // are consumed by the peer, and a new command replaces those still pending.
  std::string Command(const std::string& name, const std::string& arg1, const std::string& arg2);

 private:
  Responder& responder_;
  std::unique_ptr<SyncLinkPeer> peer_;
  std::mutex mu_;
  SyncPeerFaults sticky_;
};

}  // namespace kelv::uppersim
