#pragma once
// The formatters of the answers to orders, queries, bank transfers and linked
// groups. Each writes what its scope asks of it once: one line from the
// section's current row, one line from the request's fields, or (the linked
// trading information) the whole answer.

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

// The line of the day's "CA.log" for a signed transfer of the account Account
// (control bytes removed, so that a client's text cannot start a line of its
// own), and the file's path in AppDir's Log folder for the date YYYYMMDD.
std::string SignedTransferLine(std::string_view Account);
std::string SignedTransferLogFile(std::string_view AppDir, int32_t Date);

}  // namespace kelv
