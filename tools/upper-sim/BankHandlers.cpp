// Password changes (201) and the bank functions: the linked bank accounts
// (452), transfers (1011), the bank balance query (1013) and the list of
// transfer requests (1012).
#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// The bank of a transfer request, its passwords checked; nullptr and
// *failure set otherwise.
BankLink* CheckedBank(Account& a, const Request& req, Outcome* failure) {
  // The fund password is checked before the bank is looked up, so a request with a wrong one gets
  // kErrPassword even when it names a bank that is not linked.
  if (req.Get("fund_password") != a.fundPassword) {
    *failure = Failure(kErrPassword, Gbk("资金密码错误"));
    return nullptr;
  }
  const std::string bankNo = Trim(req.Get("bank_no"));
  for (auto& b : a.banks) {
    if (b.bankNo != bankNo) continue;
    if (req.Get("bank_password") != b.password) {
      *failure = Failure(kErrPassword, Gbk("银行密码错误"));
      return nullptr;
    }
    // Points into a.banks, so it holds only while the caller keeps the book locked and leaves that
    // vector alone.
    return &b;
  }
  *failure = Failure(kErrRequest, Gbk("未开通该银行转帐"));
  return nullptr;
}

// Appends a request that already counts as done: status and entrustName are fixed, whatever the
// kind of request. It does not check kMaxTransfers, so callers must do that first. The returned
// reference points into a.transfers, and a later push_back may invalidate it.
Transfer& Record(Context& ctx, Account& a, const BankLink& b, const std::string& name, double occur) {
  Transfer t;
  t.entrustNo = ctx.book.NextSerial();
  t.date = TodayText();
  t.time = NowText();
  t.transName = name;
  t.bankName = b.name;
  t.entrustName = Gbk("成功");
  t.status = "2";
  t.occur = occur;
  a.transfers.push_back(std::move(t));
  return a.transfers.back();
}

// Limit per account, shared by transfers and balance queries because both append to the same list.
constexpr size_t kMaxTransfers = 10000;

}  // namespace

// The old password of the chosen type must match before the new one is stored. Type "1" changes
// the same fundPassword that CheckedBank compares with fund_password.
Outcome PasswordChange(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Account* a = ctx.book.FindAccount(req.Get("fund_account"));
  if (a == nullptr) return Failure(kErrNoAccount, Gbk("资金帐号不存在"));
  const std::string type = req.Get("password_type");
  if (type != "1" && type != "2") return Failure(kErrRequest, Gbk("密码类别错误"));
  // "2" is the trading password, "1" the transfer password.
  std::string& current = type == "2" ? a->password : a->fundPassword;
  if (req.Get("password") != current) return Failure(kErrPassword, Gbk("原密码错误"));
  const std::string fresh = req.Get("new_password");
  if (fresh.empty()) return Failure(kErrRequest, Gbk("新密码不能为空"));
  // current is a reference into the account, so this assignment changes the stored password
  // itself.
  current = fresh;
  return OneRow({{"password_type", type}});
}

// The caller's columns decide what the answer holds: Set ignores a name the table lacks, so a
// shorter list needs no change in the loop.
Outcome BankRows(Context& ctx, const Request& req, const std::vector<std::string>& columns) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  Outcome o = Table(columns);
  for (const auto& b : a->banks) {
    o.table.AddRow();
    o.table.Set("bank_no", b.bankNo);
    o.table.Set("bank_account", b.bankAccount);
    o.table.Set("bank_name", b.name);
    o.table.Set("money_type", "0");
  }
  return o;
}

Outcome BankAccounts(Context& ctx, const Request& req) {
  return BankRows(ctx, req, {"bank_no", "bank_account", "bank_name", "money_type"});
}

