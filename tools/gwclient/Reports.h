#pragma once
// gwclient reports: a client that waits for trade reports. It logs an account
// in (5100) on a connection it keeps open, registers for that account's
// reports with the gateway's broadcast sender by UDP, and prints every
// datagram the gateway relays to it, until it has seen --count of them, its
// --seconds are up, or it is told to end (SIGTERM, SIGINT); then it leaves
// with "LogOut".
//
// Output, one line each, flushed at once:
//   LOGGED-IN <account>            the 5100 was answered with success
//   REGISTERED <id> <udp port>     the registration datagram left
//   REPORT <hex> <text>            one relayed datagram: its bytes in hex,
//                                  then as UTF-8 with control bytes escaped
//   DONE <n>                       the number of reports seen
// Exit: 0 once done, 1 usage error, 2 login or socket failure.

namespace kelv::gwclient {

int ReportsMain(int argc, char** argv);

}  // namespace kelv::gwclient
