/*
 * Serves a Unix-domain socket on which a local program can ask the gateway to start, and supplies
 * the sending side of the same exchange. Open checks the folder, clears a dead socket file, then
 * binds and listens; AcceptOne takes a connection, ReadPeer compares its one message with the
 * start request, and OnStart runs on a match. The listening descriptor, the current peer and its
 * deadline are the state these calls share, and Close gives all of it back. SendWatchdogRequest
 * connects, sends, and takes the closing of the connection as its receipt. WatchdogSocketPath
 * gives both sides the same path. Texts for errors and logs are converted to GBK.
 */
#include "platform/WatchdogEndpoint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Gbk.h"

namespace kelv {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSunPathSize = sizeof(sockaddr_un{}.sun_path);

// The steady clock keeps a peer's deadline unaffected when the system time is changed.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string Prefix() { return Gbk("看门狗接口："); }

std::string PathText(const std::string& path) { return Utf8ToGbk(path); }

std::string ErrnoText(int err) { return Utf8ToGbk(std::strerror(err)); }

// Callers that do not want the reason may pass null.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = Prefix() + text;
}

// The path must leave room for the ending NUL: with the 108-byte sun_path of Linux, 107 bytes fit
// and 108 are refused. An embedded NUL is refused too, since the kernel would stop there and use a
// shorter path than the one asked for.
bool FillAddress(const std::string& path, sockaddr_un& a) {
  if (path.empty() || path.size() >= kSunPathSize || path.find('\0') != std::string::npos) return false;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

// A few bytes of what a peer sent, fit for a log line.
std::string Excerpt(const char* data, size_t n) {
  std::string out;
  // At most 32 bytes are shown, so a peer cannot flood the log.
  const size_t shown = n < 32 ? n : 32;
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    // The backslash is escaped as well, so an escape in the log cannot be confused with text the
    // peer really sent. Nine bytes "Moniter", NUL, "x" come out as Moniter\x00x.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Room for the four characters of an escape such as \x0A and the NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (shown < n) out += "...";
  return out;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High half first: the byte 0xA7 becomes "a7".
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// The folder holding the socket must be ours and closed to others' writes:
// whoever may write it may swap the socket for their own.
bool FolderIsSafe(const std::string& folder, std::string* error) {
  // lstat does not follow a link, so a folder path that ends in a symlink fails the directory test
  // below.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    SetError(error, Gbk("无法访问目录 ") + PathText(folder) + Gbk("：") + ErrnoText(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetError(error, PathText(folder) + Gbk(" 不是目录"));
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    SetError(error, Gbk("目录 ") + PathText(folder) + Gbk(" 不属于本用户"));
    return false;
  }
  // With the sticky bit, as on /tmp, other users may create files but cannot remove or rename
  // ours, so such a folder is accepted.
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    SetError(error, Gbk("目录 ") + PathText(folder) + Gbk(" 允许其他用户写入"));
    return false;
  }
  return true;
}

