// Answers of the contract and price checks, order entry and the queries of
// funds, orders, trades, positions, margins, stop-loss parameters and the
// exchanges' time differences.
#include <stdexcept>

#include "messaging/FuncTables.h"
#include "messaging/NewFunction.h"
#include "messaging/communication/AnswerText.h"
#include "messaging/communication/Formatters.h"
#include "messaging/communication/SendPrepare.h"

namespace kelv {

const Packet::TField& Column(TSendPrepare& Prepare, std::string_view Name) {
  if (Prepare.Section == nullptr) throw std::logic_error("TSendPrepare: no section to format");
  return Prepare.Section->FieldByName(Name);
}

std::string_view Text(TSendPrepare& Prepare, std::string_view Name) { return Column(Prepare, Name).Text(); }

void AddColumns(TSendPrepare& p, std::string& t, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) AddField(t, Text(p, n));
}
void AddF0(TSendPrepare& p, std::string& t, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    AppendDecimal(t, Text(p, n), 0, 10);
    t.append(kFieldEnd);
  }
}
void AddF2(TSendPrepare& p, std::string& t, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    AppendDecimal(t, Text(p, n), 2, 10);
    t.append(kFieldEnd);
  }
}

namespace {

// "HHMMSS" of a time the upper system may send without its leading zeros.
std::string SixDigitTime(std::string_view Time) {
  const std::string padded = "000000" + std::string(Time);
  return padded.substr(padded.size() - 6);
}

// Whose trade it is: the other account the client asked about, or its own.
std::string TradeOwner(TSendPrepare& p) {
  const TRequestFields req(p);
  const std::string first = GetField(req[11], 0, ',');
  return Trimmed(first).empty() ? req[2] : req[9];
}

}  // namespace

void FormatContractCheck(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"enable_balance"});
  AddF0(p, t, {"buy_amount", "sale_amount", "real_buy_amount", "real_sale_amount"});
  AddColumns(p, t, {"futu_price_step"});
  AddField(t, "1");
  AddField(t, "1");
  AddF2(p, t, {"futu_last_price", "buy_high_price"});
  AddF0(p, t, {"buy_high_amount", "buy_total_amount"});
  AddF2(p, t, {"sale_low_price"});
  AddF0(p, t, {"sale_low_amount", "sale_total_amount"});
  AddF2(p, t, {"pre_square_price", "futu_open_price", "futu_high_price", "futu_low_price", "pre_square_price"});
  AddColumns(p, t, {"change_direction"});
  AddF0(p, t, {"business_amount", "bear_amount"});
  AddF2(p, t, {"business_balance", "uplimited_price", "downlimited_price"});
  AddField(t, ExchangeLetter(Text(p, "futu_exch_type")));
  EndLine(t);
}

void FormatPriceCheck(TSendPrepare& p, std::string& t) {
  AddF0(p, t, {"enable_amount"});
  AddColumns(p, t, {"hold_drop_unit"});
  AddF0(p, t, {"max_entrust_amount"});
  EndLine(t);
}

void FormatOrderEntry(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"entrust_no"});
  EndLine(t);
  // The client's own note of the order comes back behind the answer as it
  // was sent.
  const TRequestFields req(p);
  if (req.Count() > 15 && !req[15].empty()) t += req[15];
}

void FormatStopLossParams(TSendPrepare& p, std::string& t) {
  AddField(t, "0");
  AddColumns(p, t, {"contract_code", "active_flag", "entrust_amount", "sp_stoploss", "sp_stoploss_count",
                    "sp_lossprice_type", "sp_lossprice_diff", "sp_stopprofit", "sp_stopprofit_count",
                    "sp_profitprice_type", "sp_profitprice_diff"});
  EndLine(t);
}

void FormatPositions(TSendPrepare& p, std::string& t) {
  AddField(t, ExchangeLetter(Text(p, "futu_exch_type")));
  AddColumns(p, t, {"futures_account", "contract_code", "entrust_bs", "futu_average_price"});
  AddField(t, T0(Text(p, "real_amount")));
  AddField(t, "0");
  AddField(t, T0(Text(p, "enable_amount")));
  AddColumns(p, t, {"hold_balance"});
  AddField(t, T0(Text(p, "today_open_amount")));
  AddField(t, T0(Text(p, "today_open_amount")));
  AddField(t, T2(Text(p, "hold_profit")));
  AddField(t, T2(Text(p, "hold_profit_float")));
  AddColumns(p, t, {"futu_position_str"});
  EndLine(t);
}

