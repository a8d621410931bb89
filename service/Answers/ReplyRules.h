#pragma once
// The reply rules of answers that come from the upper system: the request's
// own header with status, length, count and message rewritten, followed by
// the answer text cut to the body area and enciphered as the request was.

#include <cstdint>
#include <string>

#include "service/State/ClientHead.h"

namespace kelv {

// Longest answer text a reply carries, before enciphering.
inline constexpr size_t kMaxAnswerText = 16384;

// The request's count field read as a decimal number (0 when it is not one)
// and held to 0..100.
int32_t AnswerCount(const TClientHead& request);

// Header and body of a reply to a client, built on Head (the request's
// header with whatever the road that answers changes in it first).
// ErrorCode 0: success with Answer as the body and Count in the count field;
// else an error reply carrying ErrorText and no body, the count field as
// Head has it. Throws SysError when the request's cipher needs the client
// key and none is loaded.
std::string ClientReply(TClientHead head, int32_t errorCode, const std::string& errorText,
                        const std::string& answer, int32_t count);

// The reply to an answer of the upper system: ClientReply on the request's
// own header, with the request's count (see AnswerCount).
std::string AnswerReply(const TClientHead& request, int32_t errorCode, const std::string& errorText,
                        const std::string& answer);

// The message of a reply that could not be sent, for the "Send error:" line:
// a client connection's send fails only once the connection is no longer
// open, and this is the socket layer's own text for that (GBK).
const std::string& ClientSendErrorText();

}  // namespace kelv
