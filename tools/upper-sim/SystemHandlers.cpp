// System information (1000), the check of a customer's fund password (1056)
// and the monitoring centre's key of the customer's company (1532).
#include "Handlers.h"
#include "messaging/Cl_crypt32.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {

Outcome SystemInfo(Context&, const Request&) {
  return OneRow({{"curr_datetime", TodayText() + NowText()}});
}

Outcome FundPasswordCheck(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Account* a = ctx.book.FindAccount(req.Get("fund_account"));
  if (a == nullptr) return Failure(kErrNoAccount, Gbk("资金帐号不存在"));
  if (req.Get("fund_password") != a->fundPassword) return Failure(kErrPassword, Gbk("资金密码错误"));
  return OneRow({{"fund_account", a->fundAccount}});
}

// The key goes out scrambled, as the upper system keeps it; a customer whose
// company is not registered with the centre gets no row.
Outcome CfmmcKey(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  Outcome o = Table({"company_id", "key_id", "cfmmc_key"});
  if (a->cfmmc.companyId.empty()) return o;
  o.table.AddRow();
  o.table.Set("company_id", a->cfmmc.companyId);
  o.table.Set("key_id", a->cfmmc.keyId);
  o.table.Set("cfmmc_key", ScramblePassword(a->cfmmc.key));
  return o;
}

}  // namespace kelv::uppersim
