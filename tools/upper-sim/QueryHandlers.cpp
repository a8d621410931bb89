// The queries: orders, trades, positions, fund movements, margins, linked
// orders and the exchanges' clocks, and the bill confirmation. Every answer comes from the book.
#include <algorithm>
#include <set>

#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// Shared by the order queries and the linked-order queries, so a change here alters all four
// answers. AddOrderRow fills the columns by name and must use the same spelling.
const std::vector<std::string> kOrderColumns = {
    "init_date",        "entrust_no",        "futu_exch_type", "futures_account",        "contract_code",
    "futures_direction", "entrust_bs",       "futu_entrust_price", "entrust_amount",     "entrust_time",
    "business_amount",  "cancel_amount",     "hold_balance",   "entrust_status",         "status_name",
    "confirm_no",       "fund_account",      "frozen_fare",    "business_balance",       "amount_per_hand",
    "hedge_type",       "futu_entrust_type", "error_message",  "position_str",           "forceclose_reason_name",
    "futu_entrust_prop", "arbitrage_code",   "weave_type",     "combine_no",             "group_no",
    "serial_no",        "curr_time",         "batch_no",       "futu_base_type"};

const std::vector<std::string> kTradeColumns = {
    "init_date",     "futu_exch_type", "futures_account", "contract_code",     "futures_direction",
    "entrust_bs",    "futu_business_price", "business_amount", "frozen_fare",  "business_time",
    "entrust_no",    "futu_business_no", "serial_no",     "futu_position_str", "open_drop_price",
    "drop_profit",   "drop_profit_float", "position_str"};

const std::vector<std::string> kMovementColumns = {"business_date", "init_date",   "business_flag",
                                                   "business_name", "occur_balance", "remark",
                                                   "serial_no",     "post_balance", "position_str"};

// Rows after the one the client last saw (position_str names its key).
bool After(int64_t key, const std::string& positionStr) {
  // A position_str that ParseNumber refuses filters nothing, so a first request gets the rows from
  // the start. With "5" the row keyed 5 is left out and 6 is the first to pass. The comparison is
  // in double, exact for keys up to 2^53.
  double from = 0;
  return !ParseNumber(positionStr, &from) || static_cast<double>(key) > from;
}

// An order as its row needs it, copied under the book's lock: the rows are
// written after the lock is let go, so that the threads answering other
// requests do not wait behind the formatting of a long answer.
struct OrderCopy {
  Order order;
  // Units per lot, taken from the contract; it scales the traded value in the row.
  double hand = 1.0;
};

// Call it with the book's lock held, since it looks the contract up in the book. An order whose
// contract the book no longer finds still gets a row, counted with 1 unit per lot.
OrderCopy CopyOrder(Context& ctx, const Order& x) {
  const Contract* c = ctx.book.FindContract(x.contract);
  return {x, c != nullptr ? static_cast<double>(c->hand) : 1.0};
}

