// upper-sim: the simulated upper system. Serves both upper links on loopback
// with a small account model, logs every request with its columns, and
// misbehaves on request (command-line faults or control lines on stdin).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "AsyncSide.h"
#include "BroadcastSide.h"
#include "Control.h"
#include "Options.h"
#include "Responder.h"
#include "SharedPort.h"
#include "SimLog.h"
#include "SyncSide.h"
#include "platform/Deployment.h"

#ifndef UPPER_SIM_SAMPLE_ACCOUNTS
#define UPPER_SIM_SAMPLE_ACCOUNTS "sample-accounts.txt"
#endif

namespace {

using namespace kelv::uppersim;

// A control line longer than this is not a command; it is skipped whole.
constexpr size_t kMaxControlLine = 1024;

int Fail(const std::string& why) {
  std::fprintf(stderr, "upper-sim: %s\n", why.c_str());
  return 2;
}

// Reads control lines as they come; lines are applied in order.
class ControlReader {
 public:
  // false at end of input.
  template <typename F>
  bool Read(F&& apply) {
    // One read may bring several lines or only part of one; line_ and skipping_ carry the
    // unfinished rest over to the next call. Text with no newline before end of input is not
    // applied.
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return n < 0 && errno == EINTR;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!skipping_) apply(Strip(line_));
        line_.clear();
        skipping_ = false;
      } else if (!skipping_) {
        line_ += c;
        // The 1025th character drops the line; skipping_ then discards the rest up to its newline,
        // so the tail is not taken for a command.
        if (line_.size() > kMaxControlLine) {
          line_.clear();
          skipping_ = true;
        }
      }
    }
    return true;
  }

 private:
  static std::string Strip(const std::string& s) {
    // \r is stripped so lines ending in CRLF work. For "  ab \r" b is 2 and the last kept index 3,
    // giving length 2. A blank line comes back empty, which apply ignores.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
  }
  std::string line_;
  bool skipping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string error;
  BroadcastOptions broadcastOpt;
  if (!TakeBroadcastOptions(argc, argv, &broadcastOpt, &error)) return Fail(error);
  if (!ParseOptions(argc, argv, &opt, &error)) {
    // ParseOptions reports a help request as a failure with the text "help"; it goes to stdout
    // with status 0, while real errors go to stderr with 2.
    if (error == "help") {
      std::fputs(Usage(), stdout);
      std::fputs(BroadcastUsage(), stdout);
      return 0;
    }
    std::fputs(Usage(), stderr);
    return Fail(error);
  }
  if (!kelv::LoadDeployment(opt.deployPath, &error)) return Fail(error);
  auto deployment = kelv::CurrentDeployment();
  if (deployment->asyncLinkSecret.empty()) return Fail("the deployment has no AsyncLinkSecret");

  AccountBook book;
  const std::string accounts = opt.accountsPath.empty() ? UPPER_SIM_SAMPLE_ACCOUNTS : opt.accountsPath;
  if (!book.Load(accounts, &error)) return Fail(accounts + ": " + error);

  SimLog log;
  if (!opt.logPath.empty() && !log.OpenFile(opt.logPath)) return Fail("cannot open log " + opt.logPath);
  log.SetRequestLines(opt.requestLog);

  // Signals arrive through a descriptor, so every thread started below
  // inherits the blocked mask and the main loop alone handles them.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // Blocked signals stay pending for signalfd to read; unblocked, SIGINT or SIGTERM would by
  // default end the process before the stops below run.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sigFd < 0) return Fail("signalfd failed");
  ::signal(SIGPIPE, SIG_IGN);

  ContentFaults content;
  AsyncFaults asyncFaults;
  Responder responder(book, CheckSettings{opt.dateToken}, log, content);
  AsyncSide async(responder, log, asyncFaults, deployment->asyncLinkSecret, opt.asyncPort, opt.threads);
  SyncSide sync(responder, deployment->syncPresetCipher, deployment->syncPresetKey, opt.syncPort);
  if (!async.Start(&error)) return Fail("asynchronous link: " + error);
  if (!sync.Start(&error)) {
    async.Stop();
    return Fail("synchronous link: " + error);
  }
  std::unique_ptr<SharedPort> shared;
  // A negative port leaves the shared port out. It needs async and sync.Port(), so both links
  // start first, and a failure here stops them again.
  if (opt.sharedPort >= 0) {
    shared = std::make_unique<SharedPort>(async, sync.Port(), log, static_cast<uint16_t>(opt.sharedPort));
    if (!shared->Start(&error)) {
      sync.Stop();
      async.Stop();
      return Fail("shared port: " + error);
    }
  }
  BroadcastSide broadcast(book, broadcastOpt, deployment->broadcastStartKey, deployment->broadcastMultiplier,
                          deployment->broadcastAddend);
  if (!broadcast.Start(&error)) {
    if (shared) shared->Stop();
    sync.Stop();
    async.Stop();
    return Fail(error);
  }
  Control control(async, asyncFaults, content, sync);
  bool quit = false;
  auto apply = [&](const std::string& line) {
    if (line.empty()) return;
    // An empty result means success from either handler. A failed command is reported and logged
    // but does not end the program.
    std::string why = BroadcastSide::Handles(line) ? broadcast.Command(line) : control.Apply(line, &quit);
    SimLog::Stdout(why.empty() ? "CONTROL ok " + line : "CONTROL error " + line + ": " + why);
    log.Line("FAULT\t" + Escape(line) + (why.empty() ? "" : "\terror: " + Escape(why)));
  };
  // Unlike a line on stdin, a start command that fails ends the program with status 2. If one sets
  // quit, the ports and READY are still printed, but the loop is not entered.
  for (const auto& c : opt.commands) {
    std::string why = control.Apply(c, &quit);
    if (!why.empty()) {
      if (shared) shared->Stop();
      sync.Stop();
      async.Stop();
      return Fail(c + ": " + why);
    }
  }

  if (shared) SimLog::Stdout("PORT=" + std::to_string(shared->Port()));
  SimLog::Stdout("ASYNC_PORT=" + std::to_string(async.Port()));
  SimLog::Stdout("SYNC_PORT=" + std::to_string(sync.Port()));
  // Printed once the links are started and the start commands applied, so whoever launched the
  // program can wait for this line.
  SimLog::Stdout("READY");

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opt.runSeconds);
  ControlReader reader;
  bool stdinOpen = true;
  while (!quit) {
    int timeout = -1;
    if (opt.runSeconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Whole milliseconds are rounded down, so with less than 1 ms left the run ends instead of
      // polling with timeout 0.
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // stdin sits second so that a count of 1 leaves it out once closed; at end of input it would
    // stay readable and the loop would spin.
    int n = ::poll(fds, stdinOpen ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) break;
    // A closed pipe may raise POLLHUP without POLLIN; reading anyway returns 0 and turns stdinOpen
    // off.
    if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      stdinOpen = reader.Read(apply);
  }
  if (shared) shared->Stop();
  sync.Stop();
  async.Stop();
  ::close(sigFd);
  SimLog::Stdout("STOPPED");
  return 0;
}
