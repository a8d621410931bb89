// A delay line between two TUN devices, for bench/distant_download.sh: every
// packet that comes out of one device goes into the other after a fixed
// one-way delay, and a chosen share of them is lost. The two devices, each in
// the network namespace of one end, make a link as far away as a distant
// client's. Needs root (CAP_NET_ADMIN); the devices go when it ends.
//
//   delay_line DEV_A DEV_B DELAY_MS LOSS_PERCENT SECONDS
//
// Prints READY once both devices exist, and the packets it passed and lost
// when it ends, after SECONDS or on SIGTERM.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

int OpenTun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Held {
  Clock::time_point due;
  std::vector<char> packet;
};

// One direction: packets read from `from`, written to `to` once due.
struct Way {
  int from;
  int to;
  std::deque<Held> queue;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: delay_line DEV_A DEV_B DELAY_MS LOSS_PERCENT SECONDS\n");
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
  const double loss = std::atof(argv[4]) / 100.0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(std::atoi(argv[5]));
  const int a = OpenTun(argv[1]);
  const int b = OpenTun(argv[2]);
  if (a < 0 || b < 0) {
    std::perror("delay_line: TUN device");
    return 1;
  }
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::printf("READY\n");
  std::fflush(stdout);

  // A fixed seed: the same packets of a run are lost each time it is run.
  std::mt19937 random(20240601);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  Way ways[2] = {{a, b, {}}, {b, a, {}}};
  long passed = 0, lost = 0;
  std::vector<char> buffer(65536);
  while (!g_stop && Clock::now() < end) {
    // Every packet of a way has the same delay: each queue is in order of
    // its due times.
    Clock::time_point next = std::min(end, Clock::now() + std::chrono::seconds(1));
    for (const Way& w : ways)
      if (!w.queue.empty()) next = std::min(next, w.queue.front().due);
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Rounded up: a packet never goes before it is due.
    ::poll(p, 2, static_cast<int>(std::max<long long>(0, (wait + 999) / 1000)));
    for (Way& w : ways) {
      for (;;) {
        const ssize_t n = ::read(w.from, buffer.data(), buffer.size());
        if (n <= 0) break;
        if (loss > 0 && chance(random) < loss) {
          ++lost;
          continue;
        }
        w.queue.push_back({Clock::now() + delay, std::vector<char>(buffer.data(), buffer.data() + n)});
      }
      const Clock::time_point now = Clock::now();
      while (!w.queue.empty() && w.queue.front().due <= now) {
        // A write the device refuses is a packet lost on the way.
        if (::write(w.to, w.queue.front().packet.data(), w.queue.front().packet.size()) > 0) ++passed;
        w.queue.pop_front();
      }
    }
  }
  std::printf("{\"mode\":\"delay_line\",\"passed\":%ld,\"lost\":%ld}\n", passed, lost);
  ::close(a);
  ::close(b);
  return 0;
}
