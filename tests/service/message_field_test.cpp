// The message of a reply's header: every text the gateway writes there
// reaches the client whole, and any longer text is cut at a whole character
// with a NUL behind it, by every writer of the field.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>

#include "messaging/NewDesunit.h"
#include "platform/Gbk.h"
#include "service/Answers/ReplyRules.h"
#include "service/AsyncUpper/AsyncUpper.h"
#include "service/AsyncUpper/Expiry.h"
#include "service/Downloads/Downloads.h"
#include "service/GetResult/GetResult.h"
#include "service/Intake/Intake.h"
#include "service/State/ClientHead.h"

namespace kelv {
namespace {

// A request whose message field is full of bytes that are no text of ours.
TClientHead RequestHead(char fill = 'm') {
  std::string h(TClientHead::kSize, ' ');
  h[0] = '\x01';
  h[5] = '0';
  h[19] = '0';
  h.replace(21, 4, "5300");
  h.replace(26, 5, "    0");
  h.replace(31, 5, "    1");
  h.replace(TClientHead::Message, TClientHead::MessageLen, std::string(TClientHead::MessageLen, fill));
  return TClientHead::From(h.data());
}

// The message as a client reads it: the field up to the NUL that ends it.
std::string MessageText(std::string_view reply) {
  const std::string_view field = reply.substr(TClientHead::Message, TClientHead::MessageLen);
  return std::string(field.substr(0, field.find('\0')));
}

struct OwnText {
  const char* where;
  std::string gbk;
};

// Every fixed text of the gateway's own that a reply carries in its message.
std::vector<OwnText> OwnTexts() {
  return {
      {"success", Gbk("处理成功")},
      {"expired request", UpperTimeoutText()},
      {"link lost with the request on its way", UpperLinkLostText()},
      {"no logged-in link", UpperNotReadyText()},
      {"packet too long", Gbk("请求数据过长")},
      {"packet refused / builder failed", Gbk("请求数据非法")},
      {"no builder", Gbk("暂不支持该功能")},
      {"upper error without its text", Gbk("处理失败，错误号：") + std::to_string(INT_MIN)},
      {"length field", Gbk("数据长度字段非法")},
      {"bad body", Gbk("发送数据非法")},
      {"unknown cipher", Gbk("暂不支持该加密算法")},
      {"cipher with compression", Gbk("此种加密算法不允许压缩！")},
      {"history window", Gbk("当前时间不允许查询历史数据！")},
      {"login queue busy", Gbk("登录请求繁忙，请稍候再试！")},
      {"pending list busy", Gbk("服务器请求繁忙，请稍候再试！")},
      {"worker cannot be made", Gbk("交易服务暂不可用，请稍候再试！")},
      {"download time", Gbk("此时间段不允许下载")},
      {"download jobs full", DownloadBusyText()},
      {"worker: station full", Gbk("该交易站点已达到最大客户连接数")},
      {"worker: client too old", Gbk("请重新下载并安装最新客户端程序")},
      {"worker: no such account", Gbk("资金帐号不存在！")},
      {"worker: wrong password", Gbk("客户交易密码错误！")},
      {"worker: nothing to send", Gbk("请求数据格式错误")},
      {"worker: stopping", Gbk("线程已停止")},
      {"worker: scrambler input", Gbk("待加密的文本超过255字节")},
      {"worker: no deployment", Gbk("部署设置未加载")},
      {"worker: link check", Gbk("校验加密算法不匹配")},
      {"worker: link registration", Gbk("无效的注册应答")},
      {"client key missing", ClientCipherUnavailableText()},
  };
}

TEST(MessageField, EveryOwnTextFitsWhole) {
  for (const OwnText& t : OwnTexts()) {
    SCOPED_TRACE(t.where);
    EXPECT_LE(t.gbk.size(), TClientHead::MessageTextLen) << GbkToUtf8(t.gbk);
    TClientHead h = RequestHead();
    h.PutMessage(t.gbk);
    EXPECT_EQ(MessageText(h.View()), t.gbk) << GbkToUtf8(t.gbk);
  }
}

// The two unknown outcomes stay told apart: the client must know whether to
// look for a late answer or a broken link.
TEST(MessageField, UnknownOutcomesAreDistinct) {
  EXPECT_NE(UpperTimeoutText(), UpperLinkLostText());
}

struct PutCase {
  const char* what;
  std::string text;
  char fill;
  std::string field;  // all 32 bytes after the write
};

TEST(MessageField, PutMessageCutsWholeAndEndsTheText) {
  const std::string zhong = Gbk("中");
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += zhong;
  const PutCase cases[] = {
      {"short text", "ab", 'm', "ab" + std::string(1, '\0') + std::string(29, 'm')},
      {"empty text", "", 'm', std::string(1, '\0') + std::string(31, 'm')},
      {"ASCII exact fit", std::string(31, 'a'), 'm', std::string(31, 'a') + '\0'},
      {"ASCII too long", std::string(40, 'a'), 'm', std::string(31, 'a') + '\0'},
      {"lead byte at byte 31", fifteen + zhong, 'm', fifteen + '\0' + "m"},
      {"ASCII and GBK, exact fit", "a" + fifteen, 'm', "a" + fifteen + '\0'},
      {"lone lead byte at the end", "ab\xB2", 'm', "ab" + std::string(1, '\0') + std::string(29, 'm')},
      {"request's field of NULs", "ab", '\0', "ab" + std::string(30, '\0')},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.what);
    TClientHead h = RequestHead(c.fill);
    const TClientHead before = h;
    h.PutMessage(c.text);
    EXPECT_EQ(std::string(h.View().substr(TClientHead::Message, TClientHead::MessageLen)), c.field);
    // Nothing outside the message changes.
    EXPECT_EQ(h.View().substr(0, TClientHead::Message), before.View().substr(0, TClientHead::Message));
    EXPECT_EQ(h.View().substr(TClientHead::Message + TClientHead::MessageLen),
              before.View().substr(TClientHead::Message + TClientHead::MessageLen));
  }
}

// An upper system's text, or a worker's text with a library's message behind
// it, is longer than the field: every road that can carry such a text gives
// the client its whole characters, never half of one.
TEST(MessageField, EveryWriterOfADynamicTextCutsAtAWholeCharacter) {
  // Two ASCII bytes then characters: the one that would take bytes 31 and 32
  // is left out.
  std::string text = "E:";
  for (int i = 0; i < 20; ++i) text += Gbk("错");
  const std::string whole = text.substr(0, 30);
  const TClientHead request = RequestHead();
  std::array<char, kClientHeadSize> workerHead{};
  std::copy(request.Bytes.begin(), request.Bytes.end(), workerHead.begin());
  struct Writer {
    const char* road;
    std::string reply;
  };
  const Writer writers[] = {
      {"upper answer", AnswerReply(request, 7, text, "")},
      {"worker answer", BuildWorkerReply(workerHead, 99999, 0, 5, text, "")},
      {"refusal", RefusalReply(request, text)},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.road);
    ASSERT_EQ(w.reply.size(), TClientHead::kSize);
    EXPECT_EQ(w.reply[TClientHead::Status], '1');
    EXPECT_EQ(MessageText(w.reply), whole);
  }
}

}  // namespace
}  // namespace kelv
