/*
 * Resolves this host's own name and keeps the last IPv4 address listed, as text.
 */
#include "service/Intake/LocalAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelv {

std::string LocalAddress() {
  // One byte longer than the length given to gethostname, so a cut name still ends in a zero.
  char host[65] = {};
  if (gethostname(host, 64) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return {};
  std::string last;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) last = text;
  }
  freeaddrinfo(list);
  return last;
}

}  // namespace kelv
