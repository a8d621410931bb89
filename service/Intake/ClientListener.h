#pragma once
// The client listeners and client sockets on Qt, giving the intake the events
// it expects: client connect and disconnect on the listening server, data
// available and error on each client socket. Thin on purpose: every decision
// is the intake's. Lives on the window thread.

#include <QObject>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/Intake/ClientSocket.h"

class QTcpServer;
class QTcpSocket;

namespace kelv {

class TWSocketServer;

class TWSocketClient : public QObject, public TClientSocket {
  Q_OBJECT

 public:
  TWSocketClient(QTcpSocket* socket, TWSocketServer* server);
  ~TWSocketClient() override;

  std::string ListenPort() const override;
  int32_t ServerClientCount() const override;
  bool PeerAddress(std::string& address) const override;
  int64_t Receive(char* data, int64_t max) override;
  bool Send(const std::string& bytes) override;
  void Shutdown() override;
  void Close() override;

  TWSocketServer* Server() const { return server_; }

  // (Sender, ErrCode): bytes wait to be received. Raised again while bytes
  // remain and the handler takes some, as a socket's read event is.
  std::function<void(TWSocketClient*, int)> OnDataAvailable;
  // (Sender): the connection failed (not a plain close by the peer).
  std::function<void(TWSocketClient*)> OnError;

 private:
  void ReadyRead();
  void Failed();

  QTcpSocket* socket_;
  TWSocketServer* server_;
};

class TWSocketServer : public QObject {
  Q_OBJECT

 public:
  explicit TWSocketServer(QObject* parent = nullptr);
  // Closes every client still open first, with its disconnect event.
  ~TWSocketServer() override;

  // Listens on every address at Port (0: a free port). False on failure.
  bool Listen(uint16_t port);
  void Close();
  bool IsListening() const;
  // The port listened on, as decimal text; empty while closed.
  std::string ListenPortText() const;
  int32_t ClientCount() const { return static_cast<int32_t>(clients_.size()); }
  std::string ErrorString() const;

  // (Sender, Client, Error): a client was accepted. The handler may close it.
  std::function<void(TWSocketServer*, TWSocketClient*, int)> OnClientConnect;
  // (Sender, Client, Error): a client closed or was closed; the client object
  // goes once the handler returns to the event loop.
  std::function<void(TWSocketServer*, TWSocketClient*, int)> OnClientDisconnect;

 private:
  friend class TWSocketClient;
  void Accept();
  void Disconnected(TWSocketClient* client);

  QTcpServer* server_;
  uint16_t port_ = 0;
  std::vector<TWSocketClient*> clients_;
};

}  // namespace kelv
