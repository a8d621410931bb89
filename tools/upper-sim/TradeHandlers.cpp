// Funds query (1508), the contract and price checks (1002, 1003), order entry
// and cancellation (1004, 1005), and the fill rule behind them.
#include <algorithm>
#include <cmath>

#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// Lots that a new closing order may still take: those held less those already promised to waiting
// closing orders. With 10 held and 4 frozen the result is 6; without a position it is 0.
int64_t Closable(Account& a, const std::string& contract, const std::string& held) {
  Position* p = FindPosition(a, contract, held);
  return p == nullptr ? 0 : p->amount - p->frozen;
}

// A limit order at or better than the contract's price fills at once, whole,
// at the contract's price.
void TryFill(Context& ctx, Account& a, Order& o, const Contract& c) {
  // The tolerance of 1e-9 keeps rounding in the doubles from missing an equal price. At a contract
  // price of 100, a buy at 101 fills at 100, while a buy at 99 stays open.
  const bool fills = (o.bs == "1" && o.price >= c.price - 1e-9) || (o.bs == "2" && o.price <= c.price + 1e-9);
  if (!fills) return;
  const double hand = static_cast<double>(c.hand);
  const double lots = static_cast<double>(o.amount);
  Trade t;
  t.entrustNo = o.entrustNo;
  t.serial = ctx.book.NextSerial();
  t.fundAccount = o.fundAccount;
  t.futuresAccount = o.futuresAccount;
  t.exchange = o.exchange;
  t.contract = o.contract;
  t.direction = o.direction;
  t.bs = o.bs;
  t.date = TodayText();
  t.time = NowText();
  t.price = c.price;
  t.amount = o.amount;
  if (o.direction == "1") {
    // The margin held at the order's price becomes the margin of the
    // position at the trade's price.
    const double margin = c.price * lots * hand * c.margin;
    // The order's hold is released and the real margin taken in one step. For 2 lots of 10 units
    // at a margin rate of 0.1, an order at 101 held 202. A fill at 100 needs 200, so 2 go back to
    // the usable funds and 200 are added to bail_balance.
    AddFunds(a, "enable_balance", o.frozen - margin);
    AddFunds(a, "fetch_balance", o.frozen - margin);
    AddFunds(a, "bail_balance", margin);
    Position* p = FindPosition(a, o.contract, o.bs);
    if (p == nullptr) {
      a.positions.push_back(Position{o.contract, o.bs, 0, 0, 0, 0});
      p = &a.positions.back();
    }
    const double before = static_cast<double>(p->amount);
    // The average is weighted by lots: 2 lots at 100 and 1 more at 106 give 102. A new position
    // starts with 0 lots, so its average is simply the trade's price. The old amount has to be
    // read before it is raised below.
    p->averagePrice = (p->averagePrice * before + c.price * lots) / (before + lots);
    p->amount += o.amount;
    p->todayOpen += o.amount;
  } else {
    // A closing buy ends a short position ("2"), a closing sell a long one ("1").
    const std::string held = o.bs == "1" ? "2" : "1";
    Position* p = FindPosition(a, o.contract, held);
    if (p != nullptr) {
      const double sign = held == "1" ? 1.0 : -1.0;
      // The sign turns a falling price into a profit for a short position. One lot of 10 units
      // sold at 100 and bought back at 90 gives (90 - 100) * 10 * -1 = 100.
      t.dropProfit = (c.price - p->averagePrice) * lots * hand * sign;
      // Margin is released at the average price, not at the trade's price, because that is what
      // the opening fills added up to in bail_balance. The price difference is booked separately
      // as dropProfit.
      const double released = p->averagePrice * lots * hand * c.margin;
      // PlaceOrder had already frozen these lots, so both figures fall together and Closable gives
      // the same result before and after the fill.
      p->amount -= o.amount;
      p->frozen -= o.amount;
      AddFunds(a, "bail_balance", -released);
      AddFunds(a, "enable_balance", released + t.dropProfit);
      AddFunds(a, "fetch_balance", released + t.dropProfit);
      AddFunds(a, "rights_balance", t.dropProfit);
      AddFunds(a, "real_drop", t.dropProfit);
    }
  }
  if (ctx.book.AddTrade(t) == 0) return;
  o.frozen = 0;
  o.status = kStatusFilled;
  o.businessAmount = o.amount;
  o.businessPrice = c.price;
}

}  // namespace

