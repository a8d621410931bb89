/*
 * Turns a result into the bytes a client receives: AnswerReply reads the count from the request
 * and hands over to ClientReply, which edits a copy of the header into the success or error form
 * and appends the body.
 */
#include "service/Answers/ReplyRules.h"

#include <algorithm>
#include <cerrno>

#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "service/Intake/BodyCipher.h"
#include "service/Loop/WMySockets.h"

namespace kelv {

int32_t AnswerCount(const TClientHead& request) {
  int32_t n = 0;
  if (!detail::ParseDecimalInt32(request.CountText(), n)) return 0;
  return std::clamp<int32_t>(n, 0, 100);
}

std::string ClientReply(TClientHead h, int32_t errorCode, const std::string& errorText,
                        const std::string& answer, int32_t count) {
  std::string body;
  if (errorCode == 0) {
    const std::string text = answer.substr(0, kMaxAnswerText);
    // An empty answer skips the cipher, so its reply has length 0 and needs no key.
    if (!text.empty()) body = CipherBody(h[TClientHead::Cipher], text, true);
    h[TClientHead::Status] = '0';
    // The length counts the enciphered bytes, so it can be set only once the body is made.
    h.PutNumber(TClientHead::Length, TClientHead::LengthLen, static_cast<int64_t>(body.size()));
    h.PutNumber(TClientHead::Count, TClientHead::CountLen, count);
    h.PutMessage(Gbk("处理成功"));
  } else {
    h[TClientHead::Status] = '1';
    h.Put(TClientHead::Length, TClientHead::LengthLen, "    0");
    h.PutMessage(errorText);
  }
  h[TClientHead::ReplyFlag] = '0';
  std::string reply(h.data(), TClientHead::kSize);
  reply += body;
  return reply;
}

std::string AnswerReply(const TClientHead& request, int32_t errorCode, const std::string& errorText,
                        const std::string& answer) {
  return ClientReply(request, errorCode, errorText, answer, AnswerCount(request));
}

const std::string& ClientSendErrorText() { return SocketErrorTextOf(WinSockCodeOf(ENOTCONN)); }

}  // namespace kelv
