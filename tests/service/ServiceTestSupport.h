#pragma once
// Helpers of the service tests: a working folder entered for the test's
// life, and a view that records what the service shows.

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/NewFunction.h"
#include "service/Loop/ServiceLoop.h"
#include "service/State/MainView.h"
#include "service/State/OperatorPrompt.h"
#include "tests/common/TestLoop.h"
#include "tests/common/TestSupport.h"

namespace kelv::test {

// The service loop the waits below run, besides Qt's events: the test's own
// state's, which has no thread of its own in tests.
inline TServiceLoop*& PumpedLoop() {
  static TServiceLoop* loop = nullptr;
  return loop;
}
// Names the loop to pump for the life of the object.
class PumpLoop {
 public:
  explicit PumpLoop(TServiceLoop& loop) { PumpedLoop() = &loop; }
  ~PumpLoop() { PumpedLoop() = nullptr; }
  PumpLoop(const PumpLoop&) = delete;
  PumpLoop& operator=(const PumpLoop&) = delete;
};
// Set by the Qt test main: the loop of the main window while one exists, and
// how Qt's events are run for up to Ms milliseconds.
inline TServiceLoop* (*WindowLoop)() = nullptr;
inline void (*ProcessQtEventsFor)(int ms) = nullptr;
// One slice of waiting: the service loop's handlers, then (in a Qt test) Qt's
// events.
inline void PumpService(int ms) {
  TServiceLoop* loop = PumpedLoop();
  if (loop == nullptr && WindowLoop != nullptr) loop = WindowLoop();
  if (loop != nullptr) loop->RunFor(ms);
  if (ProcessQtEventsFor != nullptr) ProcessQtEventsFor(ms);
}

// A fresh temporary folder made the current folder; the old one comes back.
// No umask for the life of the object, so the modes a file or folder gets
// are the ones the code asked for.
class NoUmask {
 public:
  NoUmask() : old_(::umask(0)) {}
  ~NoUmask() { ::umask(old_); }
  NoUmask(const NoUmask&) = delete;
  NoUmask& operator=(const NoUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of a path.
inline unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ~0u;
  return static_cast<unsigned>(st.st_mode & 07777);
}

class InTempFolder {
 public:
  InTempFolder() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InTempFolder() { std::filesystem::current_path(old_); }
  // The folder as the program sees it (the current folder's path).
  std::string Path() const { return std::filesystem::current_path().string(); }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

// Answers with a set value and remembers the questions.
class PromptDouble : public OperatorPrompt {
 public:
  explicit PromptDouble(bool answer) : answer(answer) {}
  bool Ask(const std::string& text, PromptKind kind) override {
    questions.push_back(text);
    kinds.push_back(kind);
    return answer;
  }
  bool answer;
  std::vector<std::string> questions;
  std::vector<PromptKind> kinds;
};

class RecordingView : public MainView {
 public:
  void ShowLogLine(const std::string& line, LogKindColour colour) override {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(line);
    colours.push_back(colour);
  }
  void ShowCounter(Counter, int32_t) override {}
  void AddStatisticsRow(const std::string& name, int32_t count) override {
    rows.push_back(name + "=" + std::to_string(count));
  }
  void ShowStatisticsCount(int, int32_t) override {}
  void ShowMenuStates(const TMenuStates& s) override { menus = s; }
  void ShowCaption(const std::string& c) override { caption = c; }
  void ShowStatusText(int, const std::string&) override {}
  OperatorPrompt& Prompt() override { return prompt; }

  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<LogKindColour> colours;
  std::vector<std::string> rows;
  TMenuStates menus;
  std::string caption;
  PromptDouble prompt{true};
};

// A plain client request (no cipher, not compressed) whose header carries
// Tag in bytes 1 to 4, which every reply keeps, so a test can tell whose
// reply it reads.
inline std::string TaggedRequest(const std::string& funcId, const std::string& body, const std::string& tag) {
  std::string h(80, ' ');
  h[0] = '\x01';
  h.replace(1, 4, tag);
  h[5] = '0';
  h[19] = '0';
  h.replace(21, 4, funcId);
  h.replace(26, 5, PadLeftWith(std::to_string(body.size()), " ", 5));
  return h + body;
}

}  // namespace kelv::test
