// The worker's request-error line masks the fields its requests send as
// passwords, counted the way the requests are split: at every "|" byte, even
// one that follows a GBK lead byte.
#include <gtest/gtest.h>

#include "platform/Gbk.h"
#include "service/GetResult/GetResult.h"

namespace kelv {
namespace {

TEST(WorkerRequestErrorLine, MasksTheFieldsTheRequestSends) {
  struct Case {
    int32_t funcId;
    std::string body;
    std::string masked;
  } cases[] = {
      {5100, "0|1|880012|secret|x|fundpw|", "0|1|880012|*|x|*|"},
      // "\x83|" is a GBK lead byte and "|": the request's field 3 is "pw".
      {5100, "0|1|12\x83|pw|", "0|1|12\x83|*||*|"},
      {5306, "0|1|880012|pw|a|b|c|d|e|billpw|", "0|1|880012|*|a|b|c|d|e|*|"},
  };
  for (const auto& c : cases) {
    const std::string line = RequestErrorLine(std::to_string(c.funcId), "err", c.body, WorkerMaskFields(c.funcId));
    EXPECT_EQ(line, "&" + std::to_string(c.funcId) + "&err" + Gbk(" 请求内容：") + c.masked) << c.body;
    EXPECT_EQ(line.find("pw|"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST(WorkerRequestErrorLine, LineBreaksNeverStartAnotherLine) {
  const std::string line =
      RequestErrorLine("5100", "bad\rthing", "0|1|acc\r\n&5100&forged|pw|", WorkerMaskFields(5100));
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line, "&5100&bad thing" + Gbk(" 请求内容：") + "0|1|acc  &5100&forged|*||*|");
}

}  // namespace
}  // namespace kelv
