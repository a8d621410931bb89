#pragma once
// The gateway's end of the watchdog interface, and the small pieces the
// watchdog program shares with it.
//
// The watchdog asks for a start by handing the main window the NUL-ended text
// "Moniter". Here that is one message on a Unix-domain seqpacket socket named
// after the window class, in the working folder (or, when that path does not
// fit a socket address, in $XDG_RUNTIME_DIR under a name that still tells the
// working folders apart). A seqpacket socket keeps the request one block, as
// the window message did, so "Moniter\0" followed by anything is not mistaken
// for the request.
//
// Only the owner may reach the socket: the file is made 0600 in a folder the
// owner controls, and every peer's user id is checked as well, because the
// file mode alone guards nothing against a process of root or of a user the
// folder lets in. The endpoint never follows a symlink and never removes a
// file that is not a dead socket of its own user.
//
// The endpoint runs on one thread (the window's): the owner watches
// ListenFd() and PeerFd() and calls AcceptOne(), ReadPeer() and ExpirePeer().
// One connection is read at a time; a silent peer loses its turn after the
// read timeout. PollOnce() drives it without an event loop.
//
// The heartbeat goes the other way, as bare UDP datagrams to the loopback
// address below.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelv {

// The start request: "Moniter" with its NUL, and nothing else.
inline constexpr std::string_view kWatchdogStartRequest{"Moniter\0", 8};
// Bytes read from one peer at most; anything longer is not a request.
inline constexpr size_t kWatchdogMaxRequest = 256;
inline constexpr int kWatchdogReadTimeoutMs = 2000;

// Heartbeat datagrams to the watchdog program.
inline constexpr const char* kHeartbeatHost = "127.0.255.255";
inline constexpr const char* kHeartbeatPortText = "98888";  // the low 16 bits are used
inline constexpr uint16_t kHeartbeatUdpPort = 98888 - 65536;
inline constexpr const char* kHeartbeatAlive = "KelvanorMsg";
inline constexpr const char* kHeartbeatStop = "StopByAdmin";
static_assert(kHeartbeatUdpPort == 33352);

// "<windowClass>.sock".
std::string WatchdogSocketName(std::string_view windowClass);

// Where the endpoint of the gateway working in workDir (empty: the current
// folder) lives. Both the gateway and the watchdog program ask this, so both
// resolve the folder the same way (symlinks resolved). False with the reason
// (GBK) when no usable path exists.
bool WatchdogSocketPath(const std::string& workDir, std::string_view windowClass, std::string& path,
                        std::string* error);

class WatchdogEndpoint {
 public:
  explicit WatchdogEndpoint(int readTimeoutMs = kWatchdogReadTimeoutMs);
  ~WatchdogEndpoint();
  WatchdogEndpoint(const WatchdogEndpoint&) = delete;
  WatchdogEndpoint& operator=(const WatchdogEndpoint&) = delete;

  // The exact start request arrived from a peer of our own user.
  std::function<void()> OnStart;
  // A line for the log (GBK): a request ignored, a peer refused or dropped.
  std::function<void(const std::string&)> OnLog;

  // Makes the socket at path. A dead socket of our own user left there is
  // replaced; anything else in its place (a live endpoint, a symlink, another
  // kind of file, another user's socket) makes Open fail and is left alone.
  // The folder must belong to us and must not be writable by others unless
  // it has the sticky bit. False with the reason (GBK) in *error.
  bool Open(const std::string& path, std::string* error);
  // Ends any peer, closes the socket and removes its file when it is still
  // the one Open made.
  void Close();
  bool IsOpen() const { return listenFd_ >= 0; }
  const std::string& Path() const { return path_; }

  int ListenFd() const { return listenFd_; }
  int PeerFd() const { return peerFd_; }
  bool HasPeer() const { return peerFd_ >= 0; }

  // Takes one waiting connection when no peer is being read. True when a
  // peer of our user is now being read; a peer of another user is closed at
  // once (logged) and false is returned, as when nothing waited.
  bool AcceptOne();
  // Reads the peer's request once it is there and ends the connection; calls
  // OnStart (last, after the connection is closed) for the exact request.
  void ReadPeer();
  // The peer's time is over: it is dropped, logged.
  void ExpirePeer();
  // Milliseconds the current peer has left (0 when over, -1 without peer).
  int PeerMsLeft() const;

  // For use without an event loop: waits up to timeoutMs for the next event
  // and handles it.
  void PollOnce(int timeoutMs);

 private:
  void EndPeer();
  void Log(const std::string& line) const;

  int readTimeoutMs_;
  int listenFd_ = -1;
  int peerFd_ = -1;
  int64_t peerDeadline_ = 0;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The watchdog's side: sends request to the endpoint at path and waits up to
// timeoutMs for the gateway to end the connection, which it does once it has
// read the request.
enum class WatchdogSendResult {
  Delivered,   // the gateway read the request
  NoEndpoint,  // nothing listens there, or it is not ours
  TimedOut,    // connected, but no answer in time
  Failed,      // any other failure of the socket layer
};
WatchdogSendResult SendWatchdogRequest(const std::string& path, std::string_view request, int timeoutMs,
                                       std::string* error);

}  // namespace kelv