// Works from the copy alone and never touches the book, which is what lets it run without the
// lock.
void AddOrderRow(Outcome& o, const OrderCopy& copy) {
  const Order& x = copy.order;
  const double hand = copy.hand;
  o.table.AddRow();
  const std::string no = std::to_string(x.entrustNo);
  o.table.Set("init_date", x.date);
  o.table.Set("entrust_no", no);
  o.table.Set("futu_exch_type", x.exchange);
  o.table.Set("futures_account", x.futuresAccount);
  o.table.Set("contract_code", x.contract);
  o.table.Set("futures_direction", x.direction);
  o.table.Set("entrust_bs", x.bs);
  o.table.Set("futu_entrust_price", Money(x.price));
  o.table.Set("entrust_amount", std::to_string(x.amount));
  o.table.Set("entrust_time", x.time);
  o.table.Set("business_amount", std::to_string(x.businessAmount));
  o.table.Set("cancel_amount", std::to_string(x.cancelAmount));
  o.table.Set("hold_balance", Money(x.frozen));
  o.table.Set("entrust_status", x.status);
  o.table.Set("status_name", StatusName(x.status));
  o.table.Set("confirm_no", "C" + no);
  o.table.Set("fund_account", x.fundAccount);
  o.table.Set("frozen_fare", Money(x.fare));
  // Value of the filled part only, not of the whole order: 2 lots filled at 3500 with 10 units per
  // lot give 3500 * 2 * 10 = 70000.
  o.table.Set("business_balance", Money(x.businessPrice * static_cast<double>(x.businessAmount) * hand));
  o.table.Set("amount_per_hand", std::to_string(static_cast<int64_t>(hand)));
  o.table.Set("hedge_type", x.hedge);
  o.table.Set("futu_entrust_type", "0");
  o.table.Set("error_message", "");
  // The entrust number is the key After compares, so the client can send back the last row's
  // position_str to get the rows that follow.
  o.table.Set("position_str", no);
  o.table.Set("futu_entrust_prop", "0");
  o.table.Set("combine_no", x.combineNo);
  o.table.Set("group_no", x.groupNo);
  // Serial 0 stands for no serial and is sent as an empty text.
  o.table.Set("serial_no", x.serial != 0 ? std::to_string(x.serial) : std::string());
  o.table.Set("arbitrage_code", x.arbitrageCode);
  o.table.Set("weave_type", x.weaveType);
  o.table.Set("curr_time", x.time);
  o.table.Set("batch_no", x.batchNo);
  o.table.Set("futu_base_type", x.baseType);
}

// An empty filter asks for every order.
bool StatusWanted(const std::string& filter, const std::string& status) {
  return filter.empty() || filter.find(status) != std::string::npos;
}

// Serves the day's query and the history query. The account pointer belongs to the book and is
// used only inside the locked block; what leaves the block is copies.
Outcome Orders(Context& ctx, const Request& req, bool today) {
  const std::string contract = req.Get("contract_code");
  const std::string filter = req.Get("en_entrust_status");
  const std::string from = req.Get("position_str");
  std::vector<OrderCopy> found;
  {
    auto lock = ctx.book.Lock();
    Outcome failure;
    Account* a = RequestAccount(ctx, req, &failure);
    if (a == nullptr) return failure;
    for (const auto& x : ctx.book.Orders()) {
      if (x.fundAccount != a->fundAccount) continue;
      if (!contract.empty() && x.contract != contract) continue;
      if (!StatusWanted(filter, x.status) || !After(x.entrustNo, from)) continue;
      // The day's query ignores begin_date and end_date. The history query leaves an empty bound
      // open, so without dates it returns orders of every date, today's included.
      if (today ? x.date != TodayText() : !InDateRange(x.date, req.Get("begin_date"), req.Get("end_date"))) continue;
      found.push_back(CopyOrder(ctx, x));
    }
  }
  Outcome o = Table(kOrderColumns);
  for (const OrderCopy& x : found) AddOrderRow(o, x);
  return o;
}

Outcome Trades(Context& ctx, const Request& req, bool today) {
  const std::string contract = req.Get("contract_code");
  // The two queries name their cursor differently. Each row carries the business number under both
  // names, so either can be sent back.
  const std::string from = req.Get(today ? "futu_position_str" : "position_str");
  // Whole trades are copied because references into the book must not be used once the lock is
  // released.
  std::vector<Trade> found;
  {
    auto lock = ctx.book.Lock();
    Outcome failure;
    Account* a = RequestAccount(ctx, req, &failure);
    if (a == nullptr) return failure;
    for (const auto& t : ctx.book.Trades()) {
      if (t.fundAccount != a->fundAccount) continue;
      if (!contract.empty() && t.contract != contract) continue;
      if (!After(t.businessNo, from)) continue;
      if (today ? t.date != TodayText() : !InDateRange(t.date, req.Get("begin_date"), req.Get("end_date"))) continue;
      found.push_back(t);
    }
  }
  Outcome o = Table(kTradeColumns);
  for (const Trade& t : found) {
    o.table.AddRow();
    // One number serves as trade number and as both cursors; it has to stay the value After tests
    // above, or paging would skip or repeat trades.
    const std::string no = std::to_string(t.businessNo);
    o.table.Set("init_date", t.date);
    o.table.Set("futu_exch_type", t.exchange);
    o.table.Set("futures_account", t.futuresAccount);
    o.table.Set("contract_code", t.contract);
    o.table.Set("futures_direction", t.direction);
    o.table.Set("entrust_bs", t.bs);
    o.table.Set("futu_business_price", Money(t.price));
    o.table.Set("business_amount", std::to_string(t.amount));
    o.table.Set("frozen_fare", Money(t.fare));
    o.table.Set("business_time", t.time);
    o.table.Set("entrust_no", std::to_string(t.entrustNo));
    o.table.Set("futu_business_no", no);
    o.table.Set("serial_no", std::to_string(t.serial));
    o.table.Set("futu_position_str", no);
    o.table.Set("open_drop_price", Money(t.price));
    o.table.Set("drop_profit", Money(t.dropProfit));
    o.table.Set("drop_profit_float", Money(t.dropProfit));
    o.table.Set("position_str", no);
  }
  return o;
}

