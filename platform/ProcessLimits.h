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

// A write past the file-size limit fails (EFBIG) instead of ending the
// process: the writers treat it as a full disk.
void IgnoreFileSizeSignal();

}  // namespace kelv
