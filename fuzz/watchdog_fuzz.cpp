// The watchdog endpoint reads whatever a local process of the gateway's user
// sends to its socket. The fuzz bytes are that process's messages, sent on a
// real connection to an endpoint opened once in a private folder, after
// which the connection ends or stays silent; the endpoint then takes the
// connection and reads it as the gateway's loop would:
//  - the service is started exactly when the first message is the start
//    request, byte for byte, and never otherwise;
//  - anything else is refused with one log line, which shows at most a short,
//    printable excerpt of what was sent;
//  - a silent peer loses its turn; the endpoint is free for the next one, and
//    no descriptor is left behind.
//
// Input: byte 0 holds the switches (bit 0: the peer closes after sending;
// bit 1: the peer sends nothing), then messages: a 2-byte length and its
// bytes.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Gbk.h"
#include "platform/WatchdogEndpoint.h"

namespace {

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

std::string gDir;
kelv::WatchdogEndpoint* gEndpoint = nullptr;
int gStarts = 0;
std::vector<std::string> gLog;

void RemoveDir() {
  if (gEndpoint) gEndpoint->Close();
  std::error_code ec;
  if (!gDir.empty()) std::filesystem::remove_all(gDir, ec);
}

int OpenFdCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelv-watchdog-fuzz-XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr);
  gDir = pattern;
  gEndpoint = new kelv::WatchdogEndpoint();
  gEndpoint->OnStart = [] { ++gStarts; };
  gEndpoint->OnLog = [](const std::string& line) { gLog.push_back(line); };
  std::string error;
  Check(gEndpoint->Open(gDir + "/w.sock", &error));
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int baseFds = OpenFdCount();
  const uint8_t flags = data[0];
  std::vector<std::string> messages;
  for (size_t i = 1; i + 2 <= size && messages.size() < 8;) {
    const size_t len = std::min<size_t>(data[i] | data[i + 1] << 8, size - i - 2);
    messages.emplace_back(reinterpret_cast<const char*>(data + i + 2), len);
    i += 2 + len;
  }
  if (flags & 2) messages.clear();

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  Check(fd >= 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = gEndpoint->Path();
  Check(path.size() < sizeof a.sun_path);
  std::memcpy(a.sun_path, path.data(), path.size());
  Check(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
  // A message past the socket's own limit cannot be sent; the rest go.
  std::vector<std::string> sent;
  for (const std::string& m : messages) {
    if (::send(fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(m.size())) break;
    sent.push_back(m);
  }
  if (flags & 1) ::shutdown(fd, SHUT_WR);

  gStarts = 0;
  gLog.clear();
  // The gateway's loop: take the connection, read it once it is readable,
  // or, when the peer stays silent, end its turn as the timer would. A
  // local socket has what was sent at once, so no run waits.
  Check(gEndpoint->AcceptOne());
  Check(gEndpoint->HasPeer());
  gEndpoint->ReadPeer();
  if (gEndpoint->HasPeer()) {
    Check(sent.empty() && !(flags & 1));
    gEndpoint->ExpirePeer();
  }
  Check(!gEndpoint->HasPeer());
  Check(!gEndpoint->AcceptOne());

  const bool request = !sent.empty() && sent.front() == kelv::kWatchdogStartRequest;
  Check(gStarts == (request ? 1 : 0));
  Check(gLog.size() == (request ? 0u : 1u));
  for (const std::string& line : gLog) {
    // The line is ours, with at most 32 bytes of the request, each shown as a
    // printable character or a \xNN escape.
    Check(line.size() <= 64 + 32 * 4 + 3);
    for (char c : line) Check(c != '\0' && c != '\n' && c != '\r');
  }

  // The peer sees the end of its connection.
  char byte = 0;
  Check(::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0);
  ::close(fd);
  Check(OpenFdCount() == baseFds);
  return 0;
}
