// echo_server: the far end of the end-to-end baseline. It reads client
// requests framed as the gateway frames them (80-byte header, body of the
// header's length, "Test" keep-alives dropped) and answers each at once with a
// reply of a chosen body size, header fields as a gateway reply has them. So
// the baseline moves the same bytes as the gateway's road without doing any
// of its work.
//
//   echo_server --reply-bytes N [--port P] [--run-seconds S]
//
// Prints PORT=n and READY; ends after S seconds (default 600) or on SIGTERM.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using asio::ip::tcp;

constexpr size_t kHead = 80;
constexpr size_t kLengthAt = 26, kLengthWidth = 5;
constexpr size_t kReadBytes = 64 * 1024;
// Past this much unsent output a connection is not read until it drains.
constexpr size_t kOutputCap = 4 * 1024 * 1024;

struct Config {
  size_t replyBytes = 0;
  unsigned port = 0;
  int runSeconds = 600;
};

std::string Field(size_t value, size_t width) {
  std::string digits = std::to_string(value);
  return std::string(width > digits.size() ? width - digits.size() : 0, ' ') + digits;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::string& replyBody)
      : socket_(std::move(socket)), replyBody_(replyBody), buf_(kReadBytes, '\0') {}

  void Start() {
    std::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    Read();
  }

 private:
  void Read() {
    reading_ = true;
    socket_.async_read_some(asio::buffer(buf_.data() + have_, buf_.size() - have_),
                            [self = shared_from_this()](const std::error_code& ec, size_t n) {
                              self->reading_ = false;
                              if (ec) return self->Close();
                              self->have_ += n;
                              if (!self->Answer()) return self->Close();
                              self->Flush();
                              if (self->pending_.size() < kOutputCap) self->Read();
                            });
  }

  // Answers every whole request in the buffer; false on a header no
  // client of ours would send.
  bool Answer() {
    size_t pos = 0;
    for (;;) {
      if (have_ - pos >= 4 && std::memcmp(buf_.data() + pos, "Test", 4) == 0) {
        pos += 4;
        continue;
      }
      if (have_ - pos < kHead) break;
      const char* head = buf_.data() + pos;
      size_t length = 0;
      for (size_t i = 0; i < kLengthWidth; ++i) {
        const char c = head[kLengthAt + i];
        if (c == ' ') continue;
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<size_t>(c - '0');
      }
      if (kHead + length > buf_.size()) return false;
      if (have_ - pos < kHead + length) break;
      std::string reply(head, kHead);
      reply[25] = '0';  // Status: done
      reply.replace(kLengthAt, kLengthWidth, Field(replyBody_.size(), kLengthWidth));
      reply.replace(31, 5, Field(1, 5));
      pending_ += reply;
      pending_ += replyBody_;
      pos += kHead + length;
    }
    std::memmove(buf_.data(), buf_.data() + pos, have_ - pos);
    have_ -= pos;
    return true;
  }

  void Flush() {
    if (writing_ || pending_.empty()) return;
    writing_ = true;
    out_.swap(pending_);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const std::error_code& ec, size_t) {
                        self->writing_ = false;
                        self->out_.clear();
                        if (ec) return self->Close();
                        self->Flush();
                        if (!self->reading_ && self->pending_.size() < kOutputCap) self->Read();
                      });
  }

  void Close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const std::string& replyBody_;
  std::string buf_;
  size_t have_ = 0;
  std::string pending_, out_;
  bool writing_ = false;
  bool reading_ = false;
};

void Accept(tcp::acceptor& acceptor, const std::string& body) {
  acceptor.async_accept([&acceptor, &body](const std::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), body)->Start();
    Accept(acceptor, body);
  });
}

bool ParseArgs(int argc, char** argv, Config& c) {
  bool bytesGiven = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    char* end = nullptr;
    const unsigned long v = std::strtoul(argv[i + 1], &end, 10);
    if (*end != '\0') return false;
    if (a == "--reply-bytes" && v <= 99999) {
      c.replyBytes = v;
      bytesGiven = true;
    } else if (a == "--port" && v <= 65535) {
      c.port = static_cast<unsigned>(v);
    } else if (a == "--run-seconds" && v >= 1 && v <= 86400) {
      c.runSeconds = static_cast<int>(v);
    } else {
      return false;
    }
  }
  return bytesGiven && argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (!ParseArgs(argc, argv, config)) {
    std::fprintf(stderr, "usage: echo_server --reply-bytes N [--port P] [--run-seconds S]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string body(config.replyBytes, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);

  asio::io_context io(1);
  std::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(config.port));
  acceptor.open(at.protocol(), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(at, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    std::fprintf(stderr, "echo_server: cannot listen: %s\n", ec.message().c_str());
    return 1;
  }
  Accept(acceptor, body);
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
