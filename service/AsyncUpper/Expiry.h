#pragma once
// A request the upper system leaves unanswered past its age is not dropped:
// its client is answered at once that the outcome is unknown (the upper
// system may still carry it out), and the answers behind it go on.

#include <cstdint>
#include <string>

namespace kelv {

class TServiceState;
struct TProcessData;

// "上级应答超时，结果未知请先查询": short enough to reach the client whole
// in the reply's message, where the advice to query before trying again
// matters most.
const std::string& UpperTimeoutText();

// Under the request's list lock. When E still waits for its answer and is
// older than the age at Now (ms of the day), it is answered with the unknown
// outcome; true when it was.
bool ExpireIfDue(TProcessData& e, int32_t now);

// Counts N expired requests and writes the log line when one is due. Not
// under a list's lock.
void NoteExpired(TServiceState& state, int64_t n);
// The line for expiries held back, once its span has passed.
void FlushExpired(TServiceState& state);

}  // namespace kelv
