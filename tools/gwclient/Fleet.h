#pragma once
// gwclient fleet: many report clients in one process, for load runs against
// the broadcast relay. Account first+i logs in (5100) from its own loopback
// address (the base address plus 1+i) on a connection it keeps open, then
// registers for its reports from --per UDP ports of that address. Every
// datagram the gateway relays to any of them is counted.
//
// Commands on standard input, one a line:
//   count    prints SEEN <n>: the datagrams received so far
//   probe    sends a 5999 on a connection of its own and prints PROBE <us>,
//            the microseconds until its reply arrived (PROBE-FAILED on none)
//   quit     leaves (as does end of input, SIGTERM or --seconds)
// Output, one line each, flushed at once:
//   LOGGED-IN <n>, REGISTERED <n>, SEEN <n>, PROBE <us>, DONE <n>
// Exit: 0 once done, 1 usage error, 2 login or socket failure.

namespace kelv::gwclient {

int FleetMain(int argc, char** argv);

}  // namespace kelv::gwclient
