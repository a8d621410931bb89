#pragma once
// What the kernel knows of a TCP socket of this process, for tests that check
// how the gateway's accepted sockets are set up and what they sent.

#include <cstdint>

namespace kelv::test {

// The accepted end, in this process, of the loopback connection whose client
// end is ClientFd; -1 when there is none.
int AcceptedEndOf(int clientFd);
// Whether TCP_NODELAY is on.
bool NoDelayOn(int fd);
// Segments with data that the socket has sent so far (TCP_INFO).
bool DataSegmentsOut(int fd, uint32_t& segments);

}  // namespace kelv::test
