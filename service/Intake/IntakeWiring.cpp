/*
 * Turns a listening server's callbacks into calls on the intake, each run inside Guarded, and
 * hooks up a client's own callbacks at the moment it connects.
 */
#include "service/Intake/IntakeWiring.h"

#include "service/Intake/ClientListener.h"
#include "service/Intake/Intake.h"
#include "service/State/AppException.h"

namespace kelv {

void AttachListener(TWSocketServer& server, TIntake& intake) {
  // The handlers copy this pointer, so the intake must outlive every callback set here.
  TIntake* in = &intake;
  server.OnClientConnect = [in](TWSocketServer*, TWSocketClient* client, int) {
    client->OnDataAvailable = [in](TWSocketClient* c, int err) {
      Guarded([&] { in->ClientDataAvailable(c, err); });
    };
    client->OnError = [in](TWSocketClient* c) { Guarded([&] { in->ClientError(c); }); };
    client->OnOverflow = [in](TWSocketClient* c) { Guarded([&] { in->ClientOverflow(c); }); };
    Guarded([&] { in->ClientConnect(client); });
  };
  server.OnClientDisconnect = [in](TWSocketServer*, TWSocketClient* client, int) {
    Guarded([&] { in->ClientDisconnect(client); });
  };
}

}  // namespace kelv
