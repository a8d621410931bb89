#pragma once
// The simulator's account model: customers with their password, name and
// rights, the exchanges they trade on, their funds, contracts with prices and
// margins, positions, and the orders entered while it runs. Loaded from a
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
};

struct Contract {
  std::string code;
  std::string exchange;  // futu_exch_type
  std::string name;
  double price = 0;
  int64_t hand = 1;      // amount per hand
  double margin = 0.1;   // margin ratio
};

struct Order {
  int64_t entrustNo = 0;
  std::string fundAccount, futuresAccount, exchange, contract, direction, bs, hedge;
  double price = 0;
  int64_t amount = 0;
  double frozen = 0;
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

 private:
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Contract> contracts_;
  std::vector<Order> orders_;
  int64_t nextEntrustNo_ = 1;
};

// Blanks and control characters removed at both ends.
std::string Trim(const std::string& s);
// A decimal number, or false.
bool ParseNumber(const std::string& text, double* value);

}  // namespace kelv::uppersim
