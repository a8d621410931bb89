#pragma once
// The two log writers every unit uses: WriteLog (window log and day file) and
// AppendLogLine (one time-stamped line to a named file). Both may be called
// from any thread.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "service/State/MainView.h"

namespace kelv {

// Kind 0 information, 1 error, anything else warning.
const std::string& LogKindWord(int32_t kind);
LogKindColour LogKindColourOf(int32_t kind);

// "YYYYMMDD HH:MM:SS  kind  text"
std::string WindowLogLine(int32_t kind, const std::string& text, const LocalTime& t);
// "HH:MM:SS->text\r\n"
std::string FileLogLine(const std::string& text, const LocalTime& t);
// "YYYYMMDD"
std::string DateText(const LocalTime& t);
// The request-error file the answers write and the viewer reads:
// AppDir + "/Log/ReqError[" + today as YYYYMMDD + "].log".
std::string TodaysRequestErrorFile(const std::string& appDir);

class TLogWriters {
 public:
  // appDir is the working folder's path, set once before any other thread runs.
  TLogWriters(const std::string& appDir, MainView& view) : appDir_(appDir), view_(view) {}

  void WriteLog(int32_t kind, const std::string& text);
  // The line reaches the file at once or is lost; never an error to the caller.
  void AppendLogLine(const std::string& fileName, const std::string& text);
  // AppDir + "/Log/" + today + ".log"
  std::string DayLogFile() const;

  // Serialises both writers, so lines from different threads never mix.
  std::mutex LogLock;

 private:
  const std::string& appDir_;
  MainView& view_;
};

}  // namespace kelv