// Is a socket of ours at path still served? Only a refused connection
// proves it dead.
enum class Probe { Dead, Alive, Unknown };
// Tests by connecting and hanging up at once; a live endpoint sees this as a connection that ended
// without a request. err is meaningful to the caller when the result is Unknown.
Probe ProbeSocket(const std::string& path, int& err) {
  sockaddr_un a{};
  if (!FillAddress(path, a)) {
    err = ENAMETOOLONG;
    return Probe::Unknown;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return Probe::Unknown;
  }
  Probe result = Probe::Alive;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
    // A refusal means the file exists but no socket listens behind it. EAGAIN means the listener's
    // queue is full, which still proves that somebody listens, so the result stays Alive.
    if (err == ECONNREFUSED)
      result = Probe::Dead;
    else if (err != EAGAIN && err != EINPROGRESS)
      result = Probe::Unknown;
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string WatchdogSocketName(std::string_view windowClass) {
  return std::string(windowClass) + ".sock";
}

// Prefers the working folder and falls back to the runtime folder when the path is too long. path
// is written only on success.
bool WatchdogSocketPath(const std::string& workDir, std::string_view windowClass, std::string& path,
                        std::string* error) {
  std::error_code ec;
  fs::path dir = workDir.empty() ? fs::current_path(ec) : fs::path(workDir);
  if (ec) {
    SetError(error, Gbk("无法取得当前目录：") + Utf8ToGbk(ec.message()));
    return false;
  }
  // Links are resolved before the length test and before hashing, so a folder reached through a
  // symlink and by its real name yields the same socket path. The weak form also accepts a path
  // whose last parts do not exist yet.
  dir = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) {
    SetError(error, Gbk("无法解析目录 ") + PathText(workDir) + Gbk("：") + Utf8ToGbk(ec.message()));
    return false;
  }
  const std::string direct = (dir / WatchdogSocketName(windowClass)).string();
  if (direct.size() < kSunPathSize) {
    path = direct;
    return true;
  }
  // The working folder's path is too long for a socket address: the runtime
  // folder takes the socket, under a name drawn from the working folder so
  // that gateways in different folders keep apart.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value would depend on each process's current folder, and the two sides could end up
  // at different sockets.
  if (!runtime || runtime[0] != '/') {
    SetError(error, Gbk("工作目录路径过长，且未设置 XDG_RUNTIME_DIR"));
    return false;
  }
  fs::path rdir = fs::weakly_canonical(fs::path(runtime), ec);
  if (ec) rdir = fs::path(runtime);
  // Sixteen hex digits are 64 bits of the digest: enough to tell folders apart while keeping the
  // name short.
  const std::string name =
      std::string(windowClass) + "-" + Sha256Hex(dir.string()).substr(0, 16) + ".sock";
  const std::string alt = (rdir / name).string();
  if (alt.size() >= kSunPathSize) {
    SetError(error, Gbk("工作目录与 XDG_RUNTIME_DIR 的路径都过长"));
    return false;
  }
  path = alt;
  return true;
}

// Zero or a negative timeout selects the default.
WatchdogEndpoint::WatchdogEndpoint(int readTimeoutMs)
    : readTimeoutMs_(readTimeoutMs > 0 ? readTimeoutMs : kWatchdogReadTimeoutMs) {}

WatchdogEndpoint::~WatchdogEndpoint() { Close(); }

void WatchdogEndpoint::Log(const std::string& line) const {
  if (OnLog) OnLog(Prefix() + line);
}

// The order matters: folder, then any file already there, then bind, mode and listen. The members
// are set only at the end, so after any failure the endpoint is closed, even if it was open before
// the call.
bool WatchdogEndpoint::Open(const std::string& path, std::string* error) {
  Close();
  sockaddr_un address{};
  if (!FillAddress(path, address)) {
    SetError(error, Gbk("套接字路径无效或过长：") + PathText(path));
    return false;
  }
  const fs::path p(path);
  // A bare file name has no parent part; its folder is the current one.
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  if (!FolderIsSafe(folder, error)) return false;

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      SetError(error, PathText(path) + Gbk(" 是符号链接，不予使用"));
      return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
      SetError(error, PathText(path) + Gbk(" 已存在且不是套接字文件"));
      return false;
    }
    if (st.st_uid != ::geteuid()) {
      SetError(error, PathText(path) + Gbk(" 属于其他用户"));
      return false;
    }
    int err = 0;
    switch (ProbeSocket(path, err)) {
      case Probe::Alive:
        SetError(error, PathText(path) + Gbk(" 正被另一个程序使用"));
        return false;
      case Probe::Unknown:
        SetError(error, Gbk("无法检查 ") + PathText(path) + Gbk("：") + ErrnoText(err));
        return false;
      case Probe::Dead:
        break;
    }
    // Remove only the very file just examined.
    struct stat again {};
    // Time passed during the probe, and another process may have put a new socket at this path.
    // Device and inode must match the first look, otherwise a live endpoint's file could be
    // deleted.
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino ||
        !S_ISSOCK(again.st_mode) || ::unlink(path.c_str()) != 0) {
      SetError(error, Gbk("无法移除遗留的套接字文件 ") + PathText(path));
      return false;
    }
  } else if (errno != ENOENT) {
    SetError(error, Gbk("无法访问 ") + PathText(path) + Gbk("：") + ErrnoText(errno));
    return false;
  }

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(error, Gbk("无法建立套接字：") + ErrnoText(errno));
    return false;
  }
  // The file is born owner-only; the mode is checked again below since the
  // mask is the whole process's.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved at once, because the calls that follow may overwrite errno. The mask is restored whether
  // or not bind succeeded.
  const int bindErr = errno;
  ::umask(oldMask);
  if (bound != 0) {
    ::close(fd);
    SetError(error, Gbk("无法绑定 ") + PathText(path) + Gbk("：") + ErrnoText(bindErr));
    return false;
  }
  // Cleans up after a successful bind. Close() cannot do it, as listenFd_ and path_ are not set
  // yet.
  auto fail = [&](const std::string& why) {
    ::close(fd);
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode)) ::unlink(path.c_str());
    SetError(error, why);
    return false;
  };
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return fail(Gbk("新建的套接字文件无法确认：") + PathText(path));
  // Another thread may have changed the process mask around the bind, so the mode is corrected if
  // needed and then read back.
  if ((st.st_mode & 07777) != 0600) {
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        (st.st_mode & 07777) != 0600)
      return fail(Gbk("无法将套接字文件设为仅本用户可用：") + PathText(path));
  }
  if (::listen(fd, 8) != 0) return fail(Gbk("无法侦听 ") + PathText(path) + Gbk("：") + ErrnoText(errno));

  listenFd_ = fd;
  path_ = path;
  // Device and inode identify the file made here, so that Close can recognise it later.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

