#pragma once
// The upper functions the simulator serves: one small handler per function in
// one table. A handler reads the checked request, works on the account book
// under its lock and answers with a table or a failure.

#include <cstdint>
#include <string>
#include <vector>

#include "Accounts.h"
#include "Answer.h"
#include "Request.h"

namespace kelv::uppersim {

struct Context {
  AccountBook& book;
};

using Handler = Outcome (*)(Context&, const Request&);

struct HandlerEntry {
  int32_t upperFunc;
  Handler handler;
};

// nullptr for a function the simulator does not serve.
Handler FindHandler(int32_t upperFunc);

// The customer's account when the request's fund account exists and its
// password matches; otherwise nullptr and *failure set. Under the book's lock.
Account* Authenticate(AccountBook& book, const std::string& fundAccount, const std::string& password,
                      Outcome* failure);

// Today and now as the upper system writes them: YYYYMMDD and HHMMSS.
std::string TodayText();
std::string NowText();

// The request's own account (fund_account, password); nullptr and *failure
// set when it is unknown or the password is wrong. Under the book's lock.
Account* RequestAccount(Context& ctx, const Request& req, Outcome* failure);
// A funds column as a number (0 when absent), and a change of it.
double FundsValue(const Account& a, const std::string& name);
void AddFunds(Account& a, const std::string& name, double delta);
// The customer's position on one side of a contract; nullptr when none.
Position* FindPosition(Account& a, const std::string& contract, const std::string& bs);
// The trading code of the account at an exchange; "" when it has none.
std::string SeatOf(const Account& a, const std::string& exchange);
// A whole number of lots, more than none and at most 1e9; false otherwise.
bool WholeLots(const std::string& text, int64_t* lots);
// An order of the account for a contract as the request gives it
// (futures_direction, entrust_bs, hedge_type, futu_entrust_price,
// entrust_amount); false with *failure set when its price or lots are wrong.
bool RequestedOrder(const Account& a, const Contract& c, const Request& req, Order* order, Outcome* failure);
// Whole lots of a contract the account's usable funds would open at a price.
int64_t AffordableLots(const Account& a, const Contract& c, double price);
// True when YYYYMMDD lies between begin and end (an empty bound is open).
bool InDateRange(const std::string& date, const std::string& begin, const std::string& end);
// The name of an order state as the customer reads it (GBK).
std::string StatusName(const std::string& status);
// An answer with these columns and no rows yet.
Outcome Table(const std::vector<std::string>& columns);
// The requesting account's banks, one row each, under these columns (some
// order of bank_no, bank_account, bank_name and money_type).
Outcome BankRows(Context& ctx, const Request& req, const std::vector<std::string>& columns);

// Enters an order for the account under the book's lock: checks it, holds
// its margin or position, fills it when the fill rule says so. The entrust
// number, or 0 with *failure set.
int64_t PlaceOrder(Context& ctx, Account& a, Order order, Outcome* failure);
// Cancels a waiting order: releases what it held.
void CancelOrder(Context& ctx, Order& order);

// Customer login on the synchronous link.
Outcome CustomerLogin(Context& ctx, const Request& req);        // 200
Outcome TradingCodes(Context& ctx, const Request& req);         // 1500
Outcome CombineCheck(Context& ctx, const Request& req);         // 1016
// Funds query.
Outcome FundsQuery(Context& ctx, const Request& req);           // 1508
// Orders.
Outcome ContractCheck(Context& ctx, const Request& req);        // 1002
Outcome PriceCheck(Context& ctx, const Request& req);           // 1003
Outcome OrderEntry(Context& ctx, const Request& req);           // 1004
Outcome OrderCancel(Context& ctx, const Request& req);          // 1005
// Queries.
Outcome MovementsToday(Context& ctx, const Request& req);       // 404
Outcome MovementsHistory(Context& ctx, const Request& req);     // 417
Outcome BillConfirm(Context& ctx, const Request& req);          // 1008
Outcome StopLossParams(Context& ctx, const Request& req);       // 1031
Outcome Positions(Context& ctx, const Request& req);            // 1503
Outcome OrdersToday(Context& ctx, const Request& req);          // 1504
Outcome OrdersHistory(Context& ctx, const Request& req);        // 1505
Outcome TradesToday(Context& ctx, const Request& req);          // 1506
Outcome TradesHistory(Context& ctx, const Request& req);        // 1507
Outcome Margins(Context& ctx, const Request& req);              // 1510
Outcome LinkedOrdersToday(Context& ctx, const Request& req);    // 1511
Outcome LinkedOrdersHistory(Context& ctx, const Request& req);  // 1512
Outcome ExchangeTime(Context& ctx, const Request& req);         // 1528
// The worker's bill and linked-order details.
Outcome Bill(Context& ctx, const Request& req);                 // 1521
Outcome LinkedOrderDetails(Context& ctx, const Request& req);   // 1524
// Passwords and bank transfers.
Outcome PasswordChange(Context& ctx, const Request& req);       // 201
Outcome BankAccounts(Context& ctx, const Request& req);         // 452
Outcome BankTransfer(Context& ctx, const Request& req);         // 1011
Outcome TransferRequests(Context& ctx, const Request& req);     // 1012
Outcome BankBalance(Context& ctx, const Request& req);          // 1013
// Linked groups.
Outcome LinkedInfo(Context& ctx, const Request& req);           // 1017
Outcome GroupAdd(Context& ctx, const Request& req);             // 1018
Outcome GroupDelete(Context& ctx, const Request& req);          // 1020
Outcome MemberAdd(Context& ctx, const Request& req);            // 1022
Outcome MemberChange(Context& ctx, const Request& req);         // 1023
Outcome MemberDelete(Context& ctx, const Request& req);         // 1024
Outcome LinkedOrder(Context& ctx, const Request& req);          // 1026
Outcome LinkedCancel(Context& ctx, const Request& req);         // 1027
Outcome GroupChange(Context& ctx, const Request& req);          // 1019
// Stop-loss and take-profit parameters.
Outcome StopLossKeep(Context& ctx, const Request& req);         // 1029
Outcome StopLossDrop(Context& ctx, const Request& req);         // 1030
// Conditional orders: entry, change, state change and the queries of the
// day and of past days, per kind.
Outcome StopLossOrder(Context& ctx, const Request& req);        // 1032
Outcome StopLossChange(Context& ctx, const Request& req);       // 1033
Outcome PriceOrder(Context& ctx, const Request& req);           // 1037
Outcome PriceChange(Context& ctx, const Request& req);          // 1038
Outcome TradeOrder(Context& ctx, const Request& req);           // 1041
Outcome TradeChange(Context& ctx, const Request& req);          // 1042
Outcome ArbitrageChange(Context& ctx, const Request& req);      // 1047
Outcome StopLossState(Context& ctx, const Request& req);        // 1034
Outcome PriceState(Context& ctx, const Request& req);           // 1039
Outcome TradeState(Context& ctx, const Request& req);           // 1043
Outcome ArbitrageState(Context& ctx, const Request& req);       // 1048
Outcome StopLossOrdersToday(Context& ctx, const Request& req);  // 1513
Outcome StopLossOrdersHistory(Context& ctx, const Request& req);  // 1514
Outcome PriceOrdersToday(Context& ctx, const Request& req);     // 1515
Outcome PriceOrdersHistory(Context& ctx, const Request& req);   // 1516
Outcome TradeOrdersToday(Context& ctx, const Request& req);     // 1517
Outcome TradeOrdersHistory(Context& ctx, const Request& req);   // 1518
Outcome ArbitrageOrdersToday(Context& ctx, const Request& req);   // 1519
Outcome ArbitrageOrdersHistory(Context& ctx, const Request& req); // 1520
// Batch and combination orders.
Outcome BatchOrder(Context& ctx, const Request& req);           // 1050
Outcome BatchOrders(Context& ctx, const Request& req);          // 1522
Outcome CombinationCheck(Context& ctx, const Request& req);     // 1054
Outcome CombinationOrder(Context& ctx, const Request& req);     // 1055
Outcome CombinationCodes(Context& ctx, const Request& req);     // 1533
// Withdrawal bookings and the bank functions beside them.
Outcome BookWithdrawal(Context& ctx, const Request& req);       // 1051
Outcome BookedWithdrawal(Context& ctx, const Request& req);     // 1052
Outcome CancelBooking(Context& ctx, const Request& req);        // 1053
Outcome Bookings(Context& ctx, const Request& req);             // 1525
Outcome BankNumbers(Context& ctx, const Request& req);          // 1527
Outcome FloorFunds(Context& ctx, const Request& req);           // 1534
// System information, the fund password check and the monitoring centre.
Outcome SystemInfo(Context& ctx, const Request& req);           // 1000
Outcome FundPasswordCheck(Context& ctx, const Request& req);    // 1056
Outcome CfmmcKey(Context& ctx, const Request& req);             // 1532

}  // namespace kelv::uppersim
