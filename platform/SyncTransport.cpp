/*
 * Carries whole messages over TCP sockets behind integer handles; on the wire a message is a
 * four-byte length, low byte first, followed by its bytes. New sockets are non-blocking and filed
 * as a Conn in g_conns. Later calls find the Conn by handle and hold a shared pointer while they
 * work, so a Disconnect in another thread cannot free it under them. g_mu guards the handle table
 * and a Conn's own mutex guards its traffic; the two are not held together. A failure is recorded
 * per thread for GetLastErrorMsg and GetLastErrorCode.
 */
#include "platform/SyncTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Gbk.h"

namespace kelv::synctransport {
namespace {

// Owns the descriptor and closes it when the last shared pointer goes. The bytes in in may hold
// part of a message or several; msg is separate so that a delivered message stays in place while
// more bytes arrive.
struct Conn {
  explicit Conn(int f, bool l) : fd(f), listener(l) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  bool listener;
  std::mutex mu;                // one call at a time per connection
  std::vector<uint8_t> in;      // bytes received and not yet delivered
  std::vector<uint8_t> msg;     // the message last delivered
  int deadCode = 0;             // non-zero once the connection is unusable
};

std::mutex g_mu;
std::map<int, std::shared_ptr<Conn>> g_conns;
int g_next = 1;

// Per thread, so a failure elsewhere cannot replace the error a caller is about to read.
// Successful calls do not clear it.
thread_local std::string t_lastMsg;
thread_local int t_lastCode = 0;

int Fail(int code, const std::string& text) {
  t_lastCode = code;
  t_lastMsg = text + "(" + std::to_string(code) + ")";
  return code;
}

const std::string& TextOf(int code) {
  switch (code) {
    case kErrConnAborted: return Gbk("连接被中止");
    case kErrConnReset: return Gbk("连接被对方重置");
    case kErrTimedOut: return Gbk("连接超时");
    case kErrRecvTimeout: return Gbk("接收超时");
    case kErrBadHandle: return Gbk("无效的连接句柄");
    case kErrMsgSize: return Gbk("报文长度超限");
    case kErrRefused: return Gbk("连接被拒绝");
    default: return Gbk("连接已断开");
  }
}

int FailCode(int code) { return Fail(code, TextOf(code)); }

int CodeOfErrno(int e) {
  switch (e) {
    case ECONNABORTED: return kErrConnAborted;
    case ECONNRESET:
    case EPIPE: return kErrConnReset;
    case ETIMEDOUT: return kErrTimedOut;
    case ECONNREFUSED: return kErrRefused;
    default: return kErrConnection;
  }
}

std::shared_ptr<Conn> Find(int handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_conns.find(handle);
  return it == g_conns.end() ? nullptr : it->second;
}

int AddConn(int fd, bool listener) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (;;) {
    // Handles run from 1 to INT_MAX and then start again, skipping those still in use. They are
    // positive, so they cannot be mistaken for the negative failure results.
    int h = g_next;
    g_next = g_next == INT_MAX ? 1 : g_next + 1;
    if (g_conns.count(h) == 0) {
      g_conns.emplace(h, std::make_shared<Conn>(fd, listener));
      return h;
    }
  }
}

std::shared_ptr<Conn> Remove(int handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_conns.find(handle);
  if (it == g_conns.end()) return nullptr;
  auto c = it->second;
  g_conns.erase(it);
  // Wakes a call of another thread that still waits on this connection; the
  // descriptor itself closes when the last user lets go.
  ::shutdown(c->fd, SHUT_RDWR);
  return c;
}

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline must give 0, because poll takes a negative timeout as "wait without end".
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Clock::time_point DeadlineIn(int seconds) {
  return Clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
}

// Marks the connection unusable with code and reports it.
int Broken(Conn& c, int code, const std::string& text) {
  // Later Send and Recv calls see deadCode and fail at once. The handle stays in the table until
  // the caller gives it up with Disconnect or Reset.
  c.deadCode = code;
  ::shutdown(c.fd, SHUT_RDWR);
  return Fail(code, text);
}

// A reset or close by the peer that already arrived, found before sending so
// that a message is not written into a connection that is gone.
int PendingFailure(Conn& c) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the code has to be reported now.
  if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return CodeOfErrno(err);
  char b;
  // MSG_PEEK leaves a waiting byte in the socket for Recv, and MSG_DONTWAIT keeps an idle
  // connection from blocking the check. A result of 0 means the peer has closed its side.
  ssize_t n = ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return kErrConnection;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return CodeOfErrno(errno);
  return 0;
}

