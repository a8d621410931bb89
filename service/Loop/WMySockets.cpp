#include "service/Loop/WMySockets.h"

#include "service/Loop/FdWatch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>


#include "messaging/SysError.h"
#include "platform/Gbk.h"

namespace kelv {

namespace {

struct ErrorText {
  int code;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on nonsocket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references:can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name is too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory is not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disk quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unusable"},
    {10092, "Winsock DLL cannot support this application"},
    {10093, "Winsock not initialized"},
    {11001, "Host not found"},
    {11002, "Non authoritative - host not found"},
    {11003, "Non recoverable error"},
    {11004, "Valid name, no data record of requested type"},
};

constexpr int kWouldBlock = 10035;
constexpr int kMessageTooLong = 10040;
constexpr int kNotSocket = 10038;
constexpr int kNotConnected = 10057;

// A send that keeps meeting a full buffer is retried at once, this many times
// in all, and then given up: the service loop must not spin on it.
constexpr int kSendAttempts = 101;

// Closing discards what is queued; a peer that keeps sending must not hold
// the service loop there.
constexpr int kDrainLimit = 4096;

// Host lookup failures of getaddrinfo in WinSock numbering.
int LookupCodeOf(int eai) {
  switch (eai) {
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 11004;
#endif
    case EAI_SYSTEM: return WinSockCodeOf(errno);
    default: return 11003;
  }
}

// Name of a protocol number for the service-name lookup. UDP and TCP are
// known without /etc/protocols, which a minimal host may lack.
bool ProtocolName(int protocol, std::string& name) {
  if (protocol == IPPROTO_UDP) {
    name = "udp";
    return true;
  }
  if (protocol == IPPROTO_TCP) {
    name = "tcp";
    return true;
  }
  protoent entry{};
  protoent* found = nullptr;
  char buf[1024];
  if (getprotobynumber_r(protocol, &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
    return false;
  name = found->p_name;
  return true;
}

// Port in network byte order: a service name of the protocol, else a decimal
// integer of which only the low 16 bits count ("98888" is port 33352).
std::uint16_t PortOf(const std::string& port, const std::string& protocolName) {
  if (!port.empty()) {
    servent entry{};
    servent* found = nullptr;
    char buf[4096];
    if (getservbyname_r(port.c_str(), protocolName.c_str(), &entry, buf, sizeof buf, &found) == 0 &&
        found != nullptr)
      return static_cast<std::uint16_t>(found->s_port);
  }
  // Blanks before the number are allowed, nothing after it.
  std::size_t start = port.find_first_not_of(' ');
  const char* first = port.data() + (start == std::string::npos ? port.size() : start);
  const char* last = port.data() + port.size();
  if (first != last && *first == '+') ++first;
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (first == last || ec != std::errc() || ptr != last)
    throw SysError("'" + port + "' is not a valid integer value");
  return htons(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu));
}

}  // namespace

const std::string& SocketErrorTextOf(int code) {
  for (const auto& e : kErrorTexts)
    if (e.code == code) return Gbk(e.text);
  return Gbk("Not a Winsock error");
}

int WinSockCodeOf(int err) {
  switch (err) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case ENFILE: return 10024;
    case EWOULDBLOCK: return kWouldBlock;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return kNotSocket;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return kMessageTooLong;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return kNotConnected;
    case ESHUTDOWN: return 10058;
    case EPIPE: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return err;
  }
}

// ---------------------------------------------------------------------------
// TMyCustomWSocket

TMyCustomWSocket::TMyCustomWSocket(asio::io_context& context) : context_(context) {
  // The socket layer needs no start-up here; the object is ready at once.
  state_ = kStarted;
}

TMyCustomWSocket::~TMyCustomWSocket() {
  *alive_ = false;
  // A close that failed earlier must not leak the descriptor.
  Unwatch();
  if (handle_ != kInvalidSocket) {
    ::close(handle_);
    handle_ = kInvalidSocket;
  }
}

void TMyCustomWSocket::RaiseSocketError(int code) {
  lastError_ = code;
  // A copy is called: the handler may destroy this object, and with it the
  // member, while it still runs.
  if (TOnError handler = OnError) handler(this, code, SocketErrorTextOf(code));
}

const std::string& TMyCustomWSocket::SocketErrorText() const { return SocketErrorTextOf(lastError_); }

void TMyCustomWSocket::RaiseLastError() { RaiseSocketError(WinSockCodeOf(errno)); }

bool TMyCustomWSocket::ResolvePort(const std::string& port, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  std::string protocolName;
  if (!ProtocolName(protocol_, protocolName)) return false;
  address.sin_port = PortOf(port, protocolName);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return true;
}

bool TMyCustomWSocket::ResolveAddr(const std::string& host, const std::string& port,
                                   sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  std::string protocolName;
  if (!ProtocolName(protocol_, protocolName)) {
    RaiseSocketError(WinSockCodeOf(ENOPROTOOPT));
    return false;
  }
  address.sin_port = PortOf(port, protocolName);

  if (inet_aton(host.c_str(), &address.sin_addr) != 0) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    RaiseSocketError(LookupCodeOf(rc != 0 ? rc : EAI_NONAME));
    return false;
  }
  address.sin_addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  freeaddrinfo(list);
  return true;
}

