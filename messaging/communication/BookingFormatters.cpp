// Answers of batch orders, withdrawal bookings, bank numbers, combination
// orders, the linked-order queries and the single answers beside them.
#include "messaging/communication/AnswerText.h"
#include "messaging/communication/Formatters.h"
#include "messaging/communication/SendPrepare.h"

namespace kelv {

namespace {

// "%10.0f" of a count, or "0" when the upper system left it empty.
std::string CountOrZero(std::string_view Value) { return Value.empty() ? std::string("0") : F0(Value); }

// The eight leading fields shared by the day's and the past days' linked orders. Both callers go
// on with the order amount as field nine, so a column added here moves every later field of both
// answers.
void LinkedOrderHead(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"serial_no", "combine_no", "group_no", "fund_account", "contract_code", "futures_direction",
                    "entrust_bs", "futu_entrust_price"});
}

}  // namespace

// A bare date and time, two empty fields, and no line end.
void FormatSystemInfo(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"curr_datetime"});
  AddField(t, "");
  AddField(t, "");
}

// Echoes the request's fields 4 to 7 and reads no column of the answer. The table runs it under
// CurrentRowIfAny, so an answer without rows gives no echo.
void FormatGroupChanged(TSendPrepare& p, std::string& t) {
  const TRequestFields req(p);
  for (int32_t i = 4; i <= 7; ++i) AddField(t, req[i]);
  EndLine(t);
}

void FormatBatchOrder(TSendPrepare& p, std::string& t) {
  AddField(t, p.Account);
  AddColumns(p, t, {"serial_no", "entrust_no"});
  EndLine(t);
}

// Serves two table rows, 1051 and 1052, so a change here reaches both answers.
void FormatBooking(TSendPrepare& p, std::string& t) {
  AddField(t, p.Account);
  AddColumns(p, t, {"serial_no"});
  EndLine(t);
}

void FormatCombinationCheck(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"arbitrage_code"});
  AddField(t, ExchangeLetter(Text(p, "futu_exch_type")));
  AddColumns(p, t, {"arbi_status", "arbicode", "leg_num"});
  AddF2(p, t, {"futu_price_step", "high_limit_price", "low_limit_price"});
  AddF0(p, t, {"max_limit_amount", "min_limit_amount"});
  AddF2(p, t, {"uplimited_price", "downlimited_price"});
}

void FormatCombinationOrder(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"batch_no", "entrust_no", "entrust_status"});
}

// The last field, position_str, ends the line without a "|".
void FormatLinkedOrdersToday(TSendPrepare& p, std::string& t) {
  LinkedOrderHead(p, t);
  AddF0(p, t, {"entrust_amount"});
  AddField(t, H1(Text(p, "hedge_type")));
  AddColumns(p, t, {"futu_base_type"});
  // An empty count goes out as the single byte "0", where F0 alone would give ten bytes; "3"
  // becomes nine blanks and the digit.
  AddField(t, CountOrZero(Text(p, "business_amount")));
  AddField(t, CountOrZero(Text(p, "cancel_amount")));
  AddColumns(p, t, {"curr_time", "batch_no"});
  t += Text(p, "position_str");
  EndLine(t);
}

// Unlike the day's rows, the amount goes out as the upper system sent it, field fifteen is
// init_date instead of batch_no, and no position_str follows.
void FormatLinkedOrdersHistory(TSendPrepare& p, std::string& t) {
  LinkedOrderHead(p, t);
  AddColumns(p, t, {"entrust_amount"});
  AddField(t, H1(Text(p, "hedge_type")));
  AddColumns(p, t, {"futu_base_type"});
  // Fixed zeros hold fields twelve and thirteen, where the day's rows carry business_amount and
  // cancel_amount, so curr_time stays field fourteen in both.
  AddField(t, "0");
  AddField(t, "0");
  AddColumns(p, t, {"curr_time", "init_date"});
  EndLine(t);
}

void FormatBatchOrders(TSendPrepare& p, std::string& t) {
  AddField(t, p.Account);
  AddColumns(p, t, {"batch_no"});
  AddField(t, ExchangeLetter(Text(p, "futu_exch_type")));
  AddColumns(p, t, {"contract_code", "futures_direction", "entrust_bs"});
  AddField(t, H1(Text(p, "hedge_type")));
  AddField(t, T2(Text(p, "futu_entrust_price")));
  // No blanks in front, unlike F0: "12.5" gives "13", rounded half away from zero.
  for (std::string_view c : {"entrust_amount", "business_amount", "cancel_amount"}) AddField(t, T0(Text(p, c)));
  // A value of blanks alone leaves an empty field, but its "|" is still written, so the field
  // count holds.
  AddField(t, Trimmed(Text(p, "confirm_no")));
  EndLine(t);
}

void FormatBookings(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"serial_no"});
  AddField(t, p.Account);
  AddColumns(p, t, {"money_type", "curr_date", "curr_time", "draw_type", "draw_type_name", "bank_no", "precont_date",
                    "execute_date", "valid_date"});
  AddField(t, T2(Text(p, "max_balance")));
  // Here position_str gets its "|" like the other columns, unlike in FormatLinkedOrdersToday.
  AddColumns(p, t, {"treat_status", "treat_status_name", "remark", "position_str"});
  EndLine(t);
}

void FormatBankNumbers(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"bank_no", "bank_name", "bank_account"});
  EndLine(t);
}

// The exchange code whole, not its letter.
void FormatCombinationCodes(TSendPrepare& p, std::string& t) {
  AddColumns(p, t, {"futu_exch_type", "arbicontract_id"});
  EndLine(t);
}

void FormatFloorFunds(TSendPrepare& p, std::string& t) { AddColumns(p, t, {"bk_lower_limit_out"}); }

}  // namespace kelv
