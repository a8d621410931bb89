/*
 * Finds the handler for an upper function number and holds the steps that handlers share. An order
 * request such as LinkedOrder goes through RequestAccount and then RequestedOrder, which uses
 * SeatOf and WholeLots to fill the order. Helpers that can refuse a request return null or false
 * and put the answer into the caller's Outcome. Account funds are kept as text, so FundsValue and
 * AddFunds convert them on each use.
 */
#include "Handlers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/Clock.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// Sorted by upper function; a later function is one more row.
constexpr HandlerEntry kHandlers[] = {
    {200, &CustomerLogin},          {201, &PasswordChange},          {404, &MovementsToday},
    {417, &MovementsHistory},       {452, &BankAccounts},            {1000, &SystemInfo},
    {1002, &ContractCheck},         {1003, &PriceCheck},             {1004, &OrderEntry},
    {1005, &OrderCancel},           {1008, &BillConfirm},            {1011, &BankTransfer},
    {1012, &TransferRequests},      {1013, &BankBalance},            {1016, &CombineCheck},
    {1017, &LinkedInfo},            {1018, &GroupAdd},               {1019, &GroupChange},
    {1020, &GroupDelete},           {1022, &MemberAdd},              {1023, &MemberChange},
    {1024, &MemberDelete},          {1026, &LinkedOrder},            {1027, &LinkedCancel},
    {1029, &StopLossKeep},          {1030, &StopLossDrop},           {1031, &StopLossParams},
    {1032, &StopLossOrder},         {1033, &StopLossChange},         {1034, &StopLossState},
    {1037, &PriceOrder},            {1038, &PriceChange},            {1039, &PriceState},
    {1041, &TradeOrder},            {1042, &TradeChange},            {1043, &TradeState},
    {1047, &ArbitrageChange},       {1048, &ArbitrageState},         {1050, &BatchOrder},
    {1051, &BookWithdrawal},        {1052, &BookedWithdrawal},       {1053, &CancelBooking},
    {1054, &CombinationCheck},      {1055, &CombinationOrder},       {1056, &FundPasswordCheck},
    {1500, &TradingCodes},          {1503, &Positions},              {1504, &OrdersToday},
    {1505, &OrdersHistory},         {1506, &TradesToday},            {1507, &TradesHistory},
    {1508, &FundsQuery},            {1510, &Margins},                {1511, &LinkedOrdersToday},
    {1512, &LinkedOrdersHistory},   {1513, &StopLossOrdersToday},    {1514, &StopLossOrdersHistory},
    {1515, &PriceOrdersToday},      {1516, &PriceOrdersHistory},     {1517, &TradeOrdersToday},
    {1518, &TradeOrdersHistory},    {1519, &ArbitrageOrdersToday},   {1520, &ArbitrageOrdersHistory},
    {1521, &Bill},                  {1522, &BatchOrders},            {1524, &LinkedOrderDetails},
    {1525, &Bookings},              {1527, &BankNumbers},            {1528, &ExchangeTime},
    {1532, &CfmmcKey},              {1533, &CombinationCodes},       {1534, &FloorFunds},
};

}  // namespace

// Scans the whole table, so the lookup itself does not depend on the sorting; if a number stood
// there twice, the first row would win. An unknown number gives null, which the caller must test.
Handler FindHandler(int32_t upperFunc) {
  for (const auto& e : kHandlers)
    if (e.upperFunc == upperFunc) return e.handler;
  return nullptr;
}

// The password must match exactly, without trimming. The account returned is the book's own, so
// handlers lock the book before they come here.
Account* Authenticate(AccountBook& book, const std::string& fundAccount, const std::string& password,
                      Outcome* failure) {
  Account* a = book.FindAccount(fundAccount);
  if (a == nullptr) {
    *failure = Failure(kErrNoAccount, Gbk("资金帐号不存在"));
    return nullptr;
  }
  if (password != a->password) {
    *failure = Failure(kErrPassword, Gbk("客户交易密码错误"));
    return nullptr;
  }
  return a;
}

Account* RequestAccount(Context& ctx, const Request& req, Outcome* failure) {
  return Authenticate(ctx.book, req.Get("fund_account"), req.Get("password"), failure);
}