// Accepts names as well as numeric addresses of either IP version and takes the first result;
// further results are not tried.
int MakeSocketAddress(const char* address, uint16_t port, sockaddr_storage* out, socklen_t* outLen) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(address, service.c_str(), &hints, &res) != 0 || res == nullptr) return -1;
  std::memcpy(out, res->ai_addr, res->ai_addrlen);
  *outLen = res->ai_addrlen;
  ::freeaddrinfo(res);
  return 0;
}

}  // namespace

int Startup() { return 0; }

void Cleanup() {
  std::vector<int> handles;
  {
    // The handles are copied first because Remove takes g_mu itself and erases from the map being
    // walked.
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto& [h, c] : g_conns) handles.push_back(h);
  }
  for (int h : handles) Remove(h);
}

int Connect(uint16_t protocol, const char* address, uint16_t port) {
  if (protocol == kProtocolSpx) {
    Fail(kErrProtocol, Gbk("不支持SPX协议，请使用TCP"));
    return -1;
  }
  if (protocol != kProtocolTcp) {
    Fail(kErrProtocol, Gbk("不支持的通讯协议"));
    return -1;
  }
  sockaddr_storage sa{};
  socklen_t saLen = 0;
  if (address == nullptr || *address == '\0' || MakeSocketAddress(address, port, &sa, &saLen) != 0) {
    Fail(kErrConnection, Gbk("无法解析地址"));
    return -1;
  }
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    FailCode(CodeOfErrno(errno));
    return -1;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), saLen);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    FailCode(CodeOfErrno(e));
    return -1;
  }
  // EINPROGRESS means the handshake is still running. The socket turns writable when it ends, well
  // or badly, and SO_ERROR then tells which.
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int pr = ::poll(&p, 1, kConnectTimeoutSec * 1000);
    int err = 0;
    socklen_t len = sizeof err;
    if (pr <= 0) {
      err = ETIMEDOUT;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      ::close(fd);
      FailCode(CodeOfErrno(err));
      return -1;
    }
  }
  // Turns off the delay that gathers small writes, so a short message leaves at once instead of
  // waiting for an acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return AddConn(fd, false);
}

int Disconnect(int handle) {
  if (!Remove(handle)) return FailCode(kErrBadHandle);
  return 0;
}

int Send(int handle, const void* buffer, int32_t length, int timeoutSec) {
  auto c = Find(handle);
  if (!c || c->listener) return FailCode(kErrBadHandle);
  if (length < 0 || length > kMaxMessage || (length > 0 && buffer == nullptr)) return FailCode(kErrMsgSize);
  std::lock_guard<std::mutex> lock(c->mu);
  // The first failure was reported with its own code; from then on the general one is given.
  if (c->deadCode != 0) return FailCode(kErrConnection);
  if (int code = PendingFailure(*c)) return Broken(*c, code, TextOf(code));

  // Length and body go into one buffer, so the send loop tracks a single position. A length of 300
  // is written as 2C 01 00 00 and makes 304 bytes in all; an empty message is just its four length
  // bytes.
  std::vector<uint8_t> wire(4 + static_cast<size_t>(length));
  for (int i = 0; i < 4; ++i) wire[i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
  if (length > 0) std::memcpy(wire.data() + 4, buffer, static_cast<size_t>(length));

  const auto deadline = DeadlineIn(timeoutSec);
  size_t sent = 0;
  while (sent < wire.size()) {
    // May take part of the buffer, so sent moves on by what was accepted. MSG_NOSIGNAL turns a
    // closed peer into EPIPE instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(c->fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int code = CodeOfErrno(errno);
      return Broken(*c, code, TextOf(code));
    }
    pollfd p{c->fd, POLLOUT, 0};
    int pr = ::poll(&p, 1, MsLeft(deadline));
    // A timeout breaks the connection because part of the message may already be out. A new
    // message after that would be read by the peer as the rest of the old one.
    if (pr == 0) return Broken(*c, kErrTimedOut, TextOf(kErrTimedOut));
    if (pr < 0 && errno != EINTR) return Broken(*c, kErrConnection, TextOf(kErrConnection));
  }
  return 0;
}

