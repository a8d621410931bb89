// The command lines of the programs around the gateway, as a new user tries
// them: every one prints its usage for --help and refuses an option it does
// not know, naming it, with a non-zero exit; no option is taken for a file
// name. And a test's child programs end with the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Deployment.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/SimProcess.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int exitCode = -1;
  std::string out, err;
};

// Runs a built tool in folder with no input; its output in files.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args, const fs::path& folder) {
  const std::string exe = std::string(KELV_BINARY_DIR) + "/tools/" + tool;
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (folder / ".out").string(), err = (folder / ".err").string();
  const std::string dir = folder.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    test::EndWithParent(parent);
    const int i = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ToolRun r;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = test::ReadFile(out);
  r.err = test::ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// What is in the folder besides the run's own output.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

TEST(ToolOptions, HelpPrintsTheUsageAndNothingElseHappens) {
  const std::vector<std::vector<std::string>> lines = {
      {"mkdeploy/mkdeploy", "--help"},  {"mkdeploy/mkdeploy", "-h"},
      {"gwclient/gwclient", "--help"},  {"upper-sim/upper-sim", "--help"},
      {"watchdog/watchdog", "--help"},  {"watchdog/watchdog", "start", "--help"},
      {"watchdog/watchdog", "listen", "--help"},
  };
  for (const auto& line : lines) {
    test::TempDir dir;
    const ToolRun r = RunTool(line[0], std::vector<std::string>(line.begin() + 1, line.end()), dir.path());
    const std::string what = line[0] + " " + line.back();
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << what << "\n" << r.out;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_TRUE(Entries(dir.path()).empty()) << what << ": wrote a file";
  }
}

TEST(ToolOptions, UnknownOptionsAreRefusedByName) {
  const std::vector<std::vector<std::string>> lines = {
      {"mkdeploy/mkdeploy", "--bogus"},
      {"mkdeploy/mkdeploy", "--bogus", "Deployment.conf"},
      {"mkdeploy/mkdeploy", "Deployment.conf", "--bogus"},
      {"gwclient/gwclient", "--port", "1", "--func", "5999", "--bogus"},
      {"upper-sim/upper-sim", "--deploy", "x", "--bogus"},
      {"upper-sim/upper-sim", "--bogus", "1", "--deploy", "x"},
      {"watchdog/watchdog", "--bogus"},
      {"watchdog/watchdog", "start", "--bogus"},
      {"watchdog/watchdog", "listen", "--bogus"},
  };
  for (const auto& line : lines) {
    test::TempDir dir;
    const ToolRun r = RunTool(line[0], std::vector<std::string>(line.begin() + 1, line.end()), dir.path());
    const std::string what = line[0] + " ... --bogus";
    EXPECT_NE(r.exitCode, 0) << what;
    EXPECT_NE(r.exitCode, 127) << what << ": did not run";
    EXPECT_NE(r.err.find("--bogus"), std::string::npos) << what << "\n" << r.err;
    EXPECT_NE(r.err.find("unknown"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(Entries(dir.path()).empty()) << what << ": wrote a file";
  }
}

TEST(ToolOptions, MkdeployWritesOnlyTheFileItIsGiven) {
  test::TempDir dir;
  // A name that looks like an option is taken as one only before "--".
  ToolRun r = RunTool("mkdeploy/mkdeploy", {"--", "-odd.conf"}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"-odd.conf"});
  std::string error;
  EXPECT_TRUE(LoadDeployment((dir / "-odd.conf").string(), &error)) << error;
  SetDeployment(nullptr);

  // No name, two names: usage; an existing file: kept, the reason readable.
  EXPECT_NE(RunTool("mkdeploy/mkdeploy", {}, dir.path()).exitCode, 0);
  EXPECT_NE(RunTool("mkdeploy/mkdeploy", {"a.conf", "b.conf"}, dir.path()).exitCode, 0);
  const std::string before = test::ReadFile(dir / "-odd.conf");
  r = RunTool("mkdeploy/mkdeploy", {"--", "-odd.conf"}, dir.path());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("部署文件"), std::string::npos) << r.err;  // UTF-8 on the terminal
  EXPECT_EQ(test::ReadFile(dir / "-odd.conf"), before);
}

// The state letter of a process ('Z' for one that ended and waits to be
// reaped), or 0 when there is no such process.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A test process that dies without its clean-up takes its simulated upper
// system with it.
TEST(ToolOptions, SimulatedUpperSystemEndsWithTheTestThatStartedIt) {
  test::TempDir dir;
  const std::string deploy = (dir / "Deployment.conf").string();
  std::string error;
  ASSERT_TRUE(WriteRandomDeployment(deploy, &error)) << error;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t test = ::fork();
  if (test == 0) {
    // The dying test: starts the simulator, reports it, and ends at once.
    ::close(pipeFds[0]);
    auto* sim = new test::SimProcess({"--deploy", deploy, "--port", "0"});
    pid_t pid = sim->WaitPrefix("READY").empty() ? 0 : sim->Pid();
    if (::write(pipeFds[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  pid_t sim = 0;
  ASSERT_EQ(::read(pipeFds[0], &sim, sizeof sim), static_cast<ssize_t>(sizeof sim));
  ::close(pipeFds[0]);
  ASSERT_GT(sim, 0);
  ASSERT_EQ(::waitpid(test, nullptr, 0), test);
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    const char state = ProcessState(sim);
    gone = state == 0 || state == 'Z' || state == 'X';
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "upper-sim " << sim << " outlived the test that started it";
  if (!gone) ::kill(sim, SIGKILL);
}

}  // namespace
}  // namespace kelv