// A missing entry and one that does not parse both count as 0.
double FundsValue(const Account& a, const std::string& name) {
  auto it = a.funds.find(name);
  double d = 0;
  return it != a.funds.end() && ParseNumber(it->second, &d) ? d : 0.0;
}

// An entry that does not exist yet starts from 0 and is created here. A negative delta takes money
// out.
void AddFunds(Account& a, const std::string& name, double delta) {
  a.funds[name] = Money(FundsValue(a, name) + delta);
}

// Contract and side together identify a position, so one contract can have a separate position for
// each side.
Position* FindPosition(Account& a, const std::string& contract, const std::string& bs) {
  for (auto& p : a.positions)
    if (p.contract == contract && p.bs == bs) return &p;
  return nullptr;
}

std::string SeatOf(const Account& a, const std::string& exchange) {
  for (const auto& s : a.seats)
    if (s.type == exchange) return s.futuresAccount;
  return std::string();
}

bool WholeLots(const std::string& text, int64_t* lots) {
  double d = 0;
  // Comparing with the floor refuses fractions: 2.5 differs from 2. It also refuses NaN, which
  // equals nothing, and the upper bound keeps the cast within int64_t. *lots is untouched on
  // failure.
  if (!ParseNumber(text, &d) || d <= 0 || d != std::floor(d) || d > 1e9) return false;
  *lots = static_cast<int64_t>(d);
  return true;
}

// Direction, side and hedge type are copied as sent; only price and amount are parsed. On false
// the order is partly filled, so the caller must discard it.
bool RequestedOrder(const Account& a, const Contract& c, const Request& req, Order* order, Outcome* failure) {
  order->exchange = c.exchange;
  order->futuresAccount = SeatOf(a, c.exchange);
  order->contract = c.code;
  order->direction = req.Get("futures_direction");
  order->bs = req.Get("entrust_bs");
  order->hedge = req.Get("hedge_type");
  if (!ParseNumber(req.Get("futu_entrust_price"), &order->price)) {
    *failure = Failure(kErrOrder, Gbk("委托价格错误"));
    return false;
  }
  if (!WholeLots(req.Get("entrust_amount"), &order->amount)) {
    *failure = Failure(kErrOrder, Gbk("委托数量错误"));
    return false;
  }
  return true;
}

int64_t AffordableLots(const Account& a, const Contract& c, double price) {
  const double perLot = price * static_cast<double>(c.hand) * c.margin;
  // Also keeps a zero price, hand or margin from causing a division by zero.
  if (perLot <= 0) return 0;
  // With 10000 available and 3500 needed per lot, 2.857 becomes 2 lots. The small addition makes
  // up for binary rounding: 0.3 / 0.1 comes out just below 3 and would otherwise lose a lot.
  const double lots = std::floor(FundsValue(a, "enable_balance") / perLot + 1e-9);
  return lots > 0 ? static_cast<int64_t>(std::min(lots, 1e9)) : 0;
}

// Both ends are inclusive and an empty end is open. Comparing text works because the dates have
// the form TodayText writes, year first and zero-padded to a fixed width.
bool InDateRange(const std::string& date, const std::string& begin, const std::string& end) {
  const std::string b = Trim(begin), e = Trim(end);
  return (b.empty() || date >= b) && (e.empty() || date <= e);
}

// Any status other than filled or cancelled is shown as reported.
std::string StatusName(const std::string& status) {
  if (status == kStatusFilled) return Gbk("已成");
  if (status == kStatusCancelled) return Gbk("已撤");
  return Gbk("已报");
}

Outcome Table(const std::vector<std::string>& columns) {
  Outcome o;
  o.table.columns = columns;
  return o;
}

// Zero padding keeps the text at eight digits, which InDateRange needs for its comparison.
std::string TodayText() {
  LocalTime t = Now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
  return buf;
}

// Always two digits per part, so five past nine and three seconds gives 090503.
std::string NowText() {
  LocalTime t = Now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", t.hour, t.minute, t.second);
  return buf;
}

}  // namespace kelv::uppersim