void FormatOrdersToday(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"init_date", "entrust_no"});
  AddField(t, ExchangeLetter(Text(p, "futu_exch_type")));
  AddColumns(p, t, {"futures_account", "contract_code", "futures_direction", "entrust_bs"});
  AddF2(p, t, {"futu_entrust_price"});
  AddF0(p, t, {"entrust_amount"});
  AddColumns(p, t, {"entrust_time"});
  AddF0(p, t, {"business_amount", "cancel_amount"});
  AddF2(p, t, {"hold_balance"});
  AddColumns(p, t, {"entrust_status", "status_name", "confirm_no", "fund_account"});
  AddF2(p, t, {"frozen_fare", "business_balance"});
  AddColumns(p, t, {"amount_per_hand"});
  AddField(t, Text(p, "hedge_type") == "1" ? "2" : "1");
  AddField(t, EntrustTypeToClient(Text(p, "futu_entrust_type")));
  AddField(t, OneLine(Text(p, "error_message")));
  AddColumns(p, t, {"position_str", "forceclose_reason_name", "futu_entrust_prop", "arbitrage_code", "weave_type"});
  EndLine(t);
}

void FormatOrdersHistory(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"init_date", "entrust_no"});
  AddField(t, ExchangeLetter(Text(p, "futu_exch_type")));
  AddColumns(p, t, {"futures_account", "contract_code", "futures_direction", "entrust_bs", "futu_entrust_price"});
  AddField(t, T0(Text(p, "entrust_amount")));
  AddColumns(p, t, {"entrust_time"});
  AddField(t, T0(Text(p, "business_amount")));
  AddColumns(p, t, {"cancel_amount", "hold_balance", "entrust_status", "status_name", "confirm_no", "fund_account",
                    "frozen_fare", "business_balance", "amount_per_hand"});
  AddField(t, H1(Text(p, "hedge_type")));
  AddColumns(p, t, {"futu_entrust_type"});
  AddField(t, OneLine(Text(p, "error_message")));
  AddColumns(p, t, {"position_str", "forceclose_reason_name", "futu_entrust_prop", "arbitrage_code", "weave_type"});
  EndLine(t);
}

void FormatTradesToday(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"init_date"});
  AddField(t, ExchangeLetter(Text(p, "futu_exch_type")));
  AddColumns(p, t, {"futures_account", "contract_code", "futures_direction", "entrust_bs", "futu_business_price"});
  AddField(t, T0(Text(p, "business_amount")));
  AddField(t, T2(Text(p, "frozen_fare")));
  AddField(t, "");
  AddField(t, "");
  AddField(t, SixDigitTime(Text(p, "business_time")));
  AddColumns(p, t, {"entrust_no", "futu_business_no"});
  AddField(t, TradeOwner(p));
  AddColumns(p, t, {"serial_no", "futu_position_str"});
  EndLine(t);
}

void FormatTradesHistory(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"init_date"});
  AddField(t, ExchangeLetter(Text(p, "futu_exch_type")));
  AddColumns(p, t, {"futures_account", "contract_code", "futures_direction", "entrust_bs", "open_drop_price"});
  AddField(t, T0(Text(p, "business_amount")));
  AddColumns(p, t, {"frozen_fare", "drop_profit", "drop_profit_float"});
  AddField(t, SixDigitTime(Text(p, "business_time")));
  AddField(t, "0");
  AddColumns(p, t, {"futu_business_no"});
  AddField(t, TradeOwner(p));
  AddColumns(p, t, {"serial_no", "position_str"});
  EndLine(t);
}

void FormatFunds(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"pre_rights_balance", "rights_balance", "enable_balance", "fetch_balance", "bail_balance",
                    "hold_profit", "hold_profit_float", "real_drop", "real_drop_float"});
  AddField(t, T2(Text(p, "real_hold_balanceA")));
  AddColumns(p, t, {"interest_balance", "frozen_fare", "exch_risk", "futu_impawn_balance"});
  EndLine(t);
}

void FormatMargins(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"contract_code", "contract_name"});
  AddField(t, ExchangeLetter(Text(p, "futu_exch_type")));
  AddColumns(p, t, {"contract_type", "stop_flag", "amount_per_hand", "futu_report_unit", "price_unit",
                    "futu_price_step"});
  AddField(t, "1");
  AddField(t, "1");
  AddColumns(p, t, {"hold_unit", "drop_unit", "market_amount", "limited_amount"});
  AddField(t, "");
  AddColumns(p, t, {"open_bail_ratio", "open_bail_balance", "drop_bail_ratio", "drop_bail_balance",
                    "deliver_bail_ratio", "deliver_bail_balance", "dropcu_bail_ratio", "dropcu_bail_balance",
                    "futu_position_str"});
  EndLine(t);
}

void FormatExchangeTime(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"futu_exch_type", "futu_diff_time", "curr_time"});
  EndLine(t);
}

}  // namespace kelv
