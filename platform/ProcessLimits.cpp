/*
 * Adjusts and reads the process's open-descriptor limit, marks off a reserve below it, and ignores
 * SIGXFSZ.
 */
#include "platform/ProcessLimits.h"

#include <signal.h>
#include <sys/resource.h>

namespace kelv {

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // If raising fails, rl still holds the old limit, which is then returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

uint64_t DescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

uint64_t DescriptorHeadroom(uint64_t limit) { return limit / 4 < 64 ? limit / 4 : 64; }

bool InDescriptorHeadroom(int fd) {
  if (fd < 0) return false;
  const uint64_t limit = DescriptorLimit();
  if (limit == 0 || limit == static_cast<uint64_t>(RLIM_INFINITY)) return false;
  // With a limit of 1024 the reserve is 64, so descriptors from 960 up count; with 100 it is 25,
  // so from 75.
  return static_cast<uint64_t>(fd) >= limit - DescriptorHeadroom(limit);
}

void IgnoreFileSizeSignal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGXFSZ, &sa, nullptr);
}

}  // namespace kelv