int Recv(int handle, const uint8_t** data, int32_t* length, int timeoutSec) {
  auto c = Find(handle);
  if (!c || c->listener) return FailCode(kErrBadHandle);
  std::lock_guard<std::mutex> lock(c->mu);
  if (c->deadCode != 0) return FailCode(kErrConnection);
  const auto deadline = DeadlineIn(timeoutSec);
  for (;;) {
    // Looks at buffered bytes before waiting, since one read can bring in several messages. With
    // "len 2, x, y" and the start of the next message buffered, x and y are delivered now and the
    // rest stays for the next call.
    if (c->in.size() >= 4) {
      uint32_t len = static_cast<uint32_t>(c->in[0]) | (static_cast<uint32_t>(c->in[1]) << 8) |
                     (static_cast<uint32_t>(c->in[2]) << 16) | (static_cast<uint32_t>(c->in[3]) << 24);
      // Compared as unsigned, so a length with its top bit set is refused too. Nothing after a bad
      // length can be split into messages, hence the connection is given up.
      if (len > static_cast<uint32_t>(kMaxMessage)) {
        c->in.clear();
        return Broken(*c, kErrConnection, TextOf(kErrMsgSize));
      }
      if (c->in.size() >= 4 + static_cast<size_t>(len)) {
        c->msg.assign(c->in.begin() + 4, c->in.begin() + 4 + len);
        c->in.erase(c->in.begin(), c->in.begin() + 4 + len);
        // The caller gets a pointer into the connection, not a copy. It holds until the next
        // message is delivered on this handle or the connection is freed.
        if (data) *data = c->msg.data();
        if (length) *length = static_cast<int32_t>(len);
        return 0;
      }
    }
    pollfd p{c->fd, POLLIN, 0};
    int pr = ::poll(&p, 1, MsLeft(deadline));
    // Unlike a timeout in Send, this leaves the connection usable: a message received in part
    // stays in in, and the next call goes on from there.
    if (pr == 0) return FailCode(kErrRecvTimeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return Broken(*c, kErrConnection, TextOf(kErrConnection));
    }
    uint8_t buf[65536];
    ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c->in.insert(c->in.end(), buf, buf + n);
      continue;
    }
    if (n == 0) return Broken(*c, kErrConnection, TextOf(kErrConnection));
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    int code = CodeOfErrno(errno);
    return Broken(*c, code, TextOf(code));
  }
}

std::string GetLastErrorMsg() { return t_lastMsg; }
int GetLastErrorCode() { return t_lastCode; }
int CodeOfSocketError(int errnoValue) { return CodeOfErrno(errnoValue); }

int Listen(const char* address, uint16_t port, uint16_t* boundPort) {
  sockaddr_storage sa{};
  socklen_t saLen = 0;
  if (address == nullptr || MakeSocketAddress(address, port, &sa, &saLen) != 0) {
    Fail(kErrConnection, Gbk("无法解析地址"));
    return -1;
  }
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    FailCode(CodeOfErrno(errno));
    return -1;
  }
  // Lets the port be bound again while connections of an earlier listener are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), saLen) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    Fail(CodeOfErrno(e), Gbk("无法侦听端口"));
    return -1;
  }
  // With port 0 the system picks a free port, and this is how the caller learns which one.
  if (boundPort) {
    sockaddr_storage got{};
    socklen_t gotLen = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen);
    *boundPort = got.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  }
  return AddConn(fd, true);
}

// Failures return the negated code, and a connection gives a new handle of its own. A negative
// timeout is treated as 0, a check without waiting.
int Accept(int listenHandle, int timeoutMs) {
  auto c = Find(listenHandle);
  if (!c || !c->listener) return -FailCode(kErrBadHandle);
  pollfd p{c->fd, POLLIN, 0};
  int pr = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (pr == 0) return -FailCode(kErrRecvTimeout);
  if (pr < 0) return -FailCode(kErrConnection);
  int fd = ::accept4(c->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // The client may be gone between poll and accept4. The listener does not block, so that shows as
  // EAGAIN and is reported like a timeout.
  if (fd < 0) return -FailCode(errno == EAGAIN ? kErrRecvTimeout : CodeOfErrno(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return AddConn(fd, false);
}

int Reset(int handle) {
  auto c = Find(handle);
  if (!c) return FailCode(kErrBadHandle);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_conns.erase(handle);
  }
  // Waits for a running Send or Recv to finish, so neither loses the descriptor in the middle of
  // its work.
  std::lock_guard<std::mutex> lock(c->mu);
  // Closing with a zero linger is what sends the reset, so the descriptor is
  // closed here rather than when the last user lets go.
  linger l{1, 0};
  ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(c->fd);
  // Keeps the destructor from closing the number a second time, when it may already belong to
  // another socket. A call that found the connection earlier and was waiting for mu stops at
  // deadCode.
  c->fd = -1;
  c->deadCode = kErrConnReset;
  return 0;
}

int OpenHandleCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(g_conns.size());
}

}  // namespace kelv::synctransport