// Reads the movements kept in the account itself, so no owner test is needed as for orders and
// trades. The cursor is the movement's serial.
Outcome Movements(Context& ctx, const Request& req, bool today) {
  const std::string from = req.Get("position_str");
  std::vector<Movement> found;
  {
    auto lock = ctx.book.Lock();
    Outcome failure;
    Account* a = RequestAccount(ctx, req, &failure);
    if (a == nullptr) return failure;
    for (const auto& m : a->movements) {
      if (today ? m.date != TodayText() : !InDateRange(m.date, req.Get("begin_date"), req.Get("end_date"))) continue;
      if (!After(m.serial, from)) continue;
      found.push_back(m);
    }
  }
  Outcome o = Table(kMovementColumns);
  for (const Movement& m : found) {
    o.table.AddRow();
    o.table.Set("business_date", m.date);
    o.table.Set("init_date", m.date);
    o.table.Set("business_flag", m.flag);
    o.table.Set("business_name", m.name);
    o.table.Set("occur_balance", Money(m.occur));
    o.table.Set("remark", m.remark);
    o.table.Set("serial_no", std::to_string(m.serial));
    o.table.Set("post_balance", Money(m.post));
    // Must be the same serial the filter compares, so that the next request continues after this
    // row.
    o.table.Set("position_str", std::to_string(m.serial));
  }
  return o;
}

// Finds orders through the groups the account owns, not through the fund account written on the
// order. An order whose group is no longer in the book is therefore not listed, in the history
// either.
Outcome LinkedOrders(Context& ctx, const Request& req, bool today) {
  // Only the day's query can be narrowed to one group; the history leaves combine_no aside and
  // covers every owned group.
  const std::string combine = today ? req.Get("combine_no") : std::string();
  std::vector<OrderCopy> found;
  {
    auto lock = ctx.book.Lock();
    Outcome failure;
    Account* a = RequestAccount(ctx, req, &failure);
    if (a == nullptr) return failure;
    std::set<std::string> owned;
    for (const auto& [no, c] : ctx.book.Combines())
      if (c.owner == a->fundAccount) owned.insert(no);
    // A group of another customer gets the same answer as one that does not exist. Without this
    // test a wrong number would look like a group with no orders.
    if (!combine.empty() && owned.count(combine) == 0) return Failure(kErrOrder, Gbk("关联组合不存在"));
    for (const auto& x : ctx.book.Orders()) {
      if (x.combineNo.empty() || owned.count(x.combineNo) == 0) continue;
      if (!combine.empty() && x.combineNo != combine) continue;
      if (today ? x.date != TodayText() : !InDateRange(x.date, req.Get("begin_date"), req.Get("end_date"))) continue;
      found.push_back(CopyOrder(ctx, x));
    }
  }
  Outcome o = Table(kOrderColumns);
  for (const OrderCopy& x : found) AddOrderRow(o, x);
  return o;
}

}  // namespace

