/*
 * Keeps one process-wide log pointer for errors caught around event handlers, with stderr in UTF-8
 * as the fallback while none is installed. Guarded turns an exception into such a line and a false
 * result.
 */
#include "service/State/AppException.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include "platform/Gbk.h"
#include "service/State/LogWriters.h"

namespace kelv {
namespace {
// Not owned: the log must stay alive until another pointer or nullptr is stored.
std::atomic<TLogWriters*> g_log{nullptr};
}

void InstallAppException(TLogWriters* log) { g_log.store(log); }

bool AppExceptionInstalledFor(const TLogWriters* log) { return g_log.load() == log; }

void AppException(const std::string& message) {
  const std::string text = Gbk("未知系统错误:") + message;
  if (TLogWriters* log = g_log.load()) {
    log->AppendLogLine(log->DayLogFile(), text);
  } else {
    std::fprintf(stderr, "kelvanor: %s\n", GbkToUtf8(text).c_str());
  }
}

bool Guarded(const std::function<void()>& handler) {
  try {
    handler();
    return true;
  } catch (const std::exception& e) {
    AppException(e.what());
  } catch (...) {
    // What is not a std::exception has no text to give, so the prefix stands alone.
    AppException(std::string());
  }
  return false;
}

}  // namespace kelv
