// Stop-loss and take-profit parameters (1029 to 1031) and the conditional
// orders: stop-loss and take-profit orders (1032 to 1034), price-triggered
// (1037 to 1039), trade-triggered (1041 to 1043) and arbitrage orders (1047,
// 1048), with their queries of the day and of past days (1513 to 1520).
//
// The model keeps a conditional order as the columns it was given; it never
// triggers one by itself. Entering a stop-loss or trade-triggered order
// places its first order at once, as the upper system does.

#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// The limit covers an account's conditional orders of all kinds together. Withdrawn ones count
// too, since State changes their status and keeps them.
constexpr size_t kMaxConditional = 1000;
// This counts contracts with parameters, as each contract has one set per account.
constexpr size_t kMaxStopLossParams = 200;

// This one list serves both as the columns of the StopLossParams answer and as the names
// StopLossKeep copies from the request, so a name added here is both stored and shown.
const std::vector<std::string> kStopLossParamColumns = {
    "contract_code",   "active_flag",         "entrust_amount",      "sp_stoploss",
    "sp_stoploss_count", "sp_lossprice_type", "sp_lossprice_diff",   "sp_stopprofit",
    "sp_stopprofit_count", "sp_profitprice_type", "sp_profitprice_diff"};

// The columns of each kind's query answer.
const std::vector<std::string>& QueryColumns(const std::string& kind) {
  // The lists are built on first use and live until the program ends, which is why a reference to
  // them can be returned.
  static const std::vector<std::string> stopLoss = {
      "serial_no",     "init_date",       "sp_entrust_status", "spring_status",       "contract_code",
      "futures_direction", "entrust_bs",  "futu_entrust_price", "entrust_amount",     "hedge_type",
      "open_amount",   "drop_amount",     "sp_stoploss",       "sp_stoploss_count",   "sp_lossprice_type",
      "sp_stoploss_price", "sp_stopprofit", "sp_stopprofit_count", "sp_profitprice_type",
      "sp_stopprofited_price", "valid_date", "entrust_no"};
  static const std::vector<std::string> price = {
      "serial_no",     "init_date",    "sp_entrust_status", "spring_status",   "contract_code",
      "futures_direction", "entrust_bs", "entrust_amount",  "hedge_type",      "price_type",
      "price_mode",    "compare_price", "springed_count",   "spring_price_type", "spring_price",
      "spring_price_diff", "valid_date"};
  static const std::vector<std::string> trade = {
      "serial_no",        "init_date",          "sp_entrust_status",  "spring_status",
      "contract_code",    "futures_direction",  "entrust_bs",         "entrust_amount",
      "futu_entrust_price", "hedge_type",       "spring_amount",      "business_amount",
      "springed_amount",  "spring_contract_code", "spring_futu_direction", "spring_entrust_bs",
      "spring_entrust_amount", "spring_hedge_type", "spring_price_type", "spring_price",
      "spring_price_diff", "entrust_no"};
  static const std::vector<std::string> arbitrage = {
      "serial_no",        "init_date",        "sp_entrust_status",    "spring_status",
      "contract_code",    "entrust_bs",       "entrust_amount",       "hedge_type",
      "spring_price_type", "spring_price",    "spring_price_diff",    "contract_code_sec",
      "entrust_bs_sec",   "entrust_amount_sec", "hedge_type_sec",     "spring_price_type_sec",
      "spring_price_sec", "spring_price_diff_sec", "arbitsp_price_diff", "updown_diff",
      "valid_date",       "futures_direction"};
  if (kind == "stoploss") return stopLoss;
  if (kind == "price") return price;
  if (kind == "trade") return trade;
  // A kind that matches none of the names above also ends here, so a misspelt one would get the
  // arbitrage columns and not an error.
  return arbitrage;
}

// The request's columns under the names the order keeps them by.
void Take(ConditionalOrder& c, const Request& req, std::initializer_list<const char*> columns) {
  // Values are kept as the text that came, neither trimmed nor parsed. A column whose request name
  // differs from its kept name cannot go through here; the callers assign those one by one.
  for (const char* name : columns) c.values[name] = req.Get(name);
}