Outcome FundsQuery(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  Outcome o = Success({"money_type", "pre_rights_balance", "rights_balance", "enable_balance",
                       "fetch_balance", "bail_balance", "hold_profit", "hold_profit_float", "real_drop",
                       "real_drop_float", "real_hold_balanceA", "interest_balance", "frozen_fare",
                       "exch_risk", "futu_impawn_balance"});
  o.table.AddRow();
  // Every announced column gets a value: one the account does not hold is sent as "0.00".
  // money_type is no fund figure and is copied from the request afterwards.
  for (const auto& column : o.table.columns) {
    if (column == "money_type") continue;
    auto it = a->funds.find(column);
    o.table.Set(column, it != a->funds.end() ? it->second : std::string("0.00"));
  }
  o.table.Set("money_type", req.Get("money_type"));
  return o;
}

// Returns the new order's number, or 0 with *failure filled in. It takes no lock itself, so the
// caller must hold the book's lock, as OrderEntry does. All refusals come before the account is
// changed, so a refused order leaves no hold behind.
int64_t PlaceOrder(Context& ctx, Account& a, Order order, Outcome* failure) {
  auto fail = [&](int32_t code, const char* text) {
    *failure = Failure(code, Gbk(text));
    return int64_t{0};
  };
  bool seat = false;
  // One seat must match both the exchange and the trading code; two seats that each match one of
  // them do not count.
  for (const auto& s : a.seats) seat = seat || (s.type == order.exchange && s.futuresAccount == order.futuresAccount);
  if (!seat) return fail(kErrOrder, "交易编码不存在");
  const Contract* c = ctx.book.FindContract(order.contract);
  if (c == nullptr || c->exchange != order.exchange) return fail(kErrOrder, "合约代码不存在");
  if (order.bs != "1" && order.bs != "2") return fail(kErrOrder, "买卖方向错误");
  if (order.direction.empty()) return fail(kErrOrder, "开平标志错误");
  // The price must lie within 10 percent of the contract's price, both ends included. At 100 that
  // is 90 to 110, the limits ContractCheck reports.
  if (order.price <= 0 || order.price > c->price * 1.1 + 1e-9 || order.price < c->price * 0.9 - 1e-9)
    return fail(kErrOrder, "委托价格错误");
  if (order.amount <= 0) return fail(kErrOrder, "委托数量错误");
  if (ctx.book.Orders().size() >= AccountBook::kMaxOrders) return fail(kErrOrder, "委托过多");

  const double amount = static_cast<double>(order.amount);
  // For example, 2 lots of 10 units at 3500 with a margin rate of 0.1 hold 7000. The amount stays
  // in order.frozen, so that a fill or a cancellation can release exactly what was held.
  if (order.direction == "1") {
    // Opening holds its margin out of the funds a customer may use or fetch.
    order.frozen = order.price * amount * static_cast<double>(c->hand) * c->margin;
    const double enable = FundsValue(a, "enable_balance");
    if (order.frozen > enable + 1e-9) return fail(kErrFunds, "可用资金不足");
    a.funds["enable_balance"] = Money(enable - order.frozen);
    a.funds["fetch_balance"] = Money(std::max(0.0, FundsValue(a, "fetch_balance") - order.frozen));
  } else {
    // Closing holds back lots of the position on the other side.
    const std::string held = order.bs == "1" ? "2" : "1";
    if (Closable(a, order.contract, held) < order.amount) return fail(kErrFunds, "可平仓数量不足");
    // Closable returned at least order.amount, which is above zero, so the position exists and
    // FindPosition cannot return null here.
    FindPosition(a, order.contract, held)->frozen += order.amount;
  }
  order.fundAccount = a.fundAccount;
  order.date = TodayText();
  order.time = NowText();
  order.status = kStatusReported;
  const int64_t no = ctx.book.AddOrder(order);
  // The fill must work on the order stored in the book, not on the local copy, or its new status
  // and traded amount would be lost.
  Order& placed = ctx.book.Orders().back();
  TryFill(ctx, a, placed, *c);
  return no;
}

