// The customer login of the worker: the account check (200), the trading
// codes per exchange (1500) and the combined-password check (1016).
#include "Handlers.h"
#include "messaging/Cl_crypt32.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {

Outcome CustomerLogin(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = Authenticate(ctx.book, req.Get("account_content"), req.Get("password"), &failure);
  if (a == nullptr) return failure;
  Outcome o = Success({"fund_account", "client_name", "client_rights", "last_date", "tabconfirm_flag",
                       "message_flag", "init_date", "last_op_ip", "last_op_station",
                       "last_op_entrust_way", "login_date", "login_time", "branch_no"});
  o.table.AddRow();
  o.table.Set("fund_account", a->fundAccount);
  o.table.Set("client_name", a->name);
  o.table.Set("client_rights", a->rights);
  o.table.Set("last_date", a->lastDate);
  o.table.Set("tabconfirm_flag", a->tabconfirm);
  o.table.Set("message_flag", a->messageFlag);
  o.table.Set("init_date", TodayText());
  o.table.Set("last_op_ip", a->lastOpIp);
  o.table.Set("last_op_station", a->lastOpStation);
  o.table.Set("last_op_entrust_way", a->lastOpEntrustWay);
  a->loginDate = TodayText();
  a->loginTime = NowText();
  o.table.Set("login_date", a->loginDate);
  o.table.Set("login_time", a->loginTime);
  o.table.Set("branch_no", a->branch);
  // This login is what the next one will be told about.
  a->lastDate = a->loginDate;
  a->lastOpIp = req.Get("op_station");
  a->lastOpStation = req.Get("op_station");
  a->lastOpEntrustWay = req.Get("op_entrust_way");
  return o;
}

Outcome TradingCodes(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = Authenticate(ctx.book, req.Get("fund_account"), req.Get("password"), &failure);
  if (a == nullptr) return failure;
  Outcome o = Success({"futu_exch_type", "exchange_name", "futures_account"});
  for (const auto& s : a->seats) {
    o.table.AddRow();
    o.table.Set("futu_exch_type", s.type);
    o.table.Set("exchange_name", s.name);
    o.table.Set("futures_account", s.futuresAccount);
  }
  return o;
}

Outcome CombineCheck(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Account* a = ctx.book.FindAccount(req.Get("fund_account"));
  if (a == nullptr) return Failure(kErrNoAccount, Gbk("资金帐号不存在"));
  // The gateway sends the password scrambled with the constants both sides
  // share; anything that does not unscramble to it is a wrong password.
  const std::string combined = req.Get("combine_password");
  if (combined.empty() || UnscramblePassword(combined) != a->password)
    return Failure(kErrPassword, Gbk("客户交易密码错误"));
  Outcome o = Success({"last_date", "remark"});
  o.table.AddRow();
  o.table.Set("last_date", a->lastDate);
  o.table.Set("remark", a->remark);
  return o;
}

}  // namespace kelv::uppersim
