#include "service/Intake/ClientListener.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>

namespace kelv {

TWSocketClient::TWSocketClient(QTcpSocket* socket, TWSocketServer* server)
    : QObject(server), socket_(socket), server_(server) {
  socket_->setParent(this);
  connect(socket_, &QTcpSocket::readyRead, this, &TWSocketClient::ReadyRead);
  connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
    // A peer's plain close is a disconnect, which follows by itself.
    if (e != QAbstractSocket::RemoteHostClosedError) Failed();
  });
  connect(socket_, &QTcpSocket::disconnected, this, [this] { server_->Disconnected(this); });
}

TWSocketClient::~TWSocketClient() {
  // No event of the socket may reach a half-destroyed client.
  QObject::disconnect(socket_, nullptr, this, nullptr);
}

std::string TWSocketClient::ListenPort() const { return server_->ListenPortText(); }

int32_t TWSocketClient::ServerClientCount() const { return server_->ClientCount(); }

bool TWSocketClient::PeerAddress(std::string& address) const {
  bool ok = false;
  const quint32 v4 = socket_->peerAddress().toIPv4Address(&ok);
  if (!ok) return false;
  address = QHostAddress(v4).toString().toStdString();
  return true;
}

int64_t TWSocketClient::Receive(char* data, int64_t max) {
  const qint64 n = socket_->read(data, max);
  return n < 0 ? 0 : n;
}

bool TWSocketClient::Send(const std::string& bytes) {
  if (socket_->state() != QAbstractSocket::ConnectedState) return false;
  return socket_->write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

void TWSocketClient::Shutdown() {
  // What was queued still goes out before the close.
  socket_->disconnectFromHost();
}

void TWSocketClient::Close() { socket_->abort(); }

void TWSocketClient::ReadyRead() {
  // Qt tells of new bytes once; the handler reads a bounded amount per event,
  // so it is called again while bytes remain and it keeps taking them.
  qint64 before = socket_->bytesAvailable();
  while (before > 0 && OnDataAvailable && socket_->state() == QAbstractSocket::ConnectedState) {
    OnDataAvailable(this, 0);
    const qint64 after = socket_->bytesAvailable();
    if (after >= before) break;
    before = after;
  }
}

void TWSocketClient::Failed() {
  if (OnError) OnError(this);
}

TWSocketServer::TWSocketServer(QObject* parent) : QObject(parent), server_(new QTcpServer(this)) {
  connect(server_, &QTcpServer::newConnection, this, &TWSocketServer::Accept);
}

TWSocketServer::~TWSocketServer() {
  // The service forgets each client before the object goes.
  while (!clients_.empty()) {
    TWSocketClient* c = clients_.back();
    clients_.pop_back();
    if (OnClientDisconnect) OnClientDisconnect(this, c, 0);
    delete c;
  }
}

bool TWSocketServer::Listen(uint16_t port) {
  if (!server_->listen(QHostAddress::AnyIPv4, port)) return false;
  port_ = server_->serverPort();
  return true;
}

// The port text outlives the close: clients of this server that finish
// closing afterwards must still find their slots by it.
void TWSocketServer::Close() { server_->close(); }

bool TWSocketServer::IsListening() const { return server_->isListening(); }

std::string TWSocketServer::ListenPortText() const {
  return port_ == 0 ? std::string() : std::to_string(port_);
}

std::string TWSocketServer::ErrorString() const { return server_->errorString().toStdString(); }

void TWSocketServer::Accept() {
  while (QTcpSocket* s = server_->nextPendingConnection()) {
    auto* client = new TWSocketClient(s, this);
    clients_.push_back(client);
    if (OnClientConnect) OnClientConnect(this, client, 0);
  }
}

void TWSocketServer::Disconnected(TWSocketClient* client) {
  auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it == clients_.end()) return;
  clients_.erase(it);
  if (OnClientDisconnect) OnClientDisconnect(this, client, 0);
  client->OnDataAvailable = nullptr;
  client->OnError = nullptr;
  client->deleteLater();
}

}  // namespace kelv
