#pragma once
// The two libraries of the asynchronous upper link as the link calls them:
// the connection library (comm32) and the login and codec library (comm32a).
// One interface, so that the link runs over a test double as well as over
// the process-wide libraries.

#include <cstdint>

#include "platform/AsyncLink.h"

namespace kelv {

class TLinkLibraries {
 public:
  virtual ~TLinkLibraries() = default;

  virtual int Startup() = 0;
  virtual void Cleanup() = 0;
  // Registers the five routines under the indexes 1 to 5, in that order.
  virtual void SetCallBacks(comm32::ConnectedRoutine connected, comm32::DisconnectedRoutine disconnected,
                            comm32::DataRoutine data, comm32::EventRoutine event,
                            comm32::StatusRoutine status) = 0;
  virtual int32_t AddConnect(int32_t kind, const char* address, int32_t port, int32_t reserved1,
                             int32_t reserved2) = 0;
  virtual int32_t Send(int32_t handle, const char* data, int32_t count) = 0;
  virtual int32_t DelConnect(int32_t handle) = 0;
  // The largest message Send would queue on handle now (negative: not
  // connected). A library that never refuses for room reports the most a
  // message may be.
  virtual int32_t Room(int32_t) { return comm32::kMaxFrameBytes; }
  // Registers the routine called after each batch of data calls; false when
  // the library has none, so each data call stands alone.
  virtual bool SetBatchEnd(comm32::BatchEndRoutine) { return false; }

  virtual int GenerateLoginReq(char* buffer, int32_t& length, char* errorText) = 0;
  virtual int ProcessLoginAns(int32_t handle, const char* data, int32_t count, char* errorText) = 0;
  virtual int Encode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
                     char* errorText) = 0;
  virtual int Decode(int32_t handle, const char* data, int32_t count, char* out, int32_t& outLen,
                     char* errorText) = 0;
  virtual void EndSession(int32_t handle) = 0;
  // The encoded size of a message of PlainLen bytes: a request whose encoded
  // form would pass the link's limit is known as such before Encode, whose
  // failure alone does not say why.
  virtual int32_t EncodedSize(int32_t plainLen) const { return plainLen; }
};

// The process-wide libraries.
TLinkLibraries& DefaultLinkLibraries();

}  // namespace kelv
