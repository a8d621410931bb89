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
// Whole lots of a contract the account's usable funds would open at a price.
int64_t AffordableLots(const Account& a, const Contract& c, double price);
// True when YYYYMMDD lies between begin and end (an empty bound is open).
bool InDateRange(const std::string& date, const std::string& begin, const std::string& end);
// The name of an order state as the customer reads it (GBK).
std::string StatusName(const std::string& status);
// An answer with these columns and no rows yet.
Outcome Table(const std::vector<std::string>& columns);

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

}  // namespace kelv::uppersim