bool TMyCustomWSocket::MakeSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    RaiseLastError();
    return false;
  }
  handle_ = fd;
  Watch();
  return true;
}

void TMyCustomWSocket::CloseSocket() {
  Unwatch();
  if (handle_ != kInvalidSocket) {
    ::close(handle_);
    handle_ = kInvalidSocket;
  }
}

void TMyCustomWSocket::Watch() {
  Unwatch();
  watch_ = std::make_unique<TFdWatch>(context_, handle_, [this] { SocketEvent(); });
}

void TMyCustomWSocket::Unwatch() {
  // Dropping the watch from inside its own callback is safe: it checks that
  // it is still alive after calling.
  watch_.reset();
}

void TMyCustomWSocket::SocketEvent() {
  if (state_ == kStarted || handle_ == kInvalidSocket || !watch_) return;
  // One notification per read, as with message-driven sockets: a handler that
  // does not read leaves the datagram queued without the loop spinning on
  // it. The next read attempt watches again.
  watch_->SetEnabled(false);

  std::weak_ptr<bool> alive = alive_;
  int pending = 0;
  socklen_t len = sizeof pending;
  if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0) {
    // An error reported for an earlier send (a refused port, say) was the
    // only thing to read; it has been taken, so watching can go on.
    RaiseSocketError(WinSockCodeOf(pending));
    auto live = alive.lock();
    if (live && *live && watch_) watch_->SetEnabled(true);
    return;
  }
  FireData(handle_);
}

void TMyCustomWSocket::CloseDrained(int& handle) {
  if (handle == kInvalidSocket) return;
  Unwatch();
  if (::shutdown(handle, SHUT_WR) != 0 && errno != ENOTCONN) {
    RaiseLastError();
    return;
  }
  for (int i = 0; i < kDrainLimit; ++i) {
    ssize_t n = ::recv(handle, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n <= 0) break;
  }
  // The descriptor is released by close() even when it reports a failure, so
  // the handle is given up either way; keeping it would close a stranger's
  // descriptor later.
  int rc = ::close(handle);
  int err = errno;
  handle = kInvalidSocket;
  if (rc != 0) RaiseSocketError(WinSockCodeOf(err));
}

void TMyCustomWSocket::SendText(int handle, int flags, const std::string& text) {
  if (text.empty()) return;
  std::size_t sent = 0;
  int failures = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(handle, text.data() + sent, text.size() - sent, flags | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (++failures >= kSendAttempts) return;
      continue;
    }
    RaiseLastError();
    return;
  }
}