// The contract the request names, or nullptr with *failure set.
const Contract* NamedContract(Context& ctx, const std::string& code, Outcome* failure) {
  const Contract* c = ctx.book.FindContract(Trim(code));
  // Callers return *failure as their answer when they get nullptr, so it has to be filled in here.
  if (c == nullptr) *failure = Failure(kErrOrder, Gbk("合约代码不存在"));
  return c;
}

// A new conditional order of the account, or nullptr with *failure set.
ConditionalOrder* NewConditional(Context& ctx, Account& a, const std::string& kind, Outcome* failure) {
  // The limit is tested before a serial is drawn, so a refusal changes nothing.
  if (a.conditional.size() >= kMaxConditional) {
    *failure = Failure(kErrRequest, Gbk("条件单过多"));
    return nullptr;
  }
  ConditionalOrder c;
  c.kind = kind;
  c.serial = ctx.book.NextSerial();
  c.date = TodayText();
  // Both states start at "0". Change accepts an order only while sp_entrust_status is "0", so
  // leaving this out would make a new order unchangeable.
  c.values["sp_entrust_status"] = "0";
  c.values["spring_status"] = "0";
  a.conditional.push_back(std::move(c));
  // The pointer leads to the stored order, not to a copy. The callers fill in its columns through
  // it straight away, while they still hold the book's lock.
  return &a.conditional.back();
}

// The account's conditional order of that kind named by serial_no (and by
// occur_date when the request gives one).
ConditionalOrder* NamedConditional(Account& a, const std::string& kind, const Request& req, Outcome* failure) {
  const std::string serial = Trim(req.Get("serial_no"));
  const std::string date = Trim(req.Get("occur_date"));
  for (auto& c : a.conditional) {
    // The kind is part of the match: the serial of a price order sent with a stop-loss request is
    // answered as not found. The serial is compared as text, so it needs no parsing and a
    // malformed one matches nothing.
    if (c.kind != kind || std::to_string(c.serial) != serial) continue;
    // The date narrows the search only when the request gives one.
    if (!date.empty() && date != c.date) continue;
    return &c;
  }
  *failure = Failure(kErrRequest, Gbk("条件单不存在"));
  return nullptr;
}

// Places the order a conditional order starts with; its entrust number, or 0
// with *failure set.
int64_t PlaceFirstOrder(Context& ctx, Account& a, const Request& req, Outcome* failure) {
  // The contract is looked up first because RequestedOrder needs it to build the order. Each of
  // the three steps reports through the same *failure, and 0 can stand for failure because
  // PlaceOrder uses it that way too.
  const Contract* c = NamedContract(ctx, req.Get("contract_code"), failure);
  if (c == nullptr) return 0;
  Order o;
  if (!RequestedOrder(a, *c, req, &o, failure)) return 0;
  return PlaceOrder(ctx, a, o, failure);
}

// The number is compared as text because a conditional order keeps its entrust_no as a text
// column. The search runs through the whole book, and nullptr means that no order has that number.
const Order* OrderNo(Context& ctx, const std::string& no) {
  for (const auto& o : ctx.book.Orders())
    if (std::to_string(o.entrustNo) == no) return &o;
  return nullptr;
}

// A change of a waiting order: the columns the request gives replace its own.
Outcome Change(Context& ctx, const Request& req, const std::string& kind,
               std::initializer_list<std::pair<const char*, const char*>> columns) {
  // Locks the book itself, so the handlers that call it take no lock of their own. The status is
  // tested before the first column is written, so a refused change leaves the order untouched.
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  ConditionalOrder* c = NamedConditional(*a, kind, req, &failure);
  if (c == nullptr) return failure;
  // A withdrawn order has to be restored through State before it can be changed.
  if (c->values["sp_entrust_status"] != "0") return Failure(kErrRequest, Gbk("条件单已失效"));
  // Each pair gives the request's name first and the kept name second. They differ where the two
  // sides use different names, as in "sp_stoploss_prcie" going to "sp_stoploss_price".
  for (const auto& [from, to] : columns) c->values[to] = req.Get(from);
  return OneRow({{"serial_no", std::to_string(c->serial)}});
}

