// Builders of the stop-loss parameters, the conditional orders (stop-loss and
// take-profit, price-triggered, trade-triggered, arbitrage), batch orders,
// withdrawal bookings, the monitoring-centre query password, combination
// orders and the few single requests beside them.
//
// Several rows take values the client sets that look like the gateway's own
// business (5503's approval columns, branch numbers from request fields):
// they pass through as they are, the upper system decides on them.
#include <vector>

#include "messaging/TradeFunc/BuilderRows.h"

namespace kelv::rows {

namespace {

TColumn Empty(std::string_view name) { return {name, Src(TSrc::Empty)}; }

// The query of one conditional-order kind for the current day.
TBuilderSpec TodayQuery(int32_t upper, std::string_view id) {
  return Row(upper, 0, id, 12, kNoCheck, Common(),
             {Empty("futu_exch_type"), Empty("contract_code"), {"request_num", Lit("0")}, Empty("position_str")});
}

// The same over a range of days; the kinds differ in branch_no and
// position_str, each as the upper system has it.
TBuilderSpec HistoryQuery(int32_t upper, std::string_view id, const TCommonForm& form, TValueSource position) {
  return Row(upper, 0, id, 14, kNoCheck, form,
             {Empty("futu_exch_type"),
              Empty("contract_code"),
              {"begin_date", Fld(4)},
              {"end_date", Fld(5)},
              {"request_num", Lit("0")},
              {"position_str", position}});
}

// The state change of one conditional order, the same for every kind.
TBuilderSpec StatusChange(int32_t upper, std::string_view id) {
  return Row(upper, 0, id, 11, kNoCheck, Common(),
             {{"occur_date", Fld(4)}, {"serial_no", Fld(5)}, {"sp_entrust_status", Fld(6)}});
}

// The stop-loss and take-profit settings of a stop-loss order, from field
// `first` on: the order and its change give them alike.
std::vector<TColumn> StopLossSettings(int first) {
  return {{"sp_stoploss", Fld(first)},         {"sp_stoploss_count", Fld(first + 1)},
          {"sp_lossprice_type", Fld(first + 2)}, {"sp_stoploss_prcie", Fld(first + 3)},
          {"sp_stopprofit", Fld(first + 4)},     {"sp_stopprofit_count", Fld(first + 5)},
          {"sp_profitprice_type", Fld(first + 6)}, {"sp_stopprofit_prcie", Fld(first + 7)}};
}

// The combination contract and the side, with which both the check of a
// combination and its order start.
std::vector<TColumn> CombinationColumns() {
  return {{"futu_exch_type", Src(TSrc::F, 4)},
          {"futures_account", Fld(5)},
          {"contract_code", Fld(6)},
          {"second_code", Fld(7)},
          {"arbitrage_code", Fld(8)},
          {"futures_direction", Fld(9)},
          {"entrust_bs", Fld(10)}};
}

}  // namespace

std::vector<TBuilderSpec> ConditionalRows() {
  return {
      // Stop-loss and take-profit parameters.
      Row(1029, 0, "5435", 20, kNoCheck, Common(),
          {Empty("futu_exch_type"),
           {"contract_code", Fld(4)},
           {"active_flag", Fld(5)},
           {"entrust_amount", Fld(6)},
           {"sp_stoploss", Fld(7)},
           {"sp_stoploss_count", Fld(8)},
           {"sp_lossprice_type", Fld(9)},
           {"sp_lossprice_diff", Fld(10)},
           {"sp_stopprofit", Fld(11)},
           {"sp_stopprofit_count", Fld(12)},
           {"sp_profitprice_type", Fld(13)},
           {"sp_profitprice_diff", Fld(14)}}),
      Row(1030, 0, "5436", 10, kNoCheck, Common(), {Empty("futu_exch_type"), {"contract_code", Fld(4)}}),

      // Batch orders.
      Row(1050, 0, "5457", 17, kCheck, Common(),
          {Empty("futu_exch_type"),
           {"contract_code", Fld(6)},
           {"entrust_bs", Fld(8)},
           {"futures_direction", Fld(7)},
           {"hedge_type", Src(TSrc::Flip, 12)},
           {"futu_entrust_price", Fld(9)},
           {"entrust_amount", Fld(10)},
           {"serial_no", Fld(14)}}),
      Row(1522, 0, "5458", 13, kCheck, Common(),
          {{"batch_no", Fld(4)}, {"query_direction", Lit("1")}, {"request_num", Lit("0")}, Empty("position_str")}),

      // Withdrawal bookings and bank numbers.
      Row(1051, 0, "5501", 16, kCheck, Common().NoVersion().Branch(Fld(12)),
          {{"fund_password", Fld(4)},
           {"money_type", Fld(5)},
           {"bank_no", Fld(6)},
           {"draw_type", Fld(7)},
           {"precont_date", Fld(8)},
           {"valid_date", Fld(10)},
           {"max_balance", Fld(9)},
           {"remark", Fld(11)}}),
      Row(1525, 0, "5502", 17, kCheck, Common(),
          {{"begin_date", Fld(6)},
           {"end_date", Fld(7)},
           {"draw_type", Fld(8)},
           {"treat_status", Fld(9)},
           {"en_bank_no", Fld(5)},
           {"en_money_type", Fld(4)},
           {"request_num", Lit("0")},
           {"position_str", Fld(10)}}),
      Row(1052, 0, "5503", 20, kCheck, Common().NoVersion().Branch(Fld(15)),
          {{"fund_password", Fld(4)},
           {"money_type", Fld(5)},
           {"bank_no", Fld(6)},
           {"occur_balance", Fld(7)},
           {"remark", Fld(8)},
           {"occur_date", Fld(9)},
           {"serial_no", Fld(10)},
           {"draw_type", Fld(11)},
           {"audit_action", Fld(12)},
           {"action_in", Fld(13)},
           {"check_type", Fld(14)},
           {"op_branch_no", Fld(15)}}),
      Row(1527, 0, "5504", 9, kCheck, Common().NoVersion().Branch(Fld(5)), {Empty("money_type")}),
      Row(1053, 0, "5505", 11, kCheck, Common().NoVersion().Branch(Fld(4)),
          {{"occur_date", Fld(5)}, {"serial_no", Fld(6)}, {"max_balance", Fld(7)}}),

      // The monitoring-centre query password.
      Row(1532, 0, "5507", 9, kCheck, Common().NoVersion().WithOpBranchNo(), {}),

      // Combination orders.
      RowOfRuns(1054, 0, "5508", 16, kCheck, Common(), {CombinationColumns()}),
      RowOfRuns(1055, 0, "5509", 25, kCheck, Common(),
                {CombinationColumns(),
                 {{"futu_entrust_price", Fld(11)},
                  {"entrust_amount", Fld(12)},
                  {"hedge_type", Fld(13)},
                  {"spring_price", Fld(14)},
                  {"time_condition", Fld(15)},
                  {"valid_date", Fld(16)},
                  {"volume_condition", Fld(17)},
                  {"weave_type", Fld(18)},
                  {"futu_entrust_prop", Fld(19)}}}),
      Row(1533, 0, "5510", 11, kCheck, Common(), {{"request_num", Lit("500")}, {"futu_exch_type", Fld(4)}}),

      // Single requests.
      Row(1000, 0, "5998", 7, kCheck, Common().NoAccount(), {}),
      Row(1056, 0, "5102", 9, kCheck, Common().PasswordAs("fund_password", Fld(4)), {}),
      Row(1534, 0, "5405", 10, kCheck, Common().NoVersion().Branch(Fld(4)),
          {{"bank_no", Fld(5)}, {"money_type", Fld(6)}}),
      Row(1019, 0, "5432", 12, kCheck, Common().NoVersion().Branch(Fld(4)),
          {{"combine_no", Fld(4)}, {"group_no", Fld(5)}, {"group_name", Fld(6)}, {"futu_base_type", Fld(7)}}),

      // Stop-loss and take-profit orders.
      RowOfRuns(1032, 0, "5438", 24, kNoCheck, Common(),
                {{Empty("futu_exch_type"),
                  {"contract_code", Fld(4)},
                  {"futures_direction", Fld(5)},
                  {"entrust_bs", Fld(6)},
                  {"futu_entrust_price", Fld(7)},
                  {"entrust_amount", Fld(8)},
                  {"hedge_type", Src(TSrc::Flip, 9)}},
                 StopLossSettings(10),
                 {{"valid_date", Fld(18)}}}),
      TodayQuery(1513, "5439"),
      HistoryQuery(1514, "5439", Common().Branch(Fld(8)), Src(TSrc::Empty)),
      RowOfRuns(1033, 0, "5440", 19, kNoCheck, Common(),
                {{{"occur_date", Fld(4)}, {"serial_no", Fld(5)}}, StopLossSettings(6), {{"valid_date", Fld(14)}}}),
      StatusChange(1034, "5441"),

      // Price-triggered orders.
      Row(1037, 0, "5442", 21, kNoCheck, Common(),
          {Empty("futu_exch_type"),
           {"contract_code", Fld(4)},
           {"entrust_bs", Fld(6)},
           {"futures_direction", Fld(5)},
           {"hedge_type", Fld(8)},
           {"entrust_amount", Fld(7)},
           {"price_type", Src(TSrc::Flip, 9)},
           {"price_mode", Fld(10)},
           {"compare_price", Fld(11)},
           {"spring_count", Fld(12)},
           {"spring_price_type", Fld(13)},
           {"spring_price", Fld(15)},
           {"spring_price_diff", Fld(14)}}),
      Row(1038, 0, "5443", 18, kNoCheck, Common(),
          {{"occur_date", Fld(4)},
           {"serial_no", Fld(5)},
           {"price_type", Fld(6)},
           {"price_mode", Fld(7)},
           {"compare_price", Fld(8)},
           {"spring_count", Fld(9)},
           {"spring_price_type", Fld(10)},
           {"spring_price", Fld(11)},
           {"spring_price_diff", Fld(12)},
           {"valid_date", Src(TSrc::Int, 13)}}),
      StatusChange(1039, "5444"),
      TodayQuery(1515, "5445"),
      HistoryQuery(1516, "5445", Common().Branch(Fld(8)), Lit("0")),

      // Trade-triggered orders.
      Row(1041, 0, "5446", 24, kNoCheck, Common(),
          {Empty("futu_exch_type"),
           {"contract_code", Fld(4)},
           {"entrust_bs", Fld(6)},
           {"futures_direction", Fld(5)},
           {"hedge_type", Src(TSrc::Flip, 9)},
           {"futu_entrust_price", Fld(8)},
           {"entrust_amount", Fld(7)},
           {"spring_amount", Fld(10)},
           {"vc_report_code2", Fld(11)},
           {"c_bs2", Fld(13)},
           {"c_direction2", Fld(12)},
           {"c_hedge2", Fld(15)},
           {"l_amount2", Fld(14)},
           {"spring_price_type", Fld(16)},
           {"spring_price", Fld(17)},
           {"spring_price_diff", Fld(18)}}),
      Row(1042, 0, "5447", 14, kNoCheck, Common(),
          {{"occur_date", Fld(4)},
           {"serial_no", Fld(5)},
           {"spring_price_type", Fld(6)},
           {"spring_price", Fld(7)},
           {"spring_price_diff", Fld(8)},
           {"entrust_amount", Fld(9)}}),
      StatusChange(1043, "5448"),
      TodayQuery(1517, "5449"),
      HistoryQuery(1518, "5449", Common(), Src(TSrc::Empty)),

      // Arbitrage orders. The order itself is described with 28 column names
      // and 30 values: a packet whose values outrun its names is malformed,
      // and which two values to drop would be a guess about someone's order.
      Refused(1046, 0, "5450", 28, kNoCheck, "the arbitrage order has 28 columns and 30 values"),
      Row(1047, 0, "5451", 19, kNoCheck, Common(),
          {{"occur_date", Fld(4)},
           {"serial_no", Fld(5)},
           {"valid_date", Fld(14)},
           {"spring_price_type", Fld(6)},
           {"spring_price", Fld(7)},
           {"spring_price_diff", Fld(8)},
           {"spring_price_type_sec", Fld(9)},
           {"spring_price_sec", Fld(10)},
           {"spring_price_diff_sec", Fld(11)},
           {"arbitsp_price_diff", Fld(12)},
           {"updown_diff", Fld(13)}}),
      StatusChange(1048, "5452"),
      TodayQuery(1519, "5453"),
      HistoryQuery(1520, "5453", Common(), Src(TSrc::Empty)),
  };
}

}  // namespace kelv::rows
