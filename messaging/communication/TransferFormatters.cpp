// Answers of the fund movement queries and the bank-transfer functions.
#include <cstdio>

#include "messaging/NewFunction.h"
#include "messaging/communication/AnswerText.h"
#include "messaging/communication/Formatters.h"
#include "messaging/communication/SendPrepare.h"
#include "platform/Gbk.h"

namespace kelv {

namespace {

void Movement(TSendPrepare& p, std::string& t, std::string_view DateColumn) {
  AddField(t, Text(p, DateColumn));
  AddField(t, Text(p, "business_flag"));
  AddField(t, Text(p, "business_name"));
  AddField(t, Text(p, "occur_balance"));
  // A "|" in the remark would split the row for the client.
  AddField(t, ReplaceAll(Text(p, "remark"), "|", ":"));
  AddField(t, Text(p, "serial_no"));
  AddField(t, p.Account);
  const std::string_view post = Column(p, "post_balance").Text();
  const std::string_view occur = Column(p, "occur_balance").Text();
  AddField(t, FormatDecimalDifference(post, occur, 2, 10));  // "%10.2f" of the balance before
  AddField(t, Text(p, "post_balance"));
  AddField(t, Text(p, "position_str"));
  EndLine(t);
}

}  // namespace

std::string SignedTransferLine(std::string_view Account) {
  std::string clean;
  clean.reserve(Account.size());
  for (const char c : Account) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) clean.push_back(c);
  }
  return Gbk(":客户") + clean + Gbk("进行了数字签名操作-[转账]");
}

std::string SignedTransferLogFile(std::string_view AppDir, int32_t Date) {
  char name[32];
  std::snprintf(name, sizeof name, "%08d", Date);
  std::string path(AppDir);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "Log/" + name + "CA.log";
}

void FormatMovementsToday(TSendPrepare& p, std::string& t) { Movement(p, t, "business_date"); }
void FormatMovementsHistory(TSendPrepare& p, std::string& t) { Movement(p, t, "init_date"); }

void FormatBankAccounts(TSendPrepare& p, std::string& t) {
  AddField(t, Text(p, "bank_no"));
  AddField(t, Text(p, "bank_account"));
  AddField(t, "");
  AddField(t, Text(p, "bank_name"));
  AddField(t, "1");
  for (int i = 0; i < 7; ++i) AddField(t, "");
  AddField(t, "0");
  EndLine(t);
}

void FormatTransfer(TSendPrepare& p, std::string& t) {
  t += Text(p, "entrust_no");
  const TRequestFields req(p);
  if (req[11] == "True" && p.LogSink) {
    p.LogSink(SignedTransferLogFile(p.AppDir, TodayAsInt()), SignedTransferLine(req[2]));
  }
}

void FormatTransferRequests(TSendPrepare& p, std::string& t) {
  AddField(t, Text(p, "fund_account"));
  AddField(t, Text(p, "entrust_no"));
  AddField(t, Text(p, "entrust_no"));
  AddField(t, Text(p, "trans_name"));
  AddField(t, Text(p, "occur_balance"));
  AddField(t, Text(p, "bank_name"));
  AddField(t, Text(p, "entrust_time"));
  AddField(t, std::to_string(TodayAsInt()));
  AddField(t, Text(p, "entrust_name"));
  AddField(t, Text(p, "cancel_info"));
  AddField(t, Text(p, "entrust_status"));
  EndLine(t);
}

void FormatBankBalance(TSendPrepare& p, std::string& t) { t += Text(p, "serial_no"); }

}  // namespace kelv
