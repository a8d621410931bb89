#pragma once
// Gives a listening server and its clients the intake's events, each under
// the service loop's one catch for handlers.

namespace kelv {

class TIntake;
class TWSocketServer;

// Client connect and disconnect of Server go to the intake; every accepted
// client gets its data and error events before the intake sees it.
void AttachListener(TWSocketServer& server, TIntake& intake);

}  // namespace kelv
