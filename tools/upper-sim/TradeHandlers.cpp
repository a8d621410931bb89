// Funds query (1508) and plain order entry (1004).
#include <algorithm>
#include <cmath>

#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

double FundsValue(const Account& a, const char* name) {
  auto it = a.funds.find(name);
  double d = 0;
  return it != a.funds.end() && ParseNumber(it->second, &d) ? d : 0.0;
}

}  // namespace

Outcome FundsQuery(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = Authenticate(ctx.book, req.Get("fund_account"), req.Get("password"), &failure);
  if (a == nullptr) return failure;
  Outcome o = Success({"money_type", "pre_rights_balance", "rights_balance", "enable_balance",
                       "fetch_balance", "bail_balance", "hold_profit", "hold_profit_float", "real_drop",
                       "real_drop_float", "real_hold_balanceA", "interest_balance", "frozen_fare",
                       "exch_risk", "futu_impawn_balance"});
  o.table.AddRow();
  for (const auto& column : o.table.columns) {
    if (column == "money_type") continue;
    auto it = a->funds.find(column);
    o.table.Set(column, it != a->funds.end() ? it->second : std::string("0.00"));
  }
  o.table.Set("money_type", req.Get("money_type"));
  return o;
}

Outcome OrderEntry(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = Authenticate(ctx.book, req.Get("fund_account"), req.Get("password"), &failure);
  if (a == nullptr) return failure;

  Order order;
  order.fundAccount = a->fundAccount;
  order.futuresAccount = req.Get("futures_account");
  order.exchange = req.Get("futu_exch_type");
  order.contract = req.Get("contract_code");
  order.direction = req.Get("futures_direction");
  order.bs = req.Get("entrust_bs");
  order.hedge = req.Get("hedge_type");

  bool seat = false;
  for (const auto& s : a->seats) seat = seat || (s.type == order.exchange && s.futuresAccount == order.futuresAccount);
  if (!seat) return Failure(kErrOrder, Gbk("交易编码不存在"));
  const Contract* c = ctx.book.FindContract(order.contract);
  if (c == nullptr || c->exchange != order.exchange) return Failure(kErrOrder, Gbk("合约代码不存在"));
  if (order.bs != "1" && order.bs != "2") return Failure(kErrOrder, Gbk("买卖方向错误"));
  if (order.direction.empty()) return Failure(kErrOrder, Gbk("开平标志错误"));
  double amount = 0;
  if (!ParseNumber(req.Get("futu_entrust_price"), &order.price) || order.price <= 0)
    return Failure(kErrOrder, Gbk("委托价格错误"));
  if (!ParseNumber(req.Get("entrust_amount"), &amount) || amount <= 0 || amount != std::floor(amount) ||
      amount > 1e9)
    return Failure(kErrOrder, Gbk("委托数量错误"));
  order.amount = static_cast<int64_t>(amount);
  if (ctx.book.Orders().size() >= AccountBook::kMaxOrders) return Failure(kErrOrder, Gbk("委托过多"));

  if (order.direction == "1") {
    // Opening freezes its margin out of the funds a customer may use or fetch.
    order.frozen = order.price * amount * static_cast<double>(c->hand) * c->margin;
    double enable = FundsValue(*a, "enable_balance");
    if (order.frozen > enable + 1e-9) return Failure(kErrFunds, Gbk("可用资金不足"));
    a->funds["enable_balance"] = Money(enable - order.frozen);
    a->funds["fetch_balance"] = Money(std::max(0.0, FundsValue(*a, "fetch_balance") - order.frozen));
  } else {
    // Closing takes from the position on the other side.
    const std::string held = order.bs == "1" ? "2" : "1";
    Position* p = nullptr;
    for (auto& q : a->positions)
      if (q.contract == order.contract && q.bs == held) p = &q;
    if (p == nullptr || p->amount < order.amount) return Failure(kErrFunds, Gbk("可平仓数量不足"));
    p->amount -= order.amount;
  }
  int64_t no = ctx.book.AddOrder(order);
  Outcome o = Success({"entrust_no"});
  o.table.AddRow();
  o.table.Set("entrust_no", std::to_string(no));
  return o;
}

}  // namespace kelv::uppersim
