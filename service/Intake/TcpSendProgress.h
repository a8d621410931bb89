#pragma once
// What the kernel knows of a connected TCP socket's output: how much the peer
// has acknowledged and how much the kernel still holds for it. Only the peer's
// acknowledgements show that it takes what it is sent; the sender's own
// queue cannot, since the kernel's buffers between the two hide it.

#include "service/Intake/ClientSocket.h"

namespace kelv {

// False when Fd is not a TCP socket the kernel can say this of.
bool ReadSendProgress(int fd, TSendProgress& progress);

// Has the kernel probe the peer of the TCP socket Fd every Seconds while
// nothing is in flight to it; the peer answers each with the room it has. A
// peer that answers none of a minute's probes is given up, its connection
// failed. Seconds 0: no more probes.
bool AskPeerWindow(int fd, int seconds);

}  // namespace kelv
