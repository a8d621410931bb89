// Batch orders (1050, 1522) and combination orders: the check of a
// combination contract (1054), its order (1055) and the list of an
// exchange's combination contracts (1533).
#include <algorithm>

#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// The combination contract the request names by its two legs and its type,
// on the exchange it gives (any, when it gives none).
const Arbitrage* NamedArbitrage(Context& ctx, const Request& req, Outcome* failure) {
  const std::string exchange = Trim(req.Get("futu_exch_type"));
  const std::string first = Trim(req.Get("contract_code"));
  const std::string second = Trim(req.Get("second_code"));
  const std::string type = Trim(req.Get("arbitrage_code"));
  for (const auto& g : ctx.book.Arbitrages()) {
    if (g.first == first && g.second == second && g.type == type && (exchange.empty() || exchange == g.exchange))
      return &g;
  }
  *failure = Failure(kErrOrder, Gbk("组合合约代码不存在"));
  return nullptr;
}

// The combination's price: the first leg's less the second's.
double Spread(Context& ctx, const Arbitrage& g) {
  return ctx.book.FindContract(g.first)->price - ctx.book.FindContract(g.second)->price;
}

}  // namespace

Outcome BatchOrder(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const Contract* c = ctx.book.FindContract(Trim(req.Get("contract_code")));
  if (c == nullptr) return Failure(kErrOrder, Gbk("合约代码不存在"));
  Order order;
  if (!RequestedOrder(*a, *c, req, &order, &failure)) return failure;
  // The client numbers its batch; an order without a number starts one.
  order.batchNo = Trim(req.Get("serial_no"));
  if (order.batchNo.empty()) order.batchNo = std::to_string(ctx.book.NextSerial());
  const int64_t no = PlaceOrder(ctx, *a, order, &failure);
  if (no == 0) return failure;
  return OneRow({{"serial_no", order.batchNo}, {"entrust_no", std::to_string(no)}});
}

Outcome BatchOrders(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const std::string batch = Trim(req.Get("batch_no"));
  Outcome o = Table({"batch_no", "futu_exch_type", "contract_code", "futures_direction", "entrust_bs", "hedge_type",
                     "futu_entrust_price", "entrust_amount", "business_amount", "cancel_amount", "confirm_no",
                     "entrust_no"});
  for (const auto& x : ctx.book.Orders()) {
    if (x.fundAccount != a->fundAccount || x.batchNo.empty()) continue;
    if (!batch.empty() && x.batchNo != batch) continue;
    o.table.AddRow();
    o.table.Set("batch_no", x.batchNo);
    o.table.Set("futu_exch_type", x.exchange);
    o.table.Set("contract_code", x.contract);
    o.table.Set("futures_direction", x.direction);
    o.table.Set("entrust_bs", x.bs);
    o.table.Set("hedge_type", x.hedge);
    o.table.Set("futu_entrust_price", Money(x.price));
    o.table.Set("entrust_amount", std::to_string(x.amount));
    o.table.Set("business_amount", std::to_string(x.businessAmount));
    o.table.Set("cancel_amount", std::to_string(x.cancelAmount));
    o.table.Set("confirm_no", "C" + std::to_string(x.entrustNo));
    o.table.Set("entrust_no", std::to_string(x.entrustNo));
  }
  return o;
}

Outcome CombinationCheck(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const Arbitrage* g = NamedArbitrage(ctx, req, &failure);
  if (g == nullptr) return failure;
  const Contract* first = ctx.book.FindContract(g->first);
  const Contract* second = ctx.book.FindContract(g->second);
  const double spread = Spread(ctx, *g);
  // The combination may move as far as its first leg may, either way.
  const double room = first->price * 0.1;
  return OneRow({{"arbitrage_code", g->type},
                 {"futu_exch_type", g->exchange},
                 {"arbi_status", "0"},
                 {"arbicode", g->id},
                 {"leg_num", "2"},
                 {"futu_price_step", Money(std::max(first->step, second->step))},
                 {"high_limit_price", Money(spread + room)},
                 {"low_limit_price", Money(spread - room)},
                 {"max_limit_amount", "500"},
                 {"min_limit_amount", "1"},
                 {"uplimited_price", Money(spread + room)},
                 {"downlimited_price", Money(spread - room)}});
}

// A combination order enters one order per leg: a buy of the combination
// buys the first and sells the second. At or better than the combination's
// price both legs fill at once; otherwise both wait. A leg that cannot be
// placed gives up the whole order, the other leg included.
Outcome CombinationOrder(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const Arbitrage* g = NamedArbitrage(ctx, req, &failure);
  if (g == nullptr) return failure;
  const std::string bs = req.Get("entrust_bs");
  if (bs != "1" && bs != "2") return Failure(kErrOrder, Gbk("买卖方向错误"));
  const std::string seat = req.Get("futures_account");
  if (seat != SeatOf(*a, g->exchange)) return Failure(kErrOrder, Gbk("交易编码不存在"));
  double price = 0;
  int64_t lots = 0;
  if (!ParseNumber(req.Get("futu_entrust_price"), &price)) return Failure(kErrOrder, Gbk("委托价格错误"));
  if (!WholeLots(req.Get("entrust_amount"), &lots)) return Failure(kErrOrder, Gbk("委托数量错误"));
  const double spread = Spread(ctx, *g);
  const bool fills = bs == "1" ? price >= spread - 1e-9 : price <= spread + 1e-9;

  const Account before = *a;
  const size_t orders = ctx.book.Orders().size();
  const size_t trades = ctx.book.Trades().size();
  const std::string batch = std::to_string(ctx.book.NextSerial());
  int64_t firstNo = 0;
  for (const std::string* leg : {&g->first, &g->second}) {
    const Contract* c = ctx.book.FindContract(*leg);
    Order o;
    o.exchange = g->exchange;
    o.futuresAccount = seat;
    o.contract = c->code;
    o.direction = req.Get("futures_direction");
    o.bs = (leg == &g->first) == (bs == "1") ? "1" : "2";
    o.hedge = req.Get("hedge_type");
    // A leg priced one step away from its contract's price waits.
    o.price = fills ? c->price : c->price + (o.bs == "1" ? -c->step : c->step);
    o.amount = lots;
    o.batchNo = batch;
    o.arbitrageCode = g->id;
    o.weaveType = req.Get("weave_type");
    const int64_t no = PlaceOrder(ctx, *a, o, &failure);
    if (no == 0) {
      *a = before;
      ctx.book.Orders().resize(orders);
      ctx.book.DropTradesAfter(trades);
      return failure;
    }
    if (firstNo == 0) firstNo = no;
  }
  return OneRow({{"batch_no", batch},
                 {"entrust_no", std::to_string(firstNo)},
                 {"entrust_status", fills ? kStatusFilled : kStatusReported}});
}

Outcome CombinationCodes(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  // The client names the exchange by its code or by its letter.
  const std::string exchange = Trim(req.Get("futu_exch_type"));
  Outcome o = Table({"futu_exch_type", "arbicontract_id"});
  for (const auto& g : ctx.book.Arbitrages()) {
    if (!exchange.empty() && exchange != g.exchange && "F" + exchange != g.exchange) continue;
    o.table.AddRow();
    o.table.Set("futu_exch_type", g.exchange);
    o.table.Set("arbicontract_id", g.id);
  }
  return o;
}

}  // namespace kelv::uppersim