// May be called repeatedly or on an endpoint never opened; the destructor and Open both rely on
// that.
void WatchdogEndpoint::Close() {
  EndPeer();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    struct stat st {};
    // If the file was replaced in the meantime, it belongs to someone else now and stays.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_)
      ::unlink(path_.c_str());
  }
  path_.clear();
  dev_ = 0;
  ino_ = 0;
}

void WatchdogEndpoint::EndPeer() {
  if (peerFd_ >= 0) ::close(peerFd_);
  peerFd_ = -1;
  peerDeadline_ = 0;
}

bool WatchdogEndpoint::AcceptOne() {
  // While a peer is being read, further connections wait in the listen queue.
  if (listenFd_ < 0 || peerFd_ >= 0) return false;
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the peer cannot forge them. If they cannot be had,
  // the peer is refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    ::close(fd);
    Log(Gbk("无法确认请求方的用户，已拒绝"));
    return false;
  }
  if (cred.uid != ::geteuid()) {
    ::close(fd);
    Log(Gbk("拒绝其他用户的请求，用户号：") + std::to_string(cred.uid));
    return false;
  }
  peerFd_ = fd;
  // The deadline is fixed at accept and is not extended by later activity.
  peerDeadline_ = SteadyMs() + readTimeoutMs_;
  return true;
}

