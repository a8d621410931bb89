/*
 * Turns the account text into the simulator's book and then serves lookups and new orders and
 * trades from it. Load reads the file and hands its text to LoadText, which fills local
 * containers, checks the references between them and only then moves them into the book under the
 * mutex. The Find and Add methods take no lock themselves: the caller holds Lock() around them and
 * for as long as it uses a returned pointer. A thread that holds Lock() must not load, because the
 * mutex is not recursive.
 */
#include "Accounts.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// A load run writes one account per request, up to 200,000 of them (about
// 30 MB); anything much larger is not an account file.
constexpr size_t kMaxFileBytes = 64u << 20;

// Goes through double, so "5.0" and "1e3" pass and "2.5" does not. The 1e15 bound stays below
// 2^53, where a double still holds each whole number exactly, so the cast loses nothing.
bool ParseInt(const std::string& text, int64_t* value) {
  double d = 0;
  if (!ParseNumber(text, &d) || d != std::floor(d) || std::fabs(d) > 1e15) return false;
  *value = static_cast<int64_t>(d);
  return true;
}

}  // namespace

// The bytes are compared as unsigned: with a signed char, GBK bytes from 0x80 up would be negative
// and be cut off as blanks. Text of blanks only gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

// The whole trimmed text must be used up, so "12abc" fails, as do empty text, "nan" and "inf". On
// failure *value is left as it was.
bool ParseNumber(const std::string& text, double* value) {
  std::string t = Trim(text);
  if (t.empty() || t.size() > 64) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // refuse a good number.
  errno = 0;
  double d = std::strtod(t.c_str(), &end);
  if (errno != 0 || end != t.c_str() + t.size() || !std::isfinite(d)) return false;
  *value = d;
  return true;
}

bool AccountBook::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string text;
  char chunk[1 << 16];
  // The last, short read sets the stream's fail state but still delivers bytes, hence the gcount
  // test. A file of 100,000 bytes comes as 65,536, then 34,464, then 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    // Checked after each chunk, so an oversized file is given up at most one chunk past the limit
    // instead of being read whole.
    if (text.size() > kMaxFileBytes) {
      if (error) *error = path + " is too large";
      return false;
    }
  }
  return LoadText(text, error);
}

