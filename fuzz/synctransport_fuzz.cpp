// The synchronous link's transport reads the upper system's stream: a 4-byte
// little-endian length, then that many bytes, message after message, arriving
// in whatever pieces TCP hands over. The fuzz bytes are what a peer writes on
// a real loopback connection, in the pieces the input chooses, with receives
// in between; a plain model of the framing says what each receive must give:
//  - every whole message, in order and byte for byte, and nothing before it
//    is whole (a receive then times out and keeps what it has);
//  - a length past the limit ends the connection, and so does the peer's
//    close; every receive after that fails too;
//  - what the transport sends arrives framed the same way;
//  - no handle outlives its connection.
//
// Input: byte 0 holds the switches (bit 0: the peer closes after its last
// piece; bit 1: each whole message is sent back and checked), then pieces:
// a 2-byte length (top bit: receive before writing it) and its bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/SyncTransport.h"

namespace {

namespace st = kelv::synctransport;

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

int gListen = -1;
uint16_t gPort = 0;
int gBaseHandles = 0;

// The framing as the transport documents it.
class Model {
 public:
  void Add(const uint8_t* p, size_t n) { buffer_.append(reinterpret_cast<const char*>(p), n); }
  // A whole message, or "no" when none is whole yet, or "bad" for a length
  // past the limit.
  enum class Next { Message, None, Bad };
  Next Take(std::string& message) {
    if (buffer_.size() < 4) return Next::None;
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<uint8_t>(buffer_[static_cast<size_t>(i)])) << (8 * i);
    if (len > static_cast<uint32_t>(st::kMaxMessage)) return Next::Bad;
    if (buffer_.size() < 4 + static_cast<size_t>(len)) return Next::None;
    message = buffer_.substr(4, len);
    buffer_.erase(0, 4 + static_cast<size_t>(len));
    return Next::Message;
  }

 private:
  std::string buffer_;
};

// libFuzzer's timer interrupts calls now and then: they are made again.
void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    Check(w > 0);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads exactly n bytes the transport sent, waiting for them.
std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;
    Check(ready == 1);
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    Check(r > 0);
    got += static_cast<size_t>(r);
  }
  return out;
}

// A peer that closes first leaves its end waiting out its time on its port;
// each run connects from another loopback address, so that no connection
// ever meets the remains of an earlier one and a long run never runs out of
// ports. A connection the system refuses is tried from the next address.
int ConnectPeer() {
  static uint32_t run = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(peer >= 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // 127.1.0.0 to 127.255.255.255: a run a second for days before one
    // address comes again, long after its ends stopped waiting.
    from.sin_addr.s_addr = htonl(0x7F010000u + (run++ % 0xFF0000u));
    int yes = 1;
    ::setsockopt(peer, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(gPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::bind(peer, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                     ::connect(peer, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    // An interrupted connect goes on by itself: it must be waited for, not
    // made again, or the listener would hold it as the next connection.
    if (!connected && errno == EINTR) {
      pollfd p{peer, POLLOUT, 0};
      int ready = 0;
      do ready = ::poll(&p, 1, 5000);
      while (ready < 0 && errno == EINTR);
      int err = 0;
      socklen_t len = sizeof err;
      connected = ready == 1 && ::getsockopt(peer, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (connected) {
      ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      // Reset, not closed, at the end: no end waits out its time.
      const linger reset{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return peer;
    }
    ::close(peer);
  }
  std::perror("connect");
  Check(false);
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Check(st::Startup() == 0);
  gListen = st::Listen("127.0.0.1", 0, &gPort);
  Check(gListen > 0 && gPort != 0);
  gBaseHandles = st::OpenHandleCount();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;

  // The peer: a plain socket, so that any bytes at all can be written.
  const int peer = ConnectPeer();
  const int h = st::Accept(gListen, 5000);
  Check(h > 0);

  Model model;
  bool dead = false;
  // Receives what the model says is whole; one receive more must find
  // nothing whole (or, for a dead connection, fail).
  auto drain = [&](bool closed) {
    for (;;) {
      std::string want;
      const Model::Next next = dead ? Model::Next::Bad : model.Take(want);
      const uint8_t* got = nullptr;
      int32_t len = -1;
      if (next == Model::Next::Message) {
        // Whole on the peer's side: wait for all of it to arrive.
        const int code = st::Recv(h, &got, &len, 5);
        if (code != 0)
          std::fprintf(stderr, "receive of a whole %zu-byte message: %d %s\n", want.size(), code,
                       st::GetLastErrorMsg().c_str());
        Check(code == 0);
        Check(len == static_cast<int32_t>(want.size()));
        Check(len == 0 || std::memcmp(got, want.data(), want.size()) == 0);
        // Sent back while the peer is there: after its close a send refuses
        // to write into the connection.
        if ((flags & 2) && !closed) {
          Check(st::Send(h, want.data(), len, 5) == 0);
          const std::string framed = ReadExactly(peer, 4 + want.size());
          uint32_t echoed = 0;
          for (int i = 0; i < 4; ++i) echoed |= static_cast<uint32_t>(static_cast<uint8_t>(framed[static_cast<size_t>(i)])) << (8 * i);
          Check(echoed == want.size() && framed.compare(4, std::string::npos, want) == 0);
        }
        continue;
      }
      if (next == Model::Next::Bad) {
        const int code = st::Recv(h, &got, &len, 5);
        Check(code != 0 && code != st::kErrRecvTimeout);
        dead = true;
        return;
      }
      // Nothing whole: a closed peer is a lost connection, else a timeout
      // that keeps the bytes for later.
      const int code = st::Recv(h, &got, &len, closed ? 5 : 0);
      if (closed) {
        Check(code != 0 && code != st::kErrRecvTimeout);
        dead = true;
      } else {
        Check(code == st::kErrRecvTimeout);
      }
      return;
    }
  };

  while (p + 2 <= end) {
    const uint16_t head = static_cast<uint16_t>(p[0] | p[1] << 8);
    p += 2;
    const size_t n = std::min<size_t>(head & 0x7FFF, static_cast<size_t>(end - p));
    if (!dead) WriteAll(peer, p, n);
    model.Add(p, n);
    p += n;
    if (head & 0x8000) drain(false);
  }
  if (flags & 1) {
    ::shutdown(peer, SHUT_WR);
    drain(true);
  } else if (!dead) {
    drain(false);
  }
  if (dead) {
    const uint8_t* got = nullptr;
    int32_t len = 0;
    Check(st::Recv(h, &got, &len, 0) != 0);
    Check(st::Send(h, "x", 1, 0) != 0);
  }
  ::close(peer);
  Check(st::Disconnect(h) == 0);
  Check(st::Disconnect(h) != 0);
  Check(st::OpenHandleCount() == gBaseHandles);
  return 0;
}
