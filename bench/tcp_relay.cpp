// tcp_relay: the near end of the end-to-end baseline. One thread, one event
// loop: every accepted connection gets a connection of its own to the
// upstream port, and bytes are copied both ways as they come, a close passed
// on as a close. It stands where the gateway stands, doing nothing but
// moving bytes, so the gateway's figures can be read against it.
//
//   tcp_relay --upstream PORT [--port P] [--run-seconds S]
//
// Prints PORT=n and READY; ends after S seconds (default 600) or on SIGTERM.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using asio::ip::tcp;

constexpr size_t kChunk = 64 * 1024;

struct Config {
  unsigned upstream = 0;
  unsigned port = 0;
  int runSeconds = 600;
};

// Both directions of one relayed connection.
class Pair : public std::enable_shared_from_this<Pair> {
 public:
  Pair(tcp::socket client, asio::io_context& io) : client_(std::move(client)), upstream_(io) {}

  void Start(const tcp::endpoint& to) {
    upstream_.async_connect(to, [self = shared_from_this()](const std::error_code& ec) {
      if (ec) return self->CloseBoth();
      std::error_code ignored;
      self->client_.set_option(tcp::no_delay(true), ignored);
      self->upstream_.set_option(tcp::no_delay(true), ignored);
      self->Pump(self->client_, self->upstream_, self->up_);
      self->Pump(self->upstream_, self->client_, self->down_);
    });
  }

 private:
  using Buffer = std::array<char, kChunk>;

  void Pump(tcp::socket& from, tcp::socket& to, Buffer& buf) {
    from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                const std::error_code& ec, size_t n) {
      if (ec == asio::error::eof) {
        std::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        if (++self->halfClosed_ == 2) self->CloseBoth();
        return;
      }
      if (ec) return self->CloseBoth();
      asio::async_write(to, asio::buffer(buf.data(), n),
                        [self, &from, &to, &buf](const std::error_code& e, size_t) {
                          if (e) return self->CloseBoth();
                          self->Pump(from, to, buf);
                        });
    });
  }

  void CloseBoth() {
    std::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

  tcp::socket client_;
  tcp::socket upstream_;
  Buffer up_{}, down_{};
  int halfClosed_ = 0;
};

void Accept(tcp::acceptor& acceptor, asio::io_context& io, const tcp::endpoint& to) {
  acceptor.async_accept([&acceptor, &io, to](const std::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Pair>(std::move(socket), io)->Start(to);
    Accept(acceptor, io, to);
  });
}

bool ParseArgs(int argc, char** argv, Config& c) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    char* end = nullptr;
    const unsigned long v = std::strtoul(argv[i + 1], &end, 10);
    if (*end != '\0') return false;
    if (a == "--upstream" && v >= 1 && v <= 65535) c.upstream = static_cast<unsigned>(v);
    else if (a == "--port" && v <= 65535) c.port = static_cast<unsigned>(v);
    else if (a == "--run-seconds" && v >= 1 && v <= 86400) c.runSeconds = static_cast<int>(v);
    else return false;
  }
  return c.upstream != 0 && argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (!ParseArgs(argc, argv, config)) {
    std::fprintf(stderr, "usage: tcp_relay --upstream PORT [--port P] [--run-seconds S]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  const tcp::endpoint to(loopback, static_cast<uint16_t>(config.upstream));
  std::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(loopback, static_cast<uint16_t>(config.port));
  acceptor.open(at.protocol(), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(at, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    std::fprintf(stderr, "tcp_relay: cannot listen: %s\n", ec.message().c_str());
    return 1;
  }
  Accept(acceptor, io, to);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const std::error_code&, int) { io.stop(); });
  asio::steady_timer deadline(io, std::chrono::seconds(config.runSeconds));
  deadline.async_wait([&io](const std::error_code& e) {
    if (!e) io.stop();
  });
  std::printf("PORT=%u\nREADY\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  io.run();
  return 0;
}
