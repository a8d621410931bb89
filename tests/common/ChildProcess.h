#pragma once
// Programs a test starts end with it: a test that dies (a crash, an abort, a
// kill, a run stopped by its time limit) leaves nothing of its own running
// behind it, holding ports and folders.
//
// The kernel's signal goes when the thread that started the child ends, so a
// child is started from a thread that lives as long as the test (the main
// thread, where every test body runs).

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kelv::test {

// In the child, right after the fork: killed when parent ends; a parent that
// is already gone ends the child at once.
inline void EndWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

// The same for a process object that runs a modifier in its child before the
// program starts (QProcess); call before starting it.
template <typename Process>
void EndWithParent(Process& process) {
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] { EndWithParent(parent); });
}

}  // namespace kelv::test
