// Sends a burst of trade-report datagrams, as the upper system would, for
// the relay's load runs (bench/relay_fanout.sh):
//   udp_burst --to PORT --count N [--from ADDR] [--account A] [--rate R] [--size B]
// Each datagram is one type "1" order report for account A, or with no
// account a type "8" notice to every registered client; --size pads it with
// blanks to B bytes (past 1024 it is one no gateway reads whole). --rate
// spreads them at R a second (default: all at once). Prints SENT <n>.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string Message(char type, const std::string& body) {
  char len[8];
  std::snprintf(len, sizeof len, "%05zu", body.size());
  return std::string(1, type) + len + body;
}

int Usage() {
  std::fputs("usage: udp_burst --to PORT --count N [--from ADDR] [--account A] [--rate R] [--size B]\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string from = "127.0.0.1", account;
  long port = 0, count = 0, size = 0;
  double rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--to") port = std::strtol(v.c_str(), nullptr, 10);
    else if (a == "--count") count = std::strtol(v.c_str(), nullptr, 10);
    else if (a == "--from") from = v;
    else if (a == "--account") account = v;
    else if (a == "--rate") rate = std::strtod(v.c_str(), nullptr);
    else if (a == "--size") size = std::strtol(v.c_str(), nullptr, 10);
    else return Usage();
  }
  if (argc % 2 == 0 || port <= 0 || port > 65535 || count <= 0 || count > 10000000 || rate < 0 || size < 0 ||
      size > 65000)
    return Usage();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (fd < 0 || ::inet_aton(from.c_str(), &local.sin_addr) == 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "udp_burst: cannot bind %s: %s\n", from.c_str(), std::strerror(errno));
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_aton("127.0.0.1", &to.sin_addr);
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  for (long i = 0; i < count; ++i) {
    if (rate > 0)
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(i) / rate)));
    std::string d = account.empty() ? Message('8', "burst notice " + std::to_string(i))
                                          : Message('1', "|E|" + account + "|" + std::to_string(i) + "|");
    if (static_cast<long>(d.size()) < size) d.append(static_cast<size_t>(size) - d.size(), ' ');
    if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(d.size()))
      ++sent;
  }
  ::close(fd);
  std::printf("SENT %ld\n", sent);
  return sent == count ? 0 : 2;
}
