#pragma once
// What the report clients of gwclient (reports, fleet) share: their option
// numbers, their output lines, and a request with its reply on a connection
// of their own, the 5100 login among them.

#include <string>

#include "tools/gwclient/ClientFrame.h"
#include "tools/gwclient/SendAll.h"

namespace kelv::gwclient {

// A bad command line; its text is printed with the usage hint.
struct UsageError {
  std::string what;
};

// The value V of option Name as a whole number from Lo to Hi; UsageError
// otherwise.
long Number(const std::string& name, const std::string& v, long lo, long hi);

// One output line, flushed at once: the tests read them as they come.
void Line(const std::string& text);

// The body of the 5100 request that logs Account in with Password.
std::string LoginBody(const std::string& account, const std::string& password);

enum class AskResult { kAnswered, kNotSent, kUnreadable, kNoReply };

// Sends one request on Fd and reads its reply into Reply (the wait is the
// socket's receive timeout); Why tells what made a reply unreadable.
AskResult Ask(int fd, const std::string& funcId, const std::string& body, Reply& reply, std::string* why = nullptr);

}  // namespace kelv::gwclient