// Withdraws ("2") or restores ("0") an order; the answer counts the orders
// touched and those withdrawn.
Outcome State(Context& ctx, const Request& req, const std::string& kind) {
  // The present state is not consulted, so withdrawing an order twice succeeds twice with the same
  // answer.
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  ConditionalOrder* c = NamedConditional(*a, kind, req, &failure);
  if (c == nullptr) return failure;
  const std::string state = Trim(req.Get("sp_entrust_status"));
  // Only these two values may come from a request; anything else is refused before the order is
  // touched.
  if (state != "0" && state != "2") return Failure(kErrRequest, Gbk("条件单状态错误"));
  c->values["sp_entrust_status"] = state;
  // A request names one order, so the total is 1, and the second count is 1 for a withdrawal and 0
  // for a restore.
  return OneRow({{"total_count", "1"}, {"withdrw_count", state == "2" ? "1" : "0"}});
}

// Serves both the query of the day and that of past days for every kind. The kind picks the
// columns as well as the rows, so the two always belong together.
Outcome Query(Context& ctx, const Request& req, const std::string& kind, bool today) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  Outcome o = Table(QueryColumns(kind));
  for (const auto& c : a->conditional) {
    if (c.kind != kind) continue;
    // The day's query compares with today and ignores begin_date and end_date; the history query
    // uses nothing but that range.
    if (today ? c.date != TodayText() : !InDateRange(c.date, req.Get("begin_date"), req.Get("end_date"))) continue;
    o.table.AddRow();
    // The kept columns go in first. The serial and the date are set after them from the order's
    // own fields, so those fields decide what the row shows.
    for (const auto& [name, value] : c.values) o.table.Set(name, value);
    o.table.Set("serial_no", std::to_string(c.serial));
    o.table.Set("init_date", c.date);
    // What the first order has done since.
    auto no = c.values.find("entrust_no");
    // An order without an entrust_no column placed no first order, so the lookup is skipped. Price
    // orders are of this sort.
    if (const Order* first = no != c.values.end() ? OrderNo(ctx, no->second) : nullptr) {
      // The filled amount is read from the book at query time and not kept with the conditional
      // order, so it is as fresh as the book.
      if (kind == "trade") o.table.Set("business_amount", std::to_string(first->businessAmount));
      // This replaces the "0" stored on entry: with 3 of 5 lots filled, the row shows open_amount
      // 3. For another direction the stored value stands.
      if (kind == "stoploss" && first->direction == "1")
        o.table.Set("open_amount", std::to_string(first->businessAmount));
    }
  }
  return o;
}

}  // namespace

Outcome StopLossParams(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  Outcome o = Table(kStopLossParamColumns);
  // The contract code is the key of the map and is not among the stored values, so it is put into
  // the row separately.
  for (const auto& [code, values] : a->stopLoss) {
    o.table.AddRow();
    for (const auto& [name, value] : values) o.table.Set(name, value);
    o.table.Set("contract_code", code);
  }
  return o;
}

// Stores the parameters under the contract's own code, so a contract has at most one set and a
// second request replaces the first.
Outcome StopLossKeep(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const Contract* c = NamedContract(ctx, req.Get("contract_code"), &failure);
  if (c == nullptr) return failure;
  // Replacing a set is allowed even at the limit: with 200 contracts kept, new values for one of
  // them pass, and a 201st contract is refused. The test must come before the lookup by [] below,
  // which creates the entry.
  if (a->stopLoss.count(c->code) == 0 && a->stopLoss.size() >= kMaxStopLossParams)
    return Failure(kErrRequest, Gbk("止损止盈参数过多"));
  auto& kept = a->stopLoss[c->code];
  // The old set is emptied first, so nothing from an earlier request can survive in the new one.
  kept.clear();
  for (const auto& name : kStopLossParamColumns)
    if (name != "contract_code") kept[name] = req.Get(name);
  return OneRow({{"contract_code", c->code}});
}

Outcome StopLossDrop(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const std::string code = Trim(req.Get("contract_code"));
  // The code is not checked against the contracts in the book. erase returns how many entries it
  // removed, so 0 means this account kept none for that code.
  if (a->stopLoss.erase(code) == 0) return Failure(kErrRequest, Gbk("止损止盈参数不存在"));
  return OneRow({{"contract_code", code}});
}