// Undoes the hold made by PlaceOrder: money for an opening order, lots of the opposite position
// for a closing one. Call it under the book's lock and only for an order still open, since the
// lots of a filled order have already left the frozen count.
void CancelOrder(Context& ctx, Order& o) {
  Account* a = ctx.book.FindAccount(o.fundAccount);
  if (a != nullptr) {
    if (o.direction == "1") {
      AddFunds(*a, "enable_balance", o.frozen);
      AddFunds(*a, "fetch_balance", o.frozen);
    } else if (Position* p = FindPosition(*a, o.contract, o.bs == "1" ? "2" : "1")) {
      p->frozen = std::max<int64_t>(0, p->frozen - o.amount);
    }
  }
  o.frozen = 0;
  o.status = kStatusCancelled;
  o.cancelAmount = o.amount - o.businessAmount;
}

Outcome OrderEntry(Context& ctx, const Request& req) {
  // The lock is held until the handler returns, so the account found here and the funds checked
  // later belong to the same state of the book.
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;

  Order order;
  order.futuresAccount = req.Get("futures_account");
  order.exchange = req.Get("futu_exch_type");
  order.contract = req.Get("contract_code");
  order.direction = req.Get("futures_direction");
  order.bs = req.Get("entrust_bs");
  order.hedge = req.Get("hedge_type");
  double amount = 0;
  if (!ParseNumber(req.Get("futu_entrust_price"), &order.price)) return Failure(kErrOrder, Gbk("委托价格错误"));
  // The amount is parsed as a double and must be a whole number from 1 to 1e9, so "2.5" is
  // refused. A double holds such values exactly, and the cast below loses nothing.
  if (!ParseNumber(req.Get("entrust_amount"), &amount) || amount <= 0 || amount != std::floor(amount) ||
      amount > 1e9)
    return Failure(kErrOrder, Gbk("委托数量错误"));
  order.amount = static_cast<int64_t>(amount);
  const int64_t no = PlaceOrder(ctx, *a, order, &failure);
  if (no == 0) return failure;
  Outcome o = Success({"entrust_no"});
  o.table.AddRow();
  o.table.Set("entrust_no", std::to_string(no));
  return o;
}

Outcome OrderCancel(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const std::string no = Trim(req.Get("entrust_no"));
  for (auto& o : ctx.book.Orders()) {
    // The account is compared along with the number, so another customer's order is reported as
    // not existing. Numbers are compared as text after trimming: "007" does not find order 7.
    if (o.fundAccount != a->fundAccount || std::to_string(o.entrustNo) != no) continue;
    // Filled and cancelled orders are final and get their own messages. An order in another state
    // goes on to CancelOrder.
    if (o.status == kStatusFilled) return Failure(kErrOrder, Gbk("委托已成交，不能撤单"));
    if (o.status == kStatusCancelled) return Failure(kErrOrder, Gbk("委托已撤销"));
    CancelOrder(ctx, o);
    Outcome out = Success({"entrust_no"});
    out.table.AddRow();
    out.table.Set("entrust_no", no);
    return out;
  }
  return Failure(kErrOrder, Gbk("委托不存在"));
}

