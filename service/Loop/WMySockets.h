#pragma once
// The gateway's own small UDP sockets: a connected sender (`TUDPClient`, the
// watchdog heartbeat) and a bound, broadcast-enabled receiver (`TUDPServer`,
// trade reports in UDP broadcast mode). Plain POSIX sockets, non-blocking,
// watched on the service loop that owns the object.
//
// No operation throws on a socket failure: the code is kept in LastError and
// reported through OnError with its text; without a handler it goes unseen.
// Codes and texts are the WinSock ones the operators know from the logs, so a
// POSIX errno is turned into its WinSock code first.

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>


namespace kelv {

class TMyCustomWSocket;
class TFdWatch;

// (Sender, Error, Msg): Msg is the GBK text of Error.
using TOnError = std::function<void(TMyCustomWSocket* sender, int error, const std::string& msg)>;
// (Sender, Socket): a datagram waits on Socket; read it with ReceiveFrom.
using TOnData = std::function<void(TMyCustomWSocket* sender, int socket)>;
// (Sender, From, Size): a datagram longer than the buffer was read from From
// and dropped; Size is its real length.
using TOnOversized = std::function<void(TMyCustomWSocket* sender, const sockaddr_in& from, std::size_t size)>;

// The text for a socket error code (WinSock numbering), GBK bytes.
const std::string& SocketErrorTextOf(int code);
// The WinSock code for a POSIX errno; an errno with no WinSock counterpart is
// given back unchanged (its text is then the table's default).
int WinSockCodeOf(int err);

class TMyCustomWSocket {
 public:
  static constexpr int kInvalidSocket = -1;
  static constexpr int kBufferSize = 1024;

  // State values.
  static constexpr std::uint8_t kNotStarted = 0;
  static constexpr std::uint8_t kStarted = 1;  // no socket open
  static constexpr std::uint8_t kBound = 3;    // `TUDPServer` open
  static constexpr std::uint8_t kConnected = 4;  // `TUDPClient` open

  explicit TMyCustomWSocket(asio::io_context& context);
  virtual ~TMyCustomWSocket();
  TMyCustomWSocket(const TMyCustomWSocket&) = delete;
  TMyCustomWSocket& operator=(const TMyCustomWSocket&) = delete;

  // Fills an IPv4 address from a host text (dotted address or host name) and
  // a port text (service name or decimal number, low 16 bits used). A port
  // text that is neither throws SysError to the caller.
  bool ResolveAddr(const std::string& host, const std::string& port, sockaddr_in& address);
  // The same with the wildcard address.
  bool ResolvePort(const std::string& port, sockaddr_in& address);

  // Records code in LastError and reports it through OnError when assigned.
  void RaiseSocketError(int code);
  // The text of LastError.
  const std::string& SocketErrorText() const;

  int Protocol() const { return protocol_; }
  int SocketType() const { return socketType_; }
  int Handle() const { return handle_; }
  std::uint8_t State() const { return state_; }
  int LastError() const { return lastError_; }

  TOnError OnError;
  // When assigned, a datagram longer than the buffer is handed here with its
  // source instead of being raised as "Message too long": whoever reads the
  // socket decides, by its source, what a flood of them is worth.
  TOnOversized OnOversized;

 protected:
  // Stops the notifications, shuts the sending side, discards what is queued
  // and closes. A failure leaves the handle as it was.
  void CloseDrained(int& handle);
  // Sends the whole text; an empty text sends nothing.
  void SendText(int handle, int flags, const std::string& text);
  // Reads one datagram of at most kBufferSize bytes. True when one was read
  // (Text and From then hold it); a longer datagram is discarded and given to
  // OnOversized, or reported as "Message too long" without one.
  bool ReceiveText(int handle, int flags, std::string& text, sockaddr_in& from);
  bool lastReadDropped_ = false;

  // Makes the socket of the UDP classes and starts watching it for data.
  // True on success; on failure the error is reported and nothing stays open.
  bool MakeSocket();
  void CloseSocket();
  // The socket layer's last failure (errno) as an error event.
  void RaiseLastError();

  int protocol_ = 0;
  int socketType_ = 3;
  int handle_ = kInvalidSocket;
  std::uint8_t state_ = kNotStarted;
  int lastError_ = 0;

 private:
  void SocketEvent();
  void Watch();
  void Unwatch();

  virtual void FireData(int socket) = 0;

  std::array<char, kBufferSize> buffer_{};
  asio::io_context& context_;
  std::unique_ptr<TFdWatch> watch_;
  // Set while the object exists: a handler that deleted it is told so.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A connected UDP sender.
class TUDPClient : public TMyCustomWSocket {
 public:
  explicit TUDPClient(asio::io_context& context);
  ~TUDPClient() override;

  // Connects to Host:Port; only from State kStarted, otherwise nothing.
  void Open();
  void Close();
  void SendText(const std::string& text);

  std::string Host;
  std::string Port;
  TOnData OnData;

 private:
  void FireData(int socket) override;
};

// A bound, broadcast-enabled UDP receiver on any local address.
class TUDPServer : public TMyCustomWSocket {
 public:
  explicit TUDPServer(asio::io_context& context);
  ~TUDPServer() override;

  // Binds to Port; only from State kStarted, otherwise nothing.
  void Open();
  void Close();
  // Reads one datagram waiting on socket (the one OnData named). True when
  // one was read; Text and From are left alone otherwise.
  bool ReceiveFrom(int socket, sockaddr_in& from, std::string& text);

  // Whether the last ReceiveFrom that gave nothing read a datagram and
  // dropped it (too long), rather than finding none waiting.
  bool LastReadDropped() const { return lastReadDropped_; }

  // What the kernel gave as the receive buffer at the last Open (SO_RCVBUF as
  // it reads back); 0 before.
  int GrantedReceiveBuffer() const { return grantedReceiveBuffer_; }

  std::string Port;
  TOnData OnData;
  // The receive buffer asked for at Open (SO_RCVBUF), 0 for the system's
  // default. A burst of genuine datagrams must find room while others are
  // still being read and dropped.
  int ReceiveBuffer = 0;

 private:
  void FireData(int socket) override;

  int grantedReceiveBuffer_ = 0;
};

}  // namespace kelv
