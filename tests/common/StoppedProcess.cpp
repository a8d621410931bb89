#include "tests/common/StoppedProcess.h"

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kelv::test {
namespace {

enum class Threads { kAllStopped, kSomeRunning, kUnreadable };

// The state letter of /proc/.../stat follows the command name in brackets,
// and the name may itself hold spaces and brackets: the last ')' ends it.
char StateOf(const std::string& statPath) {
  std::ifstream in(statPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return '\0';
  return s[close + 2];
}

Threads Look(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return Threads::kUnreadable;
  Threads result = Threads::kAllStopped;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const char state = StateOf(tasks + "/" + e->d_name + "/stat");
    // A thread that has ended since the listing ('\0': its file is gone), or
    // is ending, answers nothing either.
    if (state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == '\0') continue;
    result = Threads::kSomeRunning;
    break;
  }
  ::closedir(dir);
  return result;
}

}  // namespace

bool WaitUntilAllThreadsStopped(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    switch (Look(pid)) {
      case Threads::kAllStopped: return true;
      case Threads::kUnreadable: return false;
      case Threads::kSomeRunning: break;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool StopProcess(pid_t pid) { return ::kill(pid, SIGSTOP) == 0 && WaitUntilAllThreadsStopped(pid); }

}  // namespace kelv::test