Outcome StopLossOrder(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  // NewConditional tests this limit as well, but it runs after the first order has been placed.
  // Testing here keeps a full account from placing an order with no conditional order to go with
  // it.
  if (a->conditional.size() >= kMaxConditional) return Failure(kErrRequest, Gbk("条件单过多"));
  // The order goes first, because its number is stored in the conditional order and a refusal must
  // leave no conditional order behind.
  const int64_t no = PlaceFirstOrder(ctx, *a, req, &failure);
  if (no == 0) return failure;
  ConditionalOrder* c = NewConditional(ctx, *a, "stoploss", &failure);
  if (c == nullptr) return failure;
  Take(*c, req, {"contract_code", "futures_direction", "entrust_bs", "futu_entrust_price", "entrust_amount",
                 "hedge_type", "sp_stoploss", "sp_stoploss_count", "sp_lossprice_type", "sp_stopprofit",
                 "sp_stopprofit_count", "sp_profitprice_type", "valid_date"});
  // The request spells these two columns differently from the query's answer, so Take cannot copy
  // them.
  c->values["sp_stoploss_price"] = req.Get("sp_stoploss_prcie");
  c->values["sp_stopprofited_price"] = req.Get("sp_stopprofit_prcie");
  c->values["open_amount"] = "0";
  c->values["drop_amount"] = "0";
  // This is the link Query follows to find what the first order has done since.
  c->values["entrust_no"] = std::to_string(no);
  return OneRow({{"serial_no", std::to_string(c->serial)}, {"entrust_no", std::to_string(no)}});
}

Outcome StopLossChange(Context& ctx, const Request& req) {
  Outcome o = Change(ctx, req, "stoploss",
                     {{"sp_stoploss", "sp_stoploss"}, {"sp_stoploss_count", "sp_stoploss_count"},
                      {"sp_lossprice_type", "sp_lossprice_type"}, {"sp_stoploss_prcie", "sp_stoploss_price"},
                      {"sp_stopprofit", "sp_stopprofit"}, {"sp_stopprofit_count", "sp_stopprofit_count"},
                      {"sp_profitprice_type", "sp_profitprice_type"}, {"sp_stopprofit_prcie", "sp_stopprofited_price"},
                      {"valid_date", "valid_date"}});
  // A failure from Change is passed on as it is; only a success has its answer, the serial,
  // replaced by the counts.
  if (o.retCode != 0) return o;
  // The customer is told how many orders changed.
  return OneRow({{"total_count", "1"}, {"withdrw_count", "0"}});
}

// Nothing is placed in the market on entry, so PlaceFirstOrder is not used, and the contract, the
// direction and the lots are checked here before anything is stored.
Outcome PriceOrder(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  if (NamedContract(ctx, req.Get("contract_code"), &failure) == nullptr) return failure;
  const std::string bs = req.Get("entrust_bs");
  if (bs != "1" && bs != "2") return Failure(kErrOrder, Gbk("买卖方向错误"));
  int64_t lots = 0;
  // The number is parsed just to be tested; what Take stores is the request's text.
  if (!WholeLots(req.Get("entrust_amount"), &lots)) return Failure(kErrOrder, Gbk("委托数量错误"));
  // The limit is tested inside this call. It is the last step that can fail, and nothing has to be
  // undone if it does.
  ConditionalOrder* c = NewConditional(ctx, *a, "price", &failure);
  if (c == nullptr) return failure;
  Take(*c, req, {"contract_code", "entrust_bs", "futures_direction", "hedge_type", "entrust_amount", "price_type",
                 "price_mode", "compare_price", "spring_count", "spring_price_type", "spring_price",
                 "spring_price_diff"});
  // The query's answer has this column but the request does not set it, so it starts at zero here.
  c->values["springed_count"] = "0";
  return OneRow({{"serial_no", std::to_string(c->serial)}});
}

Outcome PriceChange(Context& ctx, const Request& req) {
  return Change(ctx, req, "price",
                {{"price_type", "price_type"}, {"price_mode", "price_mode"}, {"compare_price", "compare_price"},
                 {"spring_count", "spring_count"}, {"spring_price_type", "spring_price_type"},
                 {"spring_price", "spring_price"}, {"spring_price_diff", "spring_price_diff"},
                 {"valid_date", "valid_date"}});
}