// Every check comes before the first balance changes, so a refused transfer leaves both the bank
// and the account as they were.
Outcome BankTransfer(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  BankLink* b = CheckedBank(*a, req, &failure);
  if (b == nullptr) return failure;
  double amount = 0;
  if (!ParseNumber(req.Get("occur_balance"), &amount) || amount <= 0 || amount > 1e12)
    return Failure(kErrRequest, Gbk("转帐金额错误"));
  if (a->transfers.size() >= kMaxTransfers) return Failure(kErrRequest, Gbk("转帐过多"));
  // "1": from the bank into the futures account; "2": back to the bank.
  const std::string direction = req.Get("transfer_direction");
  double occur = 0;
  std::string name;
  if (direction == "1") {
    // The small tolerance absorbs rounding in doubles: a balance of 1.0 less 0.9 is stored as
    // 0.09999999999999998, yet a transfer of 0.1 must still pass.
    if (b->balance + 1e-9 < amount) return Failure(kErrFunds, Gbk("银行余额不足"));
    occur = amount;
    name = Gbk("银行转期货");
  } else if (direction == "2") {
    if (FundsValue(*a, "fetch_balance") + 1e-9 < amount) return Failure(kErrFunds, Gbk("可取资金不足"));
    occur = -amount;
    name = Gbk("期货转银行");
  } else {
    return Failure(kErrRequest, Gbk("转帐方向错误"));
  }
  // occur is signed as the futures account sees it. With direction "2" and an amount of 500 it is
  // -500, so the bank gains 500 and the three funds columns each lose 500.
  b->balance -= occur;
  for (const char* column : {"enable_balance", "fetch_balance", "rights_balance"}) AddFunds(*a, column, occur);
  Movement m;
  m.date = TodayText();
  m.flag = direction == "1" ? "2041" : "2042";
  m.name = name;
  m.remark = b->name;
  m.occur = occur;
  // Read after AddFunds, so it is the balance that results from this movement.
  m.post = FundsValue(*a, "rights_balance");
  m.serial = ctx.book.NextSerial();
  a->movements.push_back(std::move(m));
  // Records the unsigned amount, unlike the movement's signed occur; in the transfer list only the
  // name tells the direction. Its entrustNo comes from a separate NextSerial call, not from the
  // movement's serial.
  const Transfer& t = Record(ctx, *a, *b, name, amount);
  return OneRow({{"entrust_no", std::to_string(t.entrustNo)}});
}

// Moves no money: the bank balance of this moment is stored as the occur of a new transfer record,
// which TransferRequests later lists as occur_balance.
Outcome BankBalance(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  BankLink* b = CheckedBank(*a, req, &failure);
  if (b == nullptr) return failure;
  if (a->transfers.size() >= kMaxTransfers) return Failure(kErrRequest, Gbk("转帐过多"));
  // The bank answers later: the client finds the balance among its transfer
  // requests under this serial number.
  const Transfer& t = Record(ctx, *a, *b, Gbk("查询银行余额"), b->balance);
  return OneRow({{"serial_no", std::to_string(t.entrustNo)}});
}

Outcome TransferRequests(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  double from = 0;
  // Without a readable number in position_str, all of the account's requests are listed.
  const bool paged = ParseNumber(req.Get("position_str"), &from);
  Outcome o = Table({"fund_account", "entrust_no", "trans_name", "occur_balance", "bank_name", "entrust_time",
                     "entrust_name", "cancel_info", "entrust_status", "position_str"});
  for (const auto& t : a->transfers) {
    // The position itself is excluded: "12" skips serial 12 and those below it, and the list goes
    // on with the next higher one.
    if (paged && static_cast<double>(t.entrustNo) <= from) continue;
    o.table.AddRow();
    o.table.Set("fund_account", a->fundAccount);
    o.table.Set("entrust_no", std::to_string(t.entrustNo));
    o.table.Set("trans_name", t.transName);
    o.table.Set("occur_balance", Money(t.occur));
    o.table.Set("bank_name", t.bankName);
    o.table.Set("entrust_time", t.time);
    o.table.Set("entrust_name", t.entrustName);
    o.table.Set("cancel_info", t.cancelInfo);
    o.table.Set("entrust_status", t.status);
    // Repeats entrust_no as the position, so a client can send back the last row's value to get
    // only newer requests.
    o.table.Set("position_str", std::to_string(t.entrustNo));
  }
  return o;
}

}  // namespace kelv::uppersim
