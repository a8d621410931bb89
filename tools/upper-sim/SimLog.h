#pragma once
// The simulator's log: one line per event, to stdout or a file, written whole
// under one lock so that lines of several threads never mix. Tests read it to
// check the exact columns a gateway sent. The line per request can be turned
// off for load runs, where writing it would cost more than answering.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelv::uppersim {

class SimLog {
 public:
  SimLog() = default;
  ~SimLog();
  SimLog(const SimLog&) = delete;
  SimLog& operator=(const SimLog&) = delete;

  // Appends to path instead of stdout; false when it cannot be opened.
  bool OpenFile(const std::string& path);
  void Line(std::string_view text);
  // Whether a line is written for every request (on unless turned off).
  void SetRequestLines(bool on) { requestLines_ = on; }
  bool RequestLines() const { return requestLines_; }
  // Lines for the test harness on stdout, whatever the log's target.
  static void Stdout(std::string_view text);

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
  std::atomic<bool> requestLines_{true};
};

// A value made safe for one log line: bytes below 0x20, 0x7F and the
// backslash become \xHH; GBK text stays as it is.
std::string Escape(std::string_view value);
// True for a column whose value is a secret: its name holds "password" in
// any case.
bool IsSecretColumn(std::string_view name);
// "name=value" pairs joined by tabs, secrets masked as "***".
std::string FormatColumns(const std::vector<std::pair<std::string, std::string>>& columns);

}  // namespace kelv::uppersim
