/*
 * Passes successful logins to one installed recorder, calling it under the lock so that it cannot
 * be removed in the middle of a call.
 */
#include "service/Broadcast/LoginHook.h"

#include <mutex>

namespace kelv {

namespace {
std::mutex g_lock;
ILoginRecorder* g_recorder = nullptr;
}  // namespace

void SetLoginRecorder(ILoginRecorder* recorder) {
  std::lock_guard<std::mutex> g(g_lock);
  g_recorder = recorder;
}

void RecordCustomerLogin(int32_t slot, ConnId connId, int32_t account) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_recorder != nullptr) g_recorder->RecordLogin(slot, connId, account);
}

}  // namespace kelv