// Account, contract and arbitrage lines define a key of their own and end in continue; the other
// kinds use the key to name an account from an earlier line. Any error returns before the members
// are touched.
bool AccountBook::LoadText(const std::string& text, std::string* error) {
  std::map<std::string, Account> accounts;
  std::map<std::string, Contract> contracts;
  std::map<std::string, Combine> combines;
  std::vector<Arbitrage> arbitrages;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Returns false in each case, so a caller can report and leave in one statement.
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream words(line);
    std::string kind, key, word;
    // Blank lines and lines whose first word starts with # are skipped. A # further on is ordinary
    // text.
    if (!(words >> kind) || kind[0] == '#') continue;
    if (!(words >> key)) return fail("no key");
    std::map<std::string, std::string> v;
    while (words >> word) {
      // Splits at the first =, so "key=a=b" gives the value "a=b", and "name=" gives an empty one.
      // Words end at white space, so a value cannot contain a blank.
      size_t eq = word.find('=');
      if (eq == std::string::npos || eq == 0) return fail("not name=value: " + word);
      bool ok = true;
      std::string value = Utf8ToGbk(word.substr(eq + 1), &ok);
      if (!ok) return fail("not UTF-8");
      if (!v.emplace(word.substr(0, eq), value).second) return fail("twice: " + word.substr(0, eq));
    }
    // Removes the name it returns. What is left in v afterwards was not asked for, which is how
    // the checks below find a misspelt name.
    auto take = [&](const char* name, std::string fallback = std::string()) {
      auto it = v.find(name);
      if (it == v.end()) return fallback;
      std::string s = it->second;
      v.erase(it);
      return s;
    };
    if (kind == "account") {
      Account a;
      a.fundAccount = key;
      a.password = take("password");
      a.name = take("name");
      a.rights = take("rights");
      a.branch = take("branch", "0");
      a.tabconfirm = take("tabconfirm", "1");
      a.messageFlag = take("message", "0");
      a.remark = take("remark");
      a.lastDate = take("last_date");
      a.lastOpIp = take("last_ip");
      // Falls back to the login password, so password must be taken before this line.
      a.fundPassword = take("fund_password", a.password);
      if (!v.empty()) return fail("unknown name " + v.begin()->first);
      if (!accounts.emplace(key, std::move(a)).second) return fail("account twice: " + key);
      continue;
    }
    if (kind == "contract") {
      Contract c;
      c.code = key;
      c.exchange = take("exchange");
      c.name = take("name");
      int64_t hand = 0;
      // A missing name gives empty text, which the parsers refuse; that makes these three values
      // required.
      if (!ParseNumber(take("price"), &c.price) || !ParseInt(take("hand"), &hand) || hand <= 0 ||
          !ParseNumber(take("margin"), &c.margin) || c.margin < 0)
        return fail("contract needs price, hand and margin");
      c.hand = hand;
      const std::string step = take("step", "1");
      if (!ParseNumber(step, &c.step) || c.step <= 0) return fail("contract step must be a positive number");
      if (!v.empty()) return fail("unknown name " + v.begin()->first);
      if (!contracts.emplace(key, std::move(c)).second) return fail("contract twice: " + key);
      continue;
    }
    if (kind == "arbitrage") {
      Arbitrage g;
      g.type = key;
      g.exchange = take("exchange");
      g.first = take("first");
      g.second = take("second");
      if (g.exchange.empty() || g.first.empty() || g.second.empty() || g.first == g.second)
        return fail("arbitrage needs exchange and two different contracts first and second");
      if (!v.empty()) return fail("unknown name " + v.begin()->first);
      // The id keeps the order of the legs, so the same pair reversed is a different combination
      // and not a duplicate.
      g.id = g.type + " " + g.first + "&" + g.second;
      for (const auto& other : arbitrages)
        if (other.id == g.id) return fail("arbitrage twice: " + g.id);
      arbitrages.push_back(std::move(g));
      continue;
    }
    auto owner = accounts.find(key);
    if (owner == accounts.end()) return fail(kind + " of an account not listed before: " + key);
    Account& a = owner->second;
    if (kind == "exchange") {
      // The braces fill the fields in the order the struct declares them; reordering either side
      // would swap values silently.
      ExchangeSeat s{take("type"), take("name"), take("futures_account")};
      if (s.type.size() < 2 || s.futuresAccount.empty()) return fail("exchange needs type and futures_account");
      if (!v.empty()) return fail("unknown name " + v.begin()->first);
      a.seats.push_back(std::move(s));
    } else if (kind == "funds") {
      // Column names are not checked here. The value is kept as written, the number only proves it
      // parses, and a later funds line overwrites a column of the same name.
      for (auto& [name, value] : v) {
        double d = 0;
        if (!ParseNumber(value, &d)) return fail("funds value is not a number: " + name);
        a.funds[name] = value;
      }
    } else if (kind == "position") {
      Position p;
      p.contract = take("contract");
      p.bs = take("bs");
      if (!ParseInt(take("amount"), &p.amount) || p.amount < 0 ||
          !ParseNumber(take("average_price"), &p.averagePrice) || (p.bs != "1" && p.bs != "2"))
        return fail("position needs contract, bs 1 or 2, amount and average_price");
      if (!v.empty()) return fail("unknown name " + v.begin()->first);
      a.positions.push_back(std::move(p));
    } else if (kind == "bank") {
      BankLink b{take("bank_no"), take("bank_account"), take("name"), take("password"), 0};
      if (b.bankNo.empty() || b.bankAccount.empty() || !ParseNumber(take("balance"), &b.balance))
        return fail("bank needs bank_no, bank_account and balance");
      if (!v.empty()) return fail("unknown name " + v.begin()->first);
      a.banks.push_back(std::move(b));
    } else if (kind == "movement") {
      Movement m;
      m.date = take("date");
      m.flag = take("flag");
      m.name = take("name");
      m.remark = take("remark");
      if (m.date.size() != 8 || !ParseNumber(take("amount"), &m.occur) || !ParseNumber(take("post"), &m.post))
        return fail("movement needs date (YYYYMMDD), amount and post");
      if (!v.empty()) return fail("unknown name " + v.begin()->first);
      // Numbered from 1 within each account, in file order, while NextSerial() starts at 1000.
      m.serial = static_cast<int64_t>(a.movements.size()) + 1;
      a.movements.push_back(std::move(m));
    } else if (kind == "combine") {
      Combine c;
      c.owner = key;
      const std::string no = take("combine_no");
      c.name = take("name");
      std::istringstream members(take("members"));
      // Empty pieces are dropped: "a,,b" gives two members.
      for (std::string m; std::getline(members, m, ',');)
        if (!m.empty()) c.members.push_back(m);
      if (no.empty()) return fail("combine needs combine_no");
      if (!v.empty()) return fail("unknown name " + v.begin()->first);
      // The number must be unique in the whole file, not just for one owner.
      if (!combines.emplace(no, std::move(c)).second) return fail("combine twice: " + no);
    } else if (kind == "cfmmc") {
      a.cfmmc = CfmmcEntry{take("company_id"), take("key_id"), take("key")};
      if (a.cfmmc.companyId.empty() || a.cfmmc.key.empty()) return fail("cfmmc needs company_id and key");
      if (!v.empty()) return fail("unknown name " + v.begin()->first);
    } else if (kind == "condorder") {
      ConditionalOrder c;
      c.kind = take("kind");
      c.date = take("date");
      if (c.kind != "stoploss" && c.kind != "price" && c.kind != "trade" && c.kind != "arbitrage")
        return fail("condorder kind must be stoploss, price, trade or arbitrage");
      if (c.date.size() != 8) return fail("condorder needs date (YYYYMMDD)");
      c.serial = static_cast<int64_t>(a.conditional.size()) + 1;
      // Kind and date are already taken out; the remaining names become the order's columns
      // unchecked.
      c.values = std::move(v);
      a.conditional.push_back(std::move(c));
    } else {
      return fail("unknown kind " + kind);
    }
  }
  // These references are checked after the last line, so members, and the contracts named by
  // positions and arbitrages, may be listed later than the line that uses them.
  for (const auto& [no, c] : combines)
    for (const auto& m : c.members)
      if (accounts.find(m) == accounts.end()) return fail("combine " + no + " names an unknown account " + m);
  for (const auto& [key, a] : accounts)
    for (const auto& p : a.positions)
      if (contracts.find(p.contract) == contracts.end())
        return fail("position of " + key + " in an unknown contract " + p.contract);
  for (const auto& g : arbitrages) {
    for (const std::string* leg : {&g.first, &g.second}) {
      auto c = contracts.find(*leg);
      if (c == contracts.end() || c->second.exchange != g.exchange)
        return fail("arbitrage " + g.id + " names a contract not on " + g.exchange + ": " + *leg);
    }
  }
  // Held only for the moves, so handlers do not wait for the parsing. Orders, trades and the
  // running numbers survive a reload, but Account and Contract pointers from before it are no
  // longer valid.
  std::lock_guard lock(mu_);
  accounts_ = std::move(accounts);
  contracts_ = std::move(contracts);
  combines_ = std::move(combines);
  arbitrages_ = std::move(arbitrages);
  return true;
}

Account* AccountBook::FindAccount(const std::string& fundAccount) {
  auto it = accounts_.find(Trim(fundAccount));
  return it == accounts_.end() ? nullptr : &it->second;
}

// Matches the code exactly, without the trimming FindAccount does.
const Contract* AccountBook::FindContract(const std::string& code) const {
  auto it = contracts_.find(code);
  return it == contracts_.end() ? nullptr : &it->second;
}

// Overwrites any number the caller set. Numbers start at 1, so 0 can only mean full; those of
// dropped trades are not given out again.
int64_t AccountBook::AddTrade(Trade trade) {
  if (trades_.size() >= kMaxOrders) return 0;
  trade.businessNo = nextBusinessNo_++;
  trades_.push_back(std::move(trade));
  return trades_.back().businessNo;
}

// The append may move the whole vector, so references into Orders() must not be kept across this
// call.
int64_t AccountBook::AddOrder(Order order) {
  if (orders_.size() >= kMaxOrders) return 0;
  order.entrustNo = nextEntrustNo_++;
  orders_.push_back(std::move(order));
  return orders_.back().entrustNo;
}

}  // namespace kelv::uppersim
