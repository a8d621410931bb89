#pragma once
// The simulator's account model: customers with their password, name and
// rights, the exchanges they trade on, their funds, contracts with prices and
// margins, positions, bank links and fund movements, linked-trading
// combinations with their groups, combination contracts, conditional orders,
// withdrawal bookings, the monitoring centre's registration, and the orders,
// trades and bank transfers made while it runs. Loaded from a
// text file (see sample-accounts.txt for the format); texts in the file are
// UTF-8 and are held as GBK, as the upper system sends them.
//
// Handlers on several link threads share one book: they take Lock() for the
// whole of their work on it.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelv::uppersim {

struct ExchangeSeat {
  std::string type;            // futu_exch_type, e.g. "F1"
  std::string name;            // exchange_name
  std::string futuresAccount;  // the customer's trading code there
};

struct Position {
  std::string contract;
  std::string bs;  // "1" long, "2" short
  int64_t amount = 0;
  double averagePrice = 0;
  int64_t frozen = 0;      // held back by closing orders not yet filled
  int64_t todayOpen = 0;   // opened by today's trades
};

struct BankLink {
  std::string bankNo, bankAccount, name, password;
  double balance = 0;
};

// One change of the funds: a bank transfer or, from the file, an older one.
struct Movement {
  std::string date, flag, name, remark;
  double occur = 0, post = 0;
  int64_t serial = 0;
};

// A bank-transfer request and what became of it.
struct Transfer {
  int64_t entrustNo = 0;
  std::string date, time, transName, bankName, entrustName, cancelInfo, status;
  double occur = 0;
};

// A withdrawal booked ahead (treat_status "0" waiting, "1" paid out, "2"
// cancelled).
struct Booking {
  int64_t serial = 0;
  std::string date, time, moneyType, drawType, bankNo, precontDate, executeDate, validDate, remark;
  std::string treatStatus = "0";
  double maxBalance = 0;
};

// A conditional order of one kind ("stoploss", "price", "trade",
// "arbitrage"): its number, its day and the columns it was given and has
// gained since (sp_entrust_status "0" waiting, "1" triggered, "2" withdrawn).
struct ConditionalOrder {
  std::string kind;
  int64_t serial = 0;
  std::string date;
  std::map<std::string, std::string> values;
};

// What the monitoring centre knows the customer's company by.
struct CfmmcEntry {
  std::string companyId, keyId, key;  // key in plain; it is scrambled on the way out
};

struct Account {
  std::string fundAccount;
  std::string password;
  std::string name;
  std::string rights;
  std::string branch = "0";
  std::string tabconfirm = "1";
  std::string messageFlag = "0";
  std::string remark;
  // What the last login left behind; the next login answers with it.
  std::string lastDate, lastOpIp, lastOpStation, lastOpEntrustWay = "7";
  std::string loginDate, loginTime;
  std::vector<ExchangeSeat> seats;
  // The columns of the funds answer by name; missing ones answer "0.00".
  std::map<std::string, std::string> funds;
  std::vector<Position> positions;
  std::string fundPassword;  // the transfer password
  std::vector<BankLink> banks;
  std::vector<Movement> movements;
  std::vector<Transfer> transfers;
  std::string billConfirmed;  // the last bill date the customer confirmed
  // Stop-loss and take-profit parameters by contract: the columns as set.
  std::map<std::string, std::map<std::string, std::string>> stopLoss;
  std::vector<ConditionalOrder> conditional;
  std::vector<Booking> bookings;
  CfmmcEntry cfmmc;  // empty companyId: not registered with the centre
};

struct Contract {
  std::string code;
  std::string exchange;  // futu_exch_type
  std::string name;
  double price = 0;
  int64_t hand = 1;      // amount per hand
  double margin = 0.1;   // margin ratio
  double step = 1;       // price step
};

// Order states in the upper system's codes.
inline constexpr const char* kStatusReported = "2";
inline constexpr const char* kStatusCancelled = "6";
inline constexpr const char* kStatusFilled = "8";

struct Order {
  int64_t entrustNo = 0;
  std::string fundAccount, futuresAccount, exchange, contract, direction, bs, hedge;
  double price = 0;
  int64_t amount = 0;
  double frozen = 0;   // margin held for an opening order
  std::string date, time, status = kStatusReported;
  int64_t businessAmount = 0, cancelAmount = 0;
  double businessPrice = 0, fare = 0;
  // Linked orders: the combination and group they were entered for.
  std::string combineNo, groupNo, baseType;
  int64_t serial = 0;
  // Batch orders: the batch; combination orders: the combination's code.
  std::string batchNo, arbitrageCode, weaveType;
};

struct Trade {
  int64_t businessNo = 0, entrustNo = 0, serial = 0;
  std::string fundAccount, futuresAccount, exchange, contract, direction, bs, date, time;
  double price = 0, fare = 0, dropProfit = 0;
  int64_t amount = 0;
};

struct GroupMember {
  std::string fundAccount, ratio, orderNo;
};

struct Group {
  std::string name, baseType;
  std::vector<GroupMember> members;
};

// A linked-trading combination: its owner trades for its members, in groups.
struct Combine {
  std::string owner, name;
  std::vector<std::string> members;  // fund accounts
  std::map<std::string, Group> groups;
};

// A combination of two contracts of one exchange, traded as one: the first
// bought and the second sold for a buy, the other way round for a sell.
struct Arbitrage {
  std::string id;    // arbicontract_id, e.g. "SP cu2501&cu2505"
  std::string type;  // arbitrage_code, e.g. "SP"
  std::string exchange, first, second;
};

class AccountBook {
 public:
  // Reads the file; false with a line-numbered reason on any error, the book
  // then unchanged.
  bool Load(const std::string& path, std::string* error);
  // Same from text (tests, and Load itself).
  bool LoadText(const std::string& text, std::string* error);

  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }

  // Under Lock(). The account of a fund account text (blanks around it
  // ignored); nullptr when unknown.
  Account* FindAccount(const std::string& fundAccount);
  const Contract* FindContract(const std::string& code) const;
  // Records an order and gives its entrust number; 0 when the book already
  // holds kMaxOrders.
  int64_t AddOrder(Order order);
  static constexpr size_t kMaxOrders = 100000;
  const std::vector<Order>& Orders() const { return orders_; }
  std::vector<Order>& Orders() { return orders_; }
  const std::map<std::string, Contract>& Contracts() const { return contracts_; }
  // Records a trade and gives its number; 0 when the book is full.
  int64_t AddTrade(Trade trade);
  const std::vector<Trade>& Trades() const { return trades_; }
  // Forgets the trades made after the first n (an order given up half-way).
  void DropTradesAfter(size_t n) {
    if (trades_.size() > n) trades_.resize(n);
  }
  const std::vector<Arbitrage>& Arbitrages() const { return arbitrages_; }
  std::map<std::string, Combine>& Combines() { return combines_; }
  // Serial numbers of fund movements, transfers and linked orders.
  int64_t NextSerial() { return nextSerial_++; }

 private:
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Contract> contracts_;
  std::map<std::string, Combine> combines_;
  std::vector<Arbitrage> arbitrages_;
  std::vector<Order> orders_;
  std::vector<Trade> trades_;
  int64_t nextEntrustNo_ = 1;
  int64_t nextBusinessNo_ = 1;
  int64_t nextSerial_ = 1000;
};

// Blanks and control characters removed at both ends.
std::string Trim(const std::string& s);
// A decimal number, or false.
bool ParseNumber(const std::string& text, double* value);

}  // namespace kelv::uppersim