void WatchdogEndpoint::ReadPeer() {
  if (peerFd_ < 0) return;
  // One byte more than the limit, so that a message of 257 bytes shows up as too long by its size;
  // longer ones are cut and flagged MSG_TRUNC.
  std::array<char, kWatchdogMaxRequest + 1> buffer{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(peerFd_, &msg, MSG_DONTWAIT);
  if (n < 0) {
    const int err = errno;
    // Nothing to read yet: the peer keeps its turn until its deadline.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    EndPeer();
    Log(Gbk("读取请求失败：") + ErrnoText(err));
    return;
  }
  const size_t got = static_cast<size_t>(n);
  if ((msg.msg_flags & MSG_TRUNC) || got > kWatchdogMaxRequest) {
    EndPeer();
    Log(Gbk("请求过长，已忽略"));
    return;
  }
  if (got == 0) {
    EndPeer();
    Log(Gbk("连接未发送请求即结束"));
    return;
  }
  const std::string_view text(buffer.data(), got);
  // Compares length and bytes: seven bytes "Moniter" without the NUL do not match.
  if (text != kWatchdogStartRequest) {
    const std::string excerpt = Excerpt(buffer.data(), got);
    EndPeer();
    Log(Gbk("忽略未知请求（") + std::to_string(got) + Gbk("字节）：") + excerpt);
    return;
  }
  EndPeer();
  // Last: the start may run long and may close this endpoint.
  if (OnStart) OnStart();
}

void WatchdogEndpoint::ExpirePeer() {
  if (peerFd_ < 0) return;
  EndPeer();
  Log(Gbk("请求方超时未发送请求，连接已断开"));
}

int WatchdogEndpoint::PeerMsLeft() const {
  if (peerFd_ < 0) return -1;
  const int64_t left = peerDeadline_ - SteadyMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Handles one event per call, so a request takes at least two: one accepts the connection, the
// next reads it. With no peer, a negative timeout waits without limit.
void WatchdogEndpoint::PollOnce(int timeoutMs) {
  if (listenFd_ < 0) return;
  if (peerFd_ >= 0) {
    const int left = PeerMsLeft();
    pollfd p{peerFd_, POLLIN, 0};
    // Waits for the shorter of the two times. With 200 ms left and a timeout of 500, poll returns
    // after 200 and the peer is expired; with 1800 left it returns after 500 and the peer stays.
    const int wait = timeoutMs < 0 || left < timeoutMs ? left : timeoutMs;
    const int r = ::poll(&p, 1, wait);
    if (r > 0)
      ReadPeer();
    else if (PeerMsLeft() == 0)
      ExpirePeer();
    return;
  }
  pollfd p{listenFd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) > 0) AcceptOne();
}

WatchdogSendResult SendWatchdogRequest(const std::string& path, std::string_view request, int timeoutMs,
                                       std::string* error) {
  sockaddr_un a{};
  if (!FillAddress(path, a)) {
    SetError(error, Gbk("套接字路径无效或过长：") + PathText(path));
    return WatchdogSendResult::Failed;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(error, Gbk("无法建立套接字：") + ErrnoText(errno));
    return WatchdogSendResult::Failed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{};
  // A zero socket timeout would mean waiting forever, so 1 ms is the least.
  const int ms = timeoutMs > 0 ? timeoutMs : 1;
  tv.tv_sec = ms / 1000;
  // 1500 ms becomes 1 second and 500000 microseconds. The limit applies to connect, send and
  // receive separately, not to their sum.
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    SetError(error, Gbk("无法连接 ") + PathText(path) + Gbk("：") + ErrnoText(err));
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK || err == EACCES)
      return WatchdogSendResult::NoEndpoint;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINPROGRESS)
      return WatchdogSendResult::TimedOut;
    return WatchdogSendResult::Failed;
  }
  // Someone else's socket in our gateway's place is not our gateway.
  ucred cred{};
  socklen_t len = sizeof cred;
  // Checked before sending, so the request never goes to another user's process.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    SetError(error, PathText(path) + Gbk(" 不属于本用户的网关"));
    return WatchdogSendResult::NoEndpoint;
  }
  // MSG_NOSIGNAL turns a connection already closed into an error instead of a SIGPIPE that would
  // end the process.
  const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(request.size())) {
    // A short send sets no errno, so EMSGSIZE stands in for it.
    const int err = sent < 0 ? errno : EMSGSIZE;
    SetError(error, Gbk("发送请求失败：") + ErrnoText(err));
    return err == EAGAIN || err == EWOULDBLOCK ? WatchdogSendResult::TimedOut
                                                : WatchdogSendResult::Failed;
  }
  // The gateway closes the connection once it has read the request.
  char byte;
  const ssize_t r = ::recv(fd, &byte, 1, 0);
  // Delivered means read, not obeyed: the gateway also closes in this way after reading a request
  // it does not know.
  if (r == 0) return WatchdogSendResult::Delivered;
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    SetError(error, Gbk("网关未在限定时间内读取请求"));
    return WatchdogSendResult::TimedOut;
  }
  if (r < 0 && errno == ECONNRESET) {
    // Closed with our request still unread: it was not taken.
    SetError(error, Gbk("网关未读取请求即断开连接"));
    return WatchdogSendResult::Failed;
  }
  SetError(error, Gbk("网关的回应无法识别"));
  return WatchdogSendResult::Failed;
}

}  // namespace kelv