// Two orders are described by the request: the first is placed now, and the second is kept in the
// spring_ columns. The second one's contract and lots are checked before the first is placed, so
// bad values there cannot leave a first order standing alone.
Outcome TradeOrder(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  if (a->conditional.size() >= kMaxConditional) return Failure(kErrRequest, Gbk("条件单过多"));
  if (NamedContract(ctx, req.Get("vc_report_code2"), &failure) == nullptr) return failure;
  int64_t lots = 0;
  if (!WholeLots(req.Get("l_amount2"), &lots)) return Failure(kErrOrder, Gbk("委托数量错误"));
  const int64_t no = PlaceFirstOrder(ctx, *a, req, &failure);
  if (no == 0) return failure;
  ConditionalOrder* c = NewConditional(ctx, *a, "trade", &failure);
  if (c == nullptr) return failure;
  Take(*c, req, {"contract_code", "futures_direction", "entrust_bs", "entrust_amount", "futu_entrust_price",
                 "hedge_type", "spring_amount", "spring_price_type", "spring_price", "spring_price_diff"});
  // The request's names for the second order differ from the kept ones, so they are assigned
  // singly. The code is trimmed, as it was for the contract check above.
  c->values["spring_contract_code"] = Trim(req.Get("vc_report_code2"));
  c->values["spring_futu_direction"] = req.Get("c_direction2");
  c->values["spring_entrust_bs"] = req.Get("c_bs2");
  c->values["spring_entrust_amount"] = req.Get("l_amount2");
  c->values["spring_hedge_type"] = req.Get("c_hedge2");
  c->values["springed_amount"] = "0";
  c->values["entrust_no"] = std::to_string(no);
  return OneRow({{"total_count", "1"}, {"withdrw_count", "0"}, {"entrust_no", std::to_string(no)}});
}

Outcome TradeChange(Context& ctx, const Request& req) {
  // The request's entrust_amount goes to the second order's spring_entrust_amount. The first order
  // was placed on entry, so its own kept amount stays as it was.
  return Change(ctx, req, "trade",
                {{"spring_price_type", "spring_price_type"}, {"spring_price", "spring_price"},
                 {"spring_price_diff", "spring_price_diff"}, {"entrust_amount", "spring_entrust_amount"}});
}

Outcome ArbitrageChange(Context& ctx, const Request& req) {
  return Change(ctx, req, "arbitrage",
                {{"valid_date", "valid_date"}, {"spring_price_type", "spring_price_type"},
                 {"spring_price", "spring_price"}, {"spring_price_diff", "spring_price_diff"},
                 {"spring_price_type_sec", "spring_price_type_sec"}, {"spring_price_sec", "spring_price_sec"},
                 {"spring_price_diff_sec", "spring_price_diff_sec"}, {"arbitsp_price_diff", "arbitsp_price_diff"},
                 {"updown_diff", "updown_diff"}});
}

// The kind passed here must be spelt as it was when the order was stored, because NamedConditional
// compares the two strings; a different spelling would find no order.
Outcome StopLossState(Context& ctx, const Request& req) { return State(ctx, req, "stoploss"); }
Outcome PriceState(Context& ctx, const Request& req) { return State(ctx, req, "price"); }
Outcome TradeState(Context& ctx, const Request& req) { return State(ctx, req, "trade"); }
Outcome ArbitrageState(Context& ctx, const Request& req) { return State(ctx, req, "arbitrage"); }

// The last argument chooses the day's orders when true and the request's date range when false;
// each pair below differs in nothing else.
Outcome StopLossOrdersToday(Context& ctx, const Request& req) { return Query(ctx, req, "stoploss", true); }
Outcome StopLossOrdersHistory(Context& ctx, const Request& req) { return Query(ctx, req, "stoploss", false); }
Outcome PriceOrdersToday(Context& ctx, const Request& req) { return Query(ctx, req, "price", true); }
Outcome PriceOrdersHistory(Context& ctx, const Request& req) { return Query(ctx, req, "price", false); }
Outcome TradeOrdersToday(Context& ctx, const Request& req) { return Query(ctx, req, "trade", true); }
Outcome TradeOrdersHistory(Context& ctx, const Request& req) { return Query(ctx, req, "trade", false); }
Outcome ArbitrageOrdersToday(Context& ctx, const Request& req) { return Query(ctx, req, "arbitrage", true); }
Outcome ArbitrageOrdersHistory(Context& ctx, const Request& req) { return Query(ctx, req, "arbitrage", false); }

}  // namespace kelv::uppersim
