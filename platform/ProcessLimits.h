#pragma once
// The process-wide limits and signals a long-running service sets once at
// start, before any other thread runs.

#include <cstdint>

namespace kelv {

// Raises the soft limit on open descriptors to the hard limit: every client
// connection is one. Returns the soft limit now in force (0 when it cannot
// be read).
uint64_t RaiseDescriptorLimit();
// The soft limit on open descriptors in force (0 when it cannot be read).
uint64_t DescriptorLimit();

// The last descriptors below the limit are kept for the program's own needs:
// its log files, the wake-up each new thread's event loop opens, the upper
// link's reconnects. What peers make the program open (client connections,
// download files) never takes one of them, so a flood of peers cannot leave
// the program unable to start a thread or write its log.
// The number kept for a limit: a quarter of it, at most 64.
uint64_t DescriptorHeadroom(uint64_t limit);
// Whether `fd` lies among the descriptors kept under the limit now in force.
// Descriptors are handed out lowest first, so a peer's descriptor found there
// means the program is close to its limit.
bool InDescriptorHeadroom(int fd);

// A write past the file-size limit fails (EFBIG) instead of ending the
// process: the writers treat it as a full disk.
void IgnoreFileSizeSignal();

}  // namespace kelv
