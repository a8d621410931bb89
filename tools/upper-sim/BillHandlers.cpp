// The customer's bill (1521) and the details of linked orders (1524), both
// asked by the gateway's worker over the synchronous link.
#include <cstdio>
#include <set>

#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

bool IsDate(const std::string& d) {
  return d.size() == 8 && d.find_first_not_of("0123456789") == std::string::npos;
}

// One bill line: a caption and a value, in columns as a printed bill has them.
std::string Line(const std::string& caption, const std::string& value) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%-20s%16s", caption.c_str(), value.c_str());
  return buf;
}

std::string BuySell(const std::string& bs) { return bs == "2" ? Gbk("卖") : Gbk("买"); }

}  // namespace

// A text bill: one line per row in vc_frame. The funds and positions are
// those of the book now; the trades are those of the asked dates.
Outcome Bill(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const std::string begin = Trim(req.Get("begin_date"));
  const std::string end = Trim(req.Get("end_date"));
  if (!IsDate(begin) || !IsDate(end) || begin > end) return Failure(kErrRequest, Gbk("账单日期错误"));

  std::vector<std::string> lines;
  lines.push_back(Gbk(begin == end ? "交易结算单(日)" : "交易结算单(月)"));
  lines.push_back(Line(Gbk("客户号"), a->fundAccount));
  lines.push_back(Line(Gbk("客户名称"), a->name));
  lines.push_back(Line(Gbk("日期"), begin == end ? begin : begin + "-" + end));
  lines.push_back(Gbk("资金状况"));
  const std::pair<const char*, const char*> funds[] = {
      {"上日结存", "pre_rights_balance"}, {"客户权益", "rights_balance"}, {"可用资金", "enable_balance"},
      {"保证金占用", "bail_balance"},     {"持仓盈亏", "hold_profit"},     {"手续费", "frozen_fare"}};
  for (const auto& [caption, column] : funds) lines.push_back(Line(Gbk(caption), Money(FundsValue(*a, column))));

  lines.push_back(Gbk("成交记录"));
  bool anyTrade = false;
  for (const auto& t : ctx.book.Trades()) {
    if (t.fundAccount != a->fundAccount || !InDateRange(t.date, begin, end)) continue;
    anyTrade = true;
    lines.push_back(t.date + " " + t.contract + " " + BuySell(t.bs) + " " + std::to_string(t.amount) + " " +
                    Money(t.price) + " " + Money(t.fare));
  }
  if (!anyTrade) lines.push_back(Gbk("无"));

  lines.push_back(Gbk("持仓汇总"));
  bool anyPosition = false;
  for (const auto& p : a->positions) {
    if (p.amount <= 0) continue;
    anyPosition = true;
    lines.push_back(p.contract + " " + BuySell(p.bs) + " " + std::to_string(p.amount) + " " + Money(p.averagePrice));
  }
  if (!anyPosition) lines.push_back(Gbk("无"));

  Outcome o = Table({"vc_frame"});
  for (auto& l : lines) {
    o.table.AddRow();
    o.table.Set("vc_frame", std::move(l));
  }
  return o;
}

// Today's orders entered for the members of a combination the customer owns;
// batch_no names the combination, empty for all of them.
Outcome LinkedOrderDetails(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const std::string batch = Trim(req.Get("batch_no"));
  std::set<std::string> owned;
  for (const auto& [no, c] : ctx.book.Combines())
    if (c.owner == a->fundAccount) owned.insert(no);
  if (!batch.empty() && owned.count(batch) == 0) return Failure(kErrOrder, Gbk("关联组合不存在"));
  Outcome o = Table({"entrust_no", "fund_account", "contract_code", "futures_direction", "entrust_bs",
                     "futu_entrust_price", "entrust_amount", "hedge_type", "entrust_status", "status_name",
                     "business_amount", "cancel_amount", "futu_exch_type", "futures_account"});
  for (const auto& x : ctx.book.Orders()) {
    if (x.combineNo.empty() || owned.count(x.combineNo) == 0) continue;
    if (!batch.empty() && x.combineNo != batch) continue;
    if (x.date != TodayText()) continue;
    o.table.AddRow();
    o.table.Set("entrust_no", std::to_string(x.entrustNo));
    o.table.Set("fund_account", x.fundAccount);
    o.table.Set("contract_code", x.contract);
    o.table.Set("futures_direction", x.direction);
    o.table.Set("entrust_bs", x.bs);
    o.table.Set("futu_entrust_price", Money(x.price));
    o.table.Set("entrust_amount", std::to_string(x.amount));
    o.table.Set("hedge_type", x.hedge);
    o.table.Set("entrust_status", x.status);
    o.table.Set("status_name", StatusName(x.status));
    o.table.Set("business_amount", std::to_string(x.businessAmount));
    o.table.Set("cancel_amount", std::to_string(x.cancelAmount));
    o.table.Set("futu_exch_type", x.exchange);
    o.table.Set("futures_account", x.futuresAccount);
  }
  return o;
}

}  // namespace kelv::uppersim
