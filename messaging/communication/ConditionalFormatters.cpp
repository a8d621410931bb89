// Answers of the conditional orders: the stop-loss parameters, stop-loss and
// take-profit orders, price-triggered, trade-triggered and arbitrage orders,
// their changes and their queries of the day and of past days.
#include <string>

#include "messaging/NewFunction.h"
#include "messaging/communication/AnswerText.h"
#include "messaging/communication/Formatters.h"
#include "messaging/communication/SendPrepare.h"

namespace kelv {

namespace {

// Where a query row puts the day of its order: today for the day's orders,
// the order's own date for past days.
enum class TDay { Today, InitDate };

void AddDay(TSendPrepare& p, std::string& t, TDay Day) {
  AddField(t, Day == TDay::Today ? std::to_string(TodayAsInt()) : std::string(Text(p, "init_date")));
}

void AddH1(TSendPrepare& p, std::string& t, std::string_view Column) { AddField(t, H1(Text(p, Column))); }

// The customer and the order's number, the order's state, then its contract.
void OrderHead(TSendPrepare& p, std::string& t, TDay Day) {
  AddField(t, p.Account);
  AddDay(p, t, Day);
  AddColumns(p, t, {"serial_no", "sp_entrust_status", "spring_status", "contract_code"});
}

void StopLossRow(TSendPrepare& p, std::string& t, TDay Day) {
  OrderHead(p, t, Day);
  AddColumns(p, t, {"futures_direction", "entrust_bs", "futu_entrust_price", "entrust_amount"});
  AddField(t, H0(Text(p, "hedge_type")));
  AddColumns(p, t, {"open_amount", "drop_amount", "sp_stoploss", "sp_stoploss_count", "sp_lossprice_type",
                    "sp_stoploss_price", "sp_stopprofit", "sp_stopprofit_count", "sp_profitprice_type",
                    "sp_stopprofited_price", "valid_date"});
  AddField(t, "");
  EndLine(t);
}

void PriceRow(TSendPrepare& p, std::string& t, TDay Day) {
  OrderHead(p, t, Day);
  AddColumns(p, t, {"futures_direction", "entrust_bs", "entrust_amount"});
  AddH1(p, t, "hedge_type");
  AddColumns(p, t, {"price_type", "price_mode", "compare_price", "springed_count", "spring_price_type",
                    "spring_price", "spring_price_diff", "valid_date"});
  AddField(t, "");
  EndLine(t);
}

void TradeRow(TSendPrepare& p, std::string& t, TDay Day) {
  OrderHead(p, t, Day);
  AddColumns(p, t, {"futures_direction", "entrust_bs", "entrust_amount", "futu_entrust_price"});
  AddH1(p, t, "hedge_type");
  AddColumns(p, t, {"spring_amount", "business_amount", "springed_amount", "spring_contract_code",
                    "spring_futu_direction", "spring_entrust_bs", "spring_entrust_amount"});
  AddH1(p, t, "spring_hedge_type");
  AddColumns(p, t, {"spring_price_type", "spring_price", "spring_price_diff"});
  AddField(t, "");
  EndLine(t);
}

void ArbitrageRow(TSendPrepare& p, std::string& t, TDay Day) {
  OrderHead(p, t, Day);
  AddColumns(p, t, {"entrust_bs", "entrust_amount"});
  AddH1(p, t, "hedge_type");
  AddColumns(p, t, {"spring_price_type", "spring_price", "spring_price_diff", "contract_code_sec", "entrust_bs_sec",
                    "entrust_amount_sec"});
  AddH1(p, t, "hedge_type_sec");
  AddColumns(p, t, {"spring_price_type_sec", "spring_price_sec", "spring_price_diff_sec", "arbitsp_price_diff",
                    "updown_diff", "valid_date"});
  AddField(t, "");
  AddColumns(p, t, {"futures_direction"});
  AddField(t, "");
  EndLine(t);
}

}  // namespace

// The account and contract the client named, and "0" without a "|" behind it.
void FormatStopLossKept(TSendPrepare& p, std::string& t) {
  const TRequestFields req(p);
  AddField(t, req[2]);
  AddField(t, req[4]);
  t += "0";
  EndLine(t);
}

void FormatStopLossOrder(TSendPrepare& p, std::string& t) {
  AddField(t, p.Account);
  AddColumns(p, t, {"serial_no", "entrust_no"});
  EndLine(t);
}

void FormatConditionalCounts(TSendPrepare& p, std::string& t) {
  AddField(t, p.Account);
  AddColumns(p, t, {"total_count", "withdrw_count"});
  EndLine(t);
}

// The second field is the request's field 2 as the link kept the request;
// the link keeps no copy of the price-triggered order or its state change,
// so for them it reads empty.
void FormatPriceOrder(TSendPrepare& p, std::string& t) {
  AddField(t, p.Account);
  {
    const TRequestFields req(p);
    AddField(t, req[2]);
  }
  AddColumns(p, t, {"serial_no"});
  EndLine(t);
}

void FormatConditionalChanged(TSendPrepare& p, std::string& t) {
  const TRequestFields req(p);
  AddField(t, req[2]);
  AddField(t, req[4]);
  AddField(t, req[5]);
  EndLine(t);
}

void FormatPriceOrderStatus(TSendPrepare& p, std::string& t) {
  AddField(t, p.Account);
  {
    const TRequestFields req(p);
    AddField(t, req[2]);
  }
  AddColumns(p, t, {"total_count", "withdrw_count"});
  EndLine(t);
}

void FormatTradeOrder(TSendPrepare& p, std::string& t) {
  AddField(t, p.Account);
  AddColumns(p, t, {"total_count"});
  AddField(t, Trimmed(Text(p, "withdrw_count")));
  AddColumns(p, t, {"entrust_no"});
  EndLine(t);
}

void FormatArbitrageOrder(TSendPrepare& p, std::string& t) {
  AddField(t, p.Account);
  AddColumns(p, t, {"serial_no"});
  EndLine(t);
}

void FormatStopLossOrdersToday(TSendPrepare& p, std::string& t) { StopLossRow(p, t, TDay::Today); }
// A past day's order shows its own day, as the other past-day queries do.
void FormatStopLossOrdersHistory(TSendPrepare& p, std::string& t) { StopLossRow(p, t, TDay::InitDate); }
void FormatPriceOrdersToday(TSendPrepare& p, std::string& t) { PriceRow(p, t, TDay::Today); }
void FormatPriceOrdersHistory(TSendPrepare& p, std::string& t) { PriceRow(p, t, TDay::InitDate); }
void FormatTradeOrdersToday(TSendPrepare& p, std::string& t) { TradeRow(p, t, TDay::Today); }
void FormatTradeOrdersHistory(TSendPrepare& p, std::string& t) { TradeRow(p, t, TDay::InitDate); }
void FormatArbitrageOrdersToday(TSendPrepare& p, std::string& t) { ArbitrageRow(p, t, TDay::Today); }
void FormatArbitrageOrdersHistory(TSendPrepare& p, std::string& t) { ArbitrageRow(p, t, TDay::InitDate); }

}  // namespace kelv
