#pragma once
// The upper system's end of the asynchronous link, for the simulated upper
// system and the tests: it accepts gateway connections, answers their login
// with the shared secret, hands every decoded message to a handler and sends
// encoded answers back. Frames and codec are those of AsyncLink.h and
// LinkCodec.h.
//
// One thread of its own does all socket work and calls the handlers; Send,
// SendRaw, Drop and the fault switches may be called from any thread, the
// handlers included.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelv::comm32 {

class AsyncLinkServer {
 public:
  // Names one accepted connection; never reused while the server lives.
  using ConnId = uint64_t;

  enum class Event {
    kAccepted,      // a gateway connected; its login is awaited
    kLoggedIn,      // the gateway proved the secret; messages may flow
    kLoginRefused,  // a refusal was sent; the connection closes
    kClosed,        // the connection is gone, for whatever reason
  };

  struct Options {
    std::string secret;                  // the link's shared secret
    std::string address = "127.0.0.1";  // numeric address to listen on
    uint16_t port = 0;                   // 0: any free port, see Port()
  };

  // Connections kept at once; more are closed as soon as they are accepted.
  static constexpr size_t kMaxConnections = 64;

  using MessageHandler = std::function<void(ConnId, const std::string& message)>;
  using EventHandler = std::function<void(ConnId, Event)>;

  explicit AsyncLinkServer(Options options);
  ~AsyncLinkServer();  // as Stop
  AsyncLinkServer(const AsyncLinkServer&) = delete;
  AsyncLinkServer& operator=(const AsyncLinkServer&) = delete;

  // Set before Start.
  void SetMessageHandler(MessageHandler handler);
  void SetEventHandler(EventHandler handler);

  // Binds, listens and starts the thread; false with a reason on failure.
  bool Start(std::string* error = nullptr);
  // Closes everything and ends the thread; no handler runs after it returns.
  // Not from a handler.
  void Stop();
  // The port being listened on (useful after asking for port 0).
  uint16_t Port() const { return port_; }
  // Takes a connection somebody else accepted (a front that serves several
  // links on one port) and serves it as if this server had accepted it. The
  // fd is always taken over: closed at once when the server is not running
  // or already holds kMaxConnections. Any thread; false when it was closed.
  bool Adopt(int fd);

  // Encodes and queues one answer; false when the connection is gone, not
  // logged in, or the message is empty or too long, or when the connection's
  // queue stays full (kMaxQueuedBytes) for longer than waitForRoom. Waiting
  // lets a fast producer keep pace with the peer instead of losing answers;
  // the server's own thread (a handler) never waits.
  bool Send(ConnId conn, std::string_view message,
            std::chrono::milliseconds waitForRoom = std::chrono::milliseconds(0));
  // Queues bytes exactly as given, without frame or codec: for malformed,
  // oversize or split frames.
  bool SendRaw(ConnId conn, std::string_view bytes);
  // Closes one connection at once, or all of them.
  void Drop(ConnId conn);
  void DropAll();

  // Fault switch: answer every following login with a refusal and close.
  void SetRefuseLogin(bool refuse) { refuseLogin_ = refuse; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> refuseLogin_{false};
  std::string listenAddress_;
  uint16_t port_ = 0;
};

}  // namespace kelv::comm32