bool TMyCustomWSocket::ReceiveText(int handle, int flags, std::string& text, sockaddr_in& from) {
  sockaddr_in source{};
  socklen_t sourceLen = sizeof source;
  // MSG_TRUNC gives the datagram's real length, so one longer than the buffer
  // is recognised; its cut copy is dropped, not passed on as a whole message.
  ssize_t n = ::recvfrom(handle, buffer_.data(), buffer_.size(), flags | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&source), &sourceLen);
  int err = errno;
  if (watch_ && handle == handle_) watch_->SetEnabled(true);
  lastReadDropped_ = false;
  if (n < 0) {
    if (err != EAGAIN && err != EWOULDBLOCK) RaiseSocketError(WinSockCodeOf(err));
    return false;
  }
  if (static_cast<std::size_t>(n) > buffer_.size()) {
    lastReadDropped_ = true;
    if (TOnOversized handler = OnOversized)
      handler(this, source, static_cast<std::size_t>(n));
    else
      RaiseSocketError(kMessageTooLong);
    return false;
  }
  text.assign(buffer_.data(), static_cast<std::size_t>(n));
  from = source;
  return true;
}

// ---------------------------------------------------------------------------
// TUDPClient

TUDPClient::TUDPClient(asio::io_context& context) : TMyCustomWSocket(context) {
  protocol_ = IPPROTO_UDP;
  socketType_ = SOCK_DGRAM;
}

TUDPClient::~TUDPClient() {
  // Handlers may belong to an owner that is itself going away.
  OnError = nullptr;
  OnOversized = nullptr;
  OnData = nullptr;
  Close();
}

void TUDPClient::Open() {
  if (state_ != kStarted) return;
  sockaddr_in address{};
  if (!ResolveAddr(Host, Port, address)) return;
  if (!MakeSocket()) return;
  if (::connect(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    int err = errno;
    CloseSocket();
    RaiseSocketError(WinSockCodeOf(err));
    return;
  }
  state_ = kConnected;
}

void TUDPClient::Close() {
  if (state_ == kNotStarted || state_ == kStarted) return;
  CloseDrained(handle_);
  if (handle_ == kInvalidSocket) state_ = kStarted;
}

void TUDPClient::SendText(const std::string& text) {
  if (handle_ == kInvalidSocket) {
    // Sending on no socket at all: the socket layer's answer for it.
    RaiseSocketError(kNotSocket);
    return;
  }
  TMyCustomWSocket::SendText(handle_, 0, text);
}

void TUDPClient::FireData(int socket) {
  // A copy, for the handler may delete this object from inside.
  if (TOnData handler = OnData) handler(this, socket);
}

// ---------------------------------------------------------------------------
// TUDPServer

TUDPServer::TUDPServer(asio::io_context& context) : TMyCustomWSocket(context) {
  protocol_ = IPPROTO_UDP;
  socketType_ = SOCK_DGRAM;
}

TUDPServer::~TUDPServer() {
  OnError = nullptr;
  OnOversized = nullptr;
  OnData = nullptr;
  Close();
}

void TUDPServer::Open() {
  if (state_ != kStarted) return;
  sockaddr_in address{};
  if (!ResolvePort(Port, address)) return;
  if (!MakeSocket()) return;
  int on = 1;
  // The kernel caps the size at net.core.rmem_max; what it grants is read
  // back rather than assumed.
  if (ReceiveBuffer > 0) (void)::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
  int granted = 0;
  socklen_t grantedLen = sizeof granted;
  grantedReceiveBuffer_ = ::getsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLen) == 0 ? granted : 0;
  if (::setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int err = errno;
    CloseSocket();
    RaiseSocketError(WinSockCodeOf(err));
    return;
  }
  state_ = kBound;
}

void TUDPServer::Close() {
  if (state_ == kNotStarted || state_ == kStarted) return;
  CloseDrained(handle_);
  if (handle_ == kInvalidSocket) state_ = kStarted;
}

bool TUDPServer::ReceiveFrom(int socket, sockaddr_in& from, std::string& text) {
  lastReadDropped_ = false;
  // Only our own socket is read: a number kept from before a close may by now
  // belong to a client connection, whose bytes must not be taken here.
  if (socket == kInvalidSocket || socket != handle_) {
    RaiseSocketError(kNotSocket);
    return false;
  }
  return ReceiveText(socket, 0, text, from);
}

void TUDPServer::FireData(int socket) {
  // A copy, for the handler may delete this object from inside.
  if (TOnData handler = OnData) handler(this, socket);
}

}  // namespace kelv
