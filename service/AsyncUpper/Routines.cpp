// The routines the connection library calls on its own threads: the
// connection's coming and going, its status, and every message that arrives
// (the login answer first, then data answers).
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "platform/LinkCodec.h"
#include "service/AsyncUpper/AsyncUpper.h"
#include "service/State/ServiceState.h"

namespace kelv {

namespace {
int32_t Low16(int32_t v) { return v & 0xFFFF; }
}  // namespace

void TAsyncUpper::OnUpperConnected(int32_t, int32_t handle, int32_t, int32_t) {
  UpperConnected = 1;
  events_.PostUpperMessage(TUpperMessage::Connected, Low16(handle));
}

void TAsyncUpper::OnUpperDisconnected(int32_t handle, int32_t) {
  // The session's keys go with the connection, whatever comes next.
  libraries_.EndSession(handle);
  UpperConnected = 0;
  LoginPending = 1;
  // Noted before the requests are answered: a send that marks its request
  // after this pass over the lists sees the close and does not send.
  const uint64_t closed = LinkGeneration.load();
  closedLink_.store(closed);
  FailSentOn(closed);
  FailWaiting();
  if (ActiveUpper()) events_.PostUpperMessage(TUpperMessage::Disconnected, Low16(UpperHandle));
}

void TAsyncUpper::OnUpperStatus(int32_t, int32_t, int32_t handle, int32_t code, int32_t) {
  if (code == kUpperConnectError) events_.PostUpperMessage(TUpperMessage::Error, Low16(handle));
}

void TAsyncUpper::CountProcessed() {
  std::lock_guard<std::mutex> g(state_.CountLock);
  state_.ProcessedCount = state_.ProcessedCount + 1;
  if (state_.PendingCount > 0) state_.PendingCount = state_.PendingCount - 1;
}

void TAsyncUpper::OnUpperData(int32_t, int32_t conn, const char* data, int32_t count) {
  CountProcessed();
  if (data == nullptr || count < 0) return;
  char errorText[comm32a::kCodecErrorTextBytes] = {};

  if (LoginPending) {
    const bool accepted = libraries_.ProcessLoginAns(conn, data, count, errorText) != 0;
    CodecOk = accepted ? 1 : 0;
    if (accepted)
      LoginPending = 0;
    else
      // Closed, so that the reconnect logs in anew on a fresh connection
      // instead of reading every later message as a login answer.
      libraries_.DelConnect(conn);
    events_.PostUpperMessage(TUpperMessage::LoginDone, Low16(UpperHandle));
    return;
  }

  try {
    // One buffer per link thread, made once: Decode writes what it returns
    // and only that is read, so it is never cleared.
    thread_local std::unique_ptr<char[]> decoded;
    if (!decoded) decoded = std::make_unique<char[]>(static_cast<size_t>(kMaxDecodedAnswer));
    int32_t length = kMaxDecodedAnswer;
    const bool ok = libraries_.Decode(conn, data, count, decoded.get(), length, errorText) != 0;
    CodecOk = ok ? 1 : 0;
    if (!ok) return;
    OnUpperAnswer(decoded.get(), length);
  } catch (const std::exception&) {
    // A message that cannot be handled is dropped, as a malformed one is.
  }
}

}  // namespace kelv
