#pragma once
// Errors that escape an event handler (of the service loop or the window)
// are written to the day's log file as "未知系统错误:" + message, and the
// program goes on; nobody is shown a dialog.

#include <functional>
#include <string>

namespace kelv {

class TLogWriters;

// The log that takes the lines; nullptr removes it (lines then go to stderr).
void InstallAppException(TLogWriters* log);
bool AppExceptionInstalledFor(const TLogWriters* log);

// Writes the line for an error with the given message (GBK).
void AppException(const std::string& message);

// Runs a handler under the one catch every event handler uses.
// Returns false when the handler raised.
bool Guarded(const std::function<void()>& handler);

}  // namespace kelv
