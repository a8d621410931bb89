/*
 * Passes the upper link's calls on to the process-wide comm32 and comm32a functions. The adapter
 * holds no state of its own; connections and codec sessions are told apart by the handle given
 * with the call. The link registers its routines before Startup and AddConnect, and encodes
 * requests only once ProcessLoginAns has accepted the login.
 */
#include "service/AsyncUpper/LinkLibraries.h"

#include <utility>

#include "platform/LinkCodec.h"

namespace kelv {

namespace {

class TProcessLibraries final : public TLinkLibraries {
 public:
  int Startup() override { return comm32::Startup(); }
  void Cleanup() override { comm32::Cleanup(); }
  void SetCallBacks(comm32::ConnectedRoutine connected, comm32::DisconnectedRoutine disconnected,
                    comm32::DataRoutine data, comm32::EventRoutine event,
                    comm32::StatusRoutine status) override {
    // The index ties each routine to its event; number 4 is the one that lets waiting requests go
    // out.
    comm32::SetCallBack(1, std::move(connected));
    comm32::SetCallBack(2, std::move(disconnected));
    comm32::SetCallBack(3, std::move(data));
    comm32::SetCallBack(4, std::move(event));
    comm32::SetCallBack(5, std::move(status));
  }
  int32_t AddConnect(int32_t kind, const char* address, int32_t port, int32_t r1, int32_t r2) override {
    return comm32::AddConnect(kind, address, port, r1, r2);
  }
  int32_t Send(int32_t handle, const char* data, int32_t count) override {
    return comm32::Send(handle, data, count);
  }
  int32_t DelConnect(int32_t handle) override { return comm32::DelConnect(handle); }
  int32_t Room(int32_t handle) override { return comm32::Room(handle); }
  bool SetBatchEnd(comm32::BatchEndRoutine routine) override {
    comm32::DefaultLibrary().SetBatchEnd(std::move(routine));
    return true;
  }

  int GenerateLoginReq(char* buffer, int32_t& length, char* errorText) override {
    return comm32a::GenerateLoginReq(buffer, length, errorText);
  }
  int ProcessLoginAns(int32_t handle, const char* data, int32_t count, char* errorText) override {
    return comm32a::ProcessLoginAns(handle, data, count, errorText);
  }
  // outLen goes in as the room in out and comes back as the bytes written; a zero result means
  // failure.
  int Encode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
             char* errorText) override {
    return comm32a::Encode(handle, data, count, out, outLen, errorText);
  }
  int Decode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
             char* errorText) override {
    return comm32a::Decode(handle, data, count, out, outLen, errorText);
  }
  void EndSession(int32_t handle) override { comm32a::EndSession(handle); }
  // The codec seals every message with its tag behind it.
  int32_t EncodedSize(int32_t plainLen) const override {
    // plainLen plus the tag must fit an int32_t; SendToUpper first tests the plain size against
    // kMaxEncodedRequest, which keeps the sum small.
    return plainLen + static_cast<int32_t>(linkcodec::kTagBytes);
  }
};

}  // namespace

TLinkLibraries& DefaultLinkLibraries() {
  // Built on the first call and shared by every later one.
  static TProcessLibraries libraries;
  return libraries;
}

}  // namespace kelv