// The flag picks the date rule in the shared function: true for today's rows, false for the
// requested range. For trades it also picks the cursor's name, and for linked orders whether
// combine_no counts.
Outcome OrdersToday(Context& ctx, const Request& req) { return Orders(ctx, req, true); }
Outcome OrdersHistory(Context& ctx, const Request& req) { return Orders(ctx, req, false); }
Outcome TradesToday(Context& ctx, const Request& req) { return Trades(ctx, req, true); }
Outcome TradesHistory(Context& ctx, const Request& req) { return Trades(ctx, req, false); }
Outcome MovementsToday(Context& ctx, const Request& req) { return Movements(ctx, req, true); }
Outcome MovementsHistory(Context& ctx, const Request& req) { return Movements(ctx, req, false); }
Outcome LinkedOrdersToday(Context& ctx, const Request& req) { return LinkedOrders(ctx, req, true); }
Outcome LinkedOrdersHistory(Context& ctx, const Request& req) { return LinkedOrders(ctx, req, false); }

Outcome Positions(Context& ctx, const Request& req) {
  // What each row needs, read under the book's lock; the rows are written
  // after it is let go.
  struct Row {
    // The rows are built by brace initialization in the order of these fields, so a field moved or
    // inserted here needs the same change where they are pushed.
    Position copy;
    std::string exchange, seat;
    double price = 0, margin = 0;
    // The key is the position's place in the account's list, starting at 1.
    int64_t hand = 1, key = 0;
  };
  const std::string exchange = req.Get("futu_exch_type");
  const std::string seat = req.Get("futures_account");
  const std::string contract = req.Get("contract_code");
  std::vector<Row> found;
  {
    auto lock = ctx.book.Lock();
    Outcome failure;
    Account* a = RequestAccount(ctx, req, &failure);
    if (a == nullptr) return failure;
    int64_t key = 0;
    for (const auto& p : a->positions) {
      // Counted before any filter, so a position keeps its key whichever filters the request sets:
      // with three positions, the second of them empty, the rows carry 1 and 3.
      ++key;
      const Contract* c = ctx.book.FindContract(p.contract);
      // Closed positions stay out, and so do those whose contract is unknown, as price, margin and
      // units per lot come from the contract.
      if (c == nullptr || p.amount <= 0) continue;
      // Empty when the account has no code at that exchange; such a position is then dropped if
      // the request names a futures_account.
      std::string code = SeatOf(*a, c->exchange);
      if (!exchange.empty() && exchange != c->exchange) continue;
      if (!seat.empty() && seat != code) continue;
      if (!contract.empty() && contract != p.contract) continue;
      found.push_back({p, c->exchange, std::move(code), c->price, c->margin, c->hand, key});
    }
  }
  Outcome o = Table({"futu_exch_type", "futures_account", "contract_code", "entrust_bs", "futu_average_price",
                     "real_amount", "enable_amount", "hold_balance", "today_open_amount", "hold_profit",
                     "hold_profit_float", "futu_position_str"});
  for (const Row& r : found) {
    const Position& p = r.copy;
    const double lots = static_cast<double>(p.amount), hand = static_cast<double>(r.hand);
    // Side "1" gains when the price rises, the other side when it falls. Average 3500, price 3520,
    // 2 lots of 10 units: 20 * 2 * 10 = 400 for side "1" and -400 for the other.
    const double profit = (r.price - p.averagePrice) * lots * hand * (p.bs == "1" ? 1.0 : -1.0);
    o.table.AddRow();
    o.table.Set("futu_exch_type", r.exchange);
    o.table.Set("futures_account", r.seat);
    o.table.Set("contract_code", p.contract);
    o.table.Set("entrust_bs", p.bs);
    o.table.Set("futu_average_price", Money(p.averagePrice));
    o.table.Set("real_amount", std::to_string(p.amount));
    // Lots held back by frozen are not offered as usable: 5 lots with 2 frozen show 3.
    o.table.Set("enable_amount", std::to_string(p.amount - p.frozen));
    // Margin is a ratio applied to the average price, not to the current one: 3500 * 2 * 10 * 0.1
    // = 7000.
    o.table.Set("hold_balance", Money(p.averagePrice * lots * hand * r.margin));
    o.table.Set("today_open_amount", std::to_string(p.todayOpen));
    o.table.Set("hold_profit", Money(profit));
    o.table.Set("hold_profit_float", Money(profit));
    o.table.Set("futu_position_str", std::to_string(r.key));
  }
  return o;
}

