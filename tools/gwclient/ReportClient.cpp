/*
 * Gives the report commands range-checked option numbers, flushed output lines and a blocking
 * request with its reply on a socket the caller owns. Ask frames the body with BuildHead, sends
 * it, then alternates between the frame reader and recv until a reply is complete or the wait
 * ends.
 */
#include "tools/gwclient/ReportClient.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelv::gwclient {

long Number(const std::string& name, const std::string& v, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  // An empty string leaves end on its terminator and yields 0, so it needs its own test; errno
  // catches overflow, where strtol returns a clamped value.
  if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
    throw UsageError{name + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi)};
  return n;
}

void Line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string LoginBody(const std::string& account, const std::string& password) {
  return "0|1|" + account + "|x|4|" + password + "|3.0.8.1227|1|||";
}

AskResult Ask(int fd, const std::string& funcId, const std::string& body, Reply& reply, std::string* why) {
  HeadFields h;
  h.funcId = funcId;
  h.length = body.size();
  const auto head = BuildHead(h);
  if (!head || !SendAll(fd, *head + body)) return AskResult::kNotSent;
  FrameReader reader;
  for (;;) {
    const auto r = reader.Next(reply, why);
    if (r == FrameReader::Result::kReply) return AskResult::kAnswered;
    if (r == FrameReader::Result::kError) return AskResult::kUnreadable;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed connection and an expired receive timeout both end here.
    if (n <= 0) return AskResult::kNoReply;
    reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace kelv::gwclient
