#pragma once
// The simulated upper system as a child process of a test: its stdout read
// line by line, its stdin the control channel.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"

namespace kelv::test {

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // Everything the child needs is made before the fork: other threads of
    // this process may hold the allocator's lock at that moment.
    std::string bin = std::string(KELV_BINARY_DIR) + "/tools/upper-sim/upper-sim";
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      EndWithParent(parent);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~SimProcess() {
    if (pid_ > 0 && !exited_) Terminate();
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
    ::close(stdout_);
  }

  // The first line (from the start) that the predicate accepts; "" on timeout.
  std::string WaitLine(const std::function<bool(const std::string&)>& pred, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i])) return found = lines_[i], true;
      return closed_;
    });
    return found;
  }
  std::string WaitPrefix(const std::string& prefix, size_t from = 0) {
    return WaitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, from);
  }
  // Whether a line the predicate accepts has come, without waiting: for
  // tests that must run their own loop meanwhile.
  bool Seen(const std::function<bool(const std::string&)>& pred) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (pred(l)) return true;
    return false;
  }
  size_t LineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  int Port(const std::string& name) {
    std::string l = WaitPrefix(name + "=");
    return l.empty() ? 0 : std::stoi(l.substr(name.size() + 1));
  }
  // Sends a control line and waits for its acknowledgement.
  std::string Control(const std::string& line) {
    size_t from = LineCount();
    std::string text = line + "\n";
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return WaitPrefix("CONTROL ", from);
  }
  pid_t Pid() const { return pid_; }
  // SIGTERM, then the exit status.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void ReadLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1, stdout_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace kelv::test
