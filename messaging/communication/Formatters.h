#pragma once
// The formatters of the answers to orders, queries, bank transfers and linked
// groups. Each writes what its scope asks of it once: one line from the
// section's current row, one line from the request's fields, or (the linked
// trading information) the whole answer.

#include <initializer_list>
#include <string>
#include <string_view>

#include "messaging/Packet.h"

namespace kelv {

class TSendPrepare;

// The current row's value of a column; raises as the section does when the
// column or the row is missing.
const Packet::TField& Column(TSendPrepare& Prepare, std::string_view Name);
// The same as text as the upper system sent it.
std::string_view Text(TSendPrepare& Prepare, std::string_view Name);
// Each column's text as sent, in order, each followed by "|"; and the same
// in the formats "%10.0f" and "%10.2f".
void AddColumns(TSendPrepare& Prepare, std::string& Text, std::initializer_list<std::string_view> Names);
void AddF0(TSendPrepare& Prepare, std::string& Text, std::initializer_list<std::string_view> Names);
void AddF2(TSendPrepare& Prepare, std::string& Text, std::initializer_list<std::string_view> Names);

// Orders and queries.
void FormatContractCheck(TSendPrepare& Prepare, std::string& Text);     // 1002
void FormatPriceCheck(TSendPrepare& Prepare, std::string& Text);        // 1003
void FormatOrderEntry(TSendPrepare& Prepare, std::string& Text);        // 1004
void FormatStopLossParams(TSendPrepare& Prepare, std::string& Text);    // 1031
void FormatPositions(TSendPrepare& Prepare, std::string& Text);         // 1503
void FormatOrdersToday(TSendPrepare& Prepare, std::string& Text);       // 1504
void FormatOrdersHistory(TSendPrepare& Prepare, std::string& Text);     // 1505
void FormatTradesToday(TSendPrepare& Prepare, std::string& Text);       // 1506
void FormatTradesHistory(TSendPrepare& Prepare, std::string& Text);     // 1507
void FormatFunds(TSendPrepare& Prepare, std::string& Text);             // 1508
void FormatMargins(TSendPrepare& Prepare, std::string& Text);           // 1510
void FormatExchangeTime(TSendPrepare& Prepare, std::string& Text);      // 1528

// Fund movements and bank transfers.
void FormatMovementsToday(TSendPrepare& Prepare, std::string& Text);    // 404
void FormatMovementsHistory(TSendPrepare& Prepare, std::string& Text);  // 417
void FormatBankAccounts(TSendPrepare& Prepare, std::string& Text);      // 452
void FormatTransfer(TSendPrepare& Prepare, std::string& Text);          // 1011
void FormatTransferRequests(TSendPrepare& Prepare, std::string& Text);  // 1012
void FormatBankBalance(TSendPrepare& Prepare, std::string& Text);       // 1013

// Linked groups.
void FormatLinkedInfo(TSendPrepare& Prepare, std::string& Text);        // 1017
void FormatGroupAdded(TSendPrepare& Prepare, std::string& Text);        // 1018
void FormatGroupDeleted(TSendPrepare& Prepare, std::string& Text);      // 1020
void FormatMemberAdded(TSendPrepare& Prepare, std::string& Text);       // 1022
void FormatMemberChanged(TSendPrepare& Prepare, std::string& Text);     // 1023
void FormatMemberDeleted(TSendPrepare& Prepare, std::string& Text);     // 1024
void FormatLinkedOrder(TSendPrepare& Prepare, std::string& Text);       // 1026
void FormatLinkedCancel(TSendPrepare& Prepare, std::string& Text);      // 1027

// Conditional orders: stop-loss parameters and orders, price-triggered,
// trade-triggered and arbitrage orders.
void FormatStopLossKept(TSendPrepare& Prepare, std::string& Text);          // 1029, 1030
void FormatStopLossOrder(TSendPrepare& Prepare, std::string& Text);         // 1032
void FormatConditionalCounts(TSendPrepare& Prepare, std::string& Text);     // 1033, 1034, 1043, 1048
void FormatPriceOrder(TSendPrepare& Prepare, std::string& Text);            // 1037
void FormatConditionalChanged(TSendPrepare& Prepare, std::string& Text);    // 1038, 1042, 1047
void FormatPriceOrderStatus(TSendPrepare& Prepare, std::string& Text);      // 1039
void FormatTradeOrder(TSendPrepare& Prepare, std::string& Text);            // 1041
void FormatArbitrageOrder(TSendPrepare& Prepare, std::string& Text);        // 1046
void FormatStopLossOrdersToday(TSendPrepare& Prepare, std::string& Text);   // 1513
void FormatStopLossOrdersHistory(TSendPrepare& Prepare, std::string& Text); // 1514
void FormatPriceOrdersToday(TSendPrepare& Prepare, std::string& Text);      // 1515
void FormatPriceOrdersHistory(TSendPrepare& Prepare, std::string& Text);    // 1516
void FormatTradeOrdersToday(TSendPrepare& Prepare, std::string& Text);      // 1517
void FormatTradeOrdersHistory(TSendPrepare& Prepare, std::string& Text);    // 1518
void FormatArbitrageOrdersToday(TSendPrepare& Prepare, std::string& Text);  // 1519
void FormatArbitrageOrdersHistory(TSendPrepare& Prepare, std::string& Text); // 1520

// Batch orders, withdrawal bookings, combination orders, linked orders and
// single answers.
void FormatSystemInfo(TSendPrepare& Prepare, std::string& Text);            // 1000
void FormatGroupChanged(TSendPrepare& Prepare, std::string& Text);          // 1019
void FormatBatchOrder(TSendPrepare& Prepare, std::string& Text);            // 1050
void FormatBooking(TSendPrepare& Prepare, std::string& Text);               // 1051, 1052
void FormatCombinationCheck(TSendPrepare& Prepare, std::string& Text);      // 1054
void FormatCombinationOrder(TSendPrepare& Prepare, std::string& Text);      // 1055
void FormatLinkedOrdersToday(TSendPrepare& Prepare, std::string& Text);     // 1511
void FormatLinkedOrdersHistory(TSendPrepare& Prepare, std::string& Text);   // 1512
void FormatBatchOrders(TSendPrepare& Prepare, std::string& Text);           // 1522
void FormatBookings(TSendPrepare& Prepare, std::string& Text);              // 1525
void FormatBankNumbers(TSendPrepare& Prepare, std::string& Text);           // 1527
void FormatCombinationCodes(TSendPrepare& Prepare, std::string& Text);      // 1533
void FormatFloorFunds(TSendPrepare& Prepare, std::string& Text);            // 1534

// The monitoring-centre query token (1532): the company, the key number and
// the token made by the centre's library from the answer's key, or the empty
// text when the answer holds no key or the key cannot be unscrambled.
void CfmmcToken(TSendPrepare& Prepare, std::string& Text);

// The line of the day's "CA.log" for a signed transfer of the account Account
// (control bytes removed, so that a client's text cannot start a line of its
// own), and the file's path in AppDir's Log folder for the date YYYYMMDD.
std::string SignedTransferLine(std::string_view Account);
std::string SignedTransferLogFile(std::string_view AppDir, int32_t Date);

}  // namespace kelv
