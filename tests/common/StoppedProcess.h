#pragma once
// A process stopped by SIGSTOP, for tests that freeze a peer.
//
// The signal stops the process's threads one at a time, each when the kernel
// next gets to it: a test that sends requests right after kill() can still be
// answered by a thread that has not stopped yet.

#include <sys/types.h>

#include <chrono>

namespace kelv::test {

// True once every thread of pid is stopped (or gone); false when that has not
// happened within the limit, or the process cannot be read.
bool WaitUntilAllThreadsStopped(pid_t pid,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));

// SIGSTOP, then the wait above: true when the process answers nothing more.
bool StopProcess(pid_t pid);

}  // namespace kelv::test
