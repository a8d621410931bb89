#pragma once
// Where the worker tells the broadcast relay that a customer verification
// (5100) succeeded on a client connection: a registration for an account is
// taken only from a client that logged that account in.

#include <cstdint>

#include "messaging/FuncTables.h"

namespace kelv {

class ILoginRecorder {
 public:
  virtual ~ILoginRecorder() = default;
  // Any thread. The connection is the slot's while it still holds connId.
  virtual void RecordLogin(int32_t slot, ConnId connId, int32_t account) = 0;
};

// The recorder in use; nullptr takes it away (and waits for a call under way).
void SetLoginRecorder(ILoginRecorder* recorder);

// The worker's call on a successful 5100; nothing without a recorder.
void RecordCustomerLogin(int32_t slot, ConnId connId, int32_t account);

}  // namespace kelv
