#pragma once
// The configuration load as the window runs it: the settings of the ini file
// in use, and the sockets made from them (each listener's server with its
// broadcast sender, the subscription socket, the broadcast receiver). The
// sockets belong to this object; nothing is opened here, only by the service
// start.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/Config/Settings.h"

namespace kelv {

class TIntake;
class TServiceState;
class TUDPServer;
class TWSocket;
class TWSocketServer;
class TMyCustomWSocket;
class TOutputBudget;

class TConfigWiring {
 public:
  // FreeSockets runs before the state and the intake go.
  TConfigWiring(TServiceState& state, TIntake& intake);
  ~TConfigWiring();
  TConfigWiring(const TConfigWiring&) = delete;
  TConfigWiring& operator=(const TConfigWiring&) = delete;

  // Reads ConfigFile (nothing without one) and rebuilds the listeners;
  // the subscription socket and the broadcast receiver are made by the first
  // load and only closed by later ones. Runs with the service stopped.
  void LoadConfig();
  // [XVParam] of ConfigFile, made once, moved from the registry when missing.
  void SetUpUpperParam();
  // Frees every socket (the window's close); client disconnects still reach
  // the intake.
  void FreeSockets();

  // The stop replaces the subscription socket with a fresh one.
  void RemakeSubscribeSocket();

  // The error event of every listener: the listener whose server failed.
  std::function<void(TListenerConfig& listener)> OnListenerError;

  TWSocket* SubscribeSocket() const { return subscribeSocket_.get(); }
  // The bound on the output queued for all listeners' clients together.
  TOutputBudget& OutputBudget() const { return *outputBudget_; }
  TUDPServer* BroadcastServer() const { return broadcastServer_.get(); }
  // Where the registry branch of the one-time [XVParam] move is (tests).
  std::string RegistryRoot;

  // The subscription datagram to the upper system; the relay sends it.
  void SendSubscription() {}

 private:
  void FreeListeners();
  std::unique_ptr<TWSocket> MakeSubscribeSocket();
  void MakeListener(const TListenerConfig& line);

  TServiceState& state_;
  TIntake& intake_;
  std::shared_ptr<TOutputBudget> outputBudget_;
  std::unique_ptr<TWSocket> subscribeSocket_;
  std::unique_ptr<TUDPServer> broadcastServer_;
  // Parallel to state_.Listeners: what each record's pointers refer to.
  std::vector<std::unique_ptr<TWSocketServer>> servers_;
  std::vector<std::unique_ptr<TWSocket>> senders_;
};

}  // namespace kelv