Outcome ContractCheck(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const Contract* c = ctx.book.FindContract(req.Get("contract_code"));
  if (c == nullptr) return Failure(kErrOrder, Gbk("合约代码不存在"));
  int64_t traded = 0;
  double turnover = 0;
  // Today's trades of all accounts count towards the volume and turnover. A trade of 2 lots of 10
  // units at 3500 adds 2 to traded and 70000 to turnover.
  for (const auto& t : ctx.book.Trades()) {
    if (t.contract != c->code || t.date != TodayText()) continue;
    traded += t.amount;
    turnover += t.price * static_cast<double>(t.amount) * static_cast<double>(c->hand);
  }
  // Opening margin does not depend on the side, so one figure serves for both buying and selling.
  const std::string lots = std::to_string(AffordableLots(*a, *c, c->price));
  Outcome o = Table({"enable_balance", "buy_amount", "sale_amount", "real_buy_amount", "real_sale_amount",
                     "futu_price_step", "futu_last_price", "buy_high_price", "buy_high_amount", "buy_total_amount",
                     "sale_low_price", "sale_low_amount", "sale_total_amount", "pre_square_price",
                     "futu_open_price", "futu_high_price", "futu_low_price", "change_direction", "business_amount",
                     "bear_amount", "business_balance", "uplimited_price", "downlimited_price", "futu_exch_type"});
  o.table.AddRow();
  o.table.Set("enable_balance", Money(FundsValue(*a, "enable_balance")));
  o.table.Set("buy_amount", lots);
  o.table.Set("sale_amount", lots);
  // Buying closes short lots and selling closes long ones, hence the crossed side codes.
  o.table.Set("real_buy_amount", std::to_string(Closable(*a, c->code, "2")));
  o.table.Set("real_sale_amount", std::to_string(Closable(*a, c->code, "1")));
  o.table.Set("futu_price_step", Money(c->step));
  o.table.Set("futu_last_price", Money(c->price));
  // Quotes are derived from the one contract price: the best bid lies one step below it and the
  // best offer one step above. At 3500 with a step of 1 they are 3499 and 3501, and the day's
  // range is 3495 to 3505.
  o.table.Set("buy_high_price", Money(c->price - c->step));
  o.table.Set("buy_high_amount", "10");
  o.table.Set("buy_total_amount", "100");
  o.table.Set("sale_low_price", Money(c->price + c->step));
  o.table.Set("sale_low_amount", "12");
  o.table.Set("sale_total_amount", "120");
  o.table.Set("pre_square_price", Money(c->price));
  o.table.Set("futu_open_price", Money(c->price));
  o.table.Set("futu_high_price", Money(c->price + 5 * c->step));
  o.table.Set("futu_low_price", Money(c->price - 5 * c->step));
  o.table.Set("change_direction", "0");
  o.table.Set("business_amount", std::to_string(traded));
  o.table.Set("bear_amount", "1000");
  o.table.Set("business_balance", Money(turnover));
  o.table.Set("uplimited_price", Money(c->price * 1.1));
  o.table.Set("downlimited_price", Money(c->price * 0.9));
  o.table.Set("futu_exch_type", c->exchange);
  return o;
}

Outcome PriceCheck(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const Contract* c = ctx.book.FindContract(req.Get("contract_code"));
  const std::string exchange = req.Get("futu_exch_type");
  // The exchange may be left out here, but one that is given must be the contract's own.
  if (c == nullptr || (!exchange.empty() && exchange != c->exchange))
    return Failure(kErrOrder, Gbk("合约代码不存在"));
  double price = 0;
  // Uses the same 10 percent band as PlaceOrder, so a price accepted here is not refused there
  // while the contract's price stays the same.
  if (!ParseNumber(req.Get("futu_entrust_price"), &price) || price <= 0 || price > c->price * 1.1 + 1e-9 ||
      price < c->price * 0.9 - 1e-9)
    return Failure(kErrOrder, Gbk("委托价格超出涨跌停板"));
  const std::string bs = req.Get("entrust_bs");
  if (bs != "1" && bs != "2") return Failure(kErrOrder, Gbk("买卖方向错误"));
  // For an opening the answer is what the funds allow at the requested price, not at the
  // contract's price. Any other direction, an empty one included, is treated as a closing and
  // gives the free lots of the opposite side.
  const int64_t amount = req.Get("futures_direction") == "1" ? AffordableLots(*a, *c, price)
                                                            : Closable(*a, c->code, bs == "1" ? "2" : "1");
  Outcome o = Table({"enable_amount", "hold_drop_unit", "max_entrust_amount"});
  o.table.AddRow();
  o.table.Set("enable_amount", std::to_string(amount));
  o.table.Set("hold_drop_unit", "1");
  o.table.Set("max_entrust_amount", "1000");
  return o;
}

}  // namespace kelv::uppersim