// The account serves only to check the password, since the rows are the same for every customer.
// The lock is held to the end because the loop reads the book's contracts in place.
Outcome Margins(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const std::string exchange = Trim(req.Get("futu_exch_type"));
  const std::string contract = Trim(req.Get("contract_code"));
  Outcome o = Table({"contract_code", "contract_name", "futu_exch_type", "contract_type", "stop_flag",
                     "amount_per_hand", "futu_report_unit", "price_unit", "futu_price_step", "hold_unit",
                     "drop_unit", "market_amount", "limited_amount", "open_bail_ratio", "open_bail_balance",
                     "drop_bail_ratio", "drop_bail_balance", "deliver_bail_ratio", "deliver_bail_balance",
                     "dropcu_bail_ratio", "dropcu_bail_balance", "futu_position_str"});
  for (const auto& [code, c] : ctx.book.Contracts()) {
    // The client names the exchange by its code or by its letter.
    if (!exchange.empty() && exchange != c.exchange && "F" + exchange != c.exchange) continue;
    if (!contract.empty() && contract != code) continue;
    o.table.AddRow();
    o.table.Set("contract_code", code);
    o.table.Set("contract_name", c.name);
    o.table.Set("futu_exch_type", c.exchange);
    o.table.Set("contract_type", "0");
    o.table.Set("stop_flag", "0");
    o.table.Set("amount_per_hand", std::to_string(c.hand));
    o.table.Set("futu_report_unit", "1");
    o.table.Set("price_unit", "1");
    o.table.Set("futu_price_step", Money(c.step));
    o.table.Set("hold_unit", "1");
    o.table.Set("drop_unit", "1");
    o.table.Set("market_amount", "500");
    o.table.Set("limited_amount", "1000");
    // Builds eight column names, such as open_bail_ratio and dropcu_bail_balance, which must match
    // the header list above. The contract has a single ratio, so all four kinds show the same one.
    for (const char* kind : {"open", "drop", "deliver", "dropcu"}) {
      o.table.Set(std::string(kind) + "_bail_ratio", Money(c.margin));
      o.table.Set(std::string(kind) + "_bail_balance", "0.00");
    }
    // Here the row key is the contract code, not a number as in the other queries.
    o.table.Set("futu_position_str", code);
  }
  return o;
}

Outcome ExchangeTime(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  // The set reduces the contracts to one entry per exchange, in sorted order: three contracts at
  // two exchanges give two rows. An exchange without a contract in the book does not appear.
  std::set<std::string> exchanges;
  for (const auto& [code, c] : ctx.book.Contracts()) exchanges.insert(c.exchange);
  Outcome o = Table({"futu_exch_type", "futu_diff_time", "curr_time"});
  for (const auto& e : exchanges) {
    o.table.AddRow();
    o.table.Set("futu_exch_type", e);
    // Every row's time is taken from the simulator's own clock, so the difference is always zero.
    o.table.Set("futu_diff_time", "0");
    o.table.Set("curr_time", NowText());
  }
  return o;
}

Outcome BillConfirm(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const std::string date = Trim(req.Get("check_date"));
  // Tests the form only, exactly eight digits after trimming; an empty date fails here as well. It
  // comes before the assignment, so a refused request leaves the earlier confirmation in place.
  if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos)
    return Failure(kErrRequest, Gbk("账单日期错误"));
  // Only the latest confirmed date is kept; it is written while the lock is still held.
  a->billConfirmed = date;
  return OneRow({{"check_date", date}});
}

}  // namespace kelv::uppersim
