// Withdrawals booked ahead: the booking (1051), the withdrawal it allows
// (1052), its cancellation (1053) and the list of bookings (1525); beside
// them the bank numbers (1527) and the floor the funds may not be
// transferred below (1534).
#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// This limit holds per account. Bookings that were paid out or cancelled still count, because the
// handlers here change a booking's status and do not erase it.
constexpr size_t kMaxBookings = 1000;

// This tests the shape only, so "20241399" passes. The fixed width of eight digits is what lets
// BookWithdrawal order two dates by comparing them as strings.
bool IsDate(const std::string& text) {
  return text.size() == 8 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Type "1" alone gets the first name. Another type, or an empty one, gets the second, since
// BookWithdrawal stores draw_type unchecked.
std::string DrawTypeName(const std::string& type) { return Gbk(type == "1" ? "大额取款" : "普通取款"); }

std::string TreatStatusName(const std::string& status) {
  if (status == "1") return Gbk("已取款");
  if (status == "2") return Gbk("已废除");
  return Gbk("待处理");
}

// The request's number is trimmed before it is compared with the stored one. The pointer leads
// into the account itself, so BookedWithdrawal can credit the bank through it.
BankLink* LinkedBank(Account& a, const std::string& bankNo) {
  for (auto& b : a.banks)
    if (b.bankNo == Trim(bankNo)) return &b;
  return nullptr;
}

// The account's waiting booking named by serial_no (and occur_date when the
// request gives one).
Booking* WaitingBooking(Account& a, const Request& req, Outcome* failure) {
  const std::string serial = Trim(req.Get("serial_no"));
  const std::string date = Trim(req.Get("occur_date"));
  for (auto& b : a.bookings) {
    // The serial is compared as text, so "007" does not find booking 7 and a serial that is not a
    // number simply matches nothing.
    if (std::to_string(b.serial) != serial || (!date.empty() && date != b.date)) continue;
    // A booking that was found but already treated has its own failure, apart from "not found",
    // and ends the search.
    if (b.treatStatus != "0") {
      *failure = Failure(kErrRequest, Gbk("预约取款已处理"));
      return nullptr;
    }
    return &b;
  }
  *failure = Failure(kErrRequest, Gbk("预约取款不存在"));
  return nullptr;
}

// The password is compared exactly as it came, without the Trim that the other fields get.
bool FundPasswordMatches(const Account& a, const Request& req, Outcome* failure) {
  if (req.Get("fund_password") == a.fundPassword) return true;
  *failure = Failure(kErrPassword, Gbk("资金密码错误"));
  return false;
}

Outcome SerialAnswer(int64_t serial) {
  return OneRow({{"serial_no", std::to_string(serial)}});
}

}  // namespace

// Records the booking without moving or holding any money. The funds are therefore tested here and
// again in BookedWithdrawal, as the balance may have changed in between. The checks all come
// before the serial is drawn, so a refused request leaves the account as it was.
Outcome BookWithdrawal(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr || !FundPasswordMatches(*a, req, &failure)) return failure;
  if (LinkedBank(*a, req.Get("bank_no")) == nullptr) return Failure(kErrRequest, Gbk("未开通该银行转帐"));
  Booking b;
  b.moneyType = Trim(req.Get("money_type"));
  b.drawType = Trim(req.Get("draw_type"));
  b.bankNo = Trim(req.Get("bank_no"));
  b.precontDate = Trim(req.Get("precont_date"));
  b.validDate = Trim(req.Get("valid_date"));
  b.remark = req.Get("remark");
  if (b.moneyType.empty()) return Failure(kErrRequest, Gbk("币种错误"));
  // Both dates must have the right shape before the comparison means anything. A booking valid for
  // just its own day is allowed.
  if (!IsDate(b.precontDate) || !IsDate(b.validDate) || b.validDate < b.precontDate)
    return Failure(kErrRequest, Gbk("预约日期错误"));
  // ParseNumber has to come first, because the range tests read the value it stores.
  if (!ParseNumber(req.Get("max_balance"), &b.maxBalance) || b.maxBalance <= 0 || b.maxBalance > 1e12)
    return Failure(kErrRequest, Gbk("预约金额错误"));
  // The 1e-9 absorbs rounding in the stored balance: with 99.9999999999 to draw on, a booking of
  // 100 still passes.
  if (FundsValue(*a, "fetch_balance") + 1e-9 < b.maxBalance) return Failure(kErrFunds, Gbk("可取资金不足"));
  if (a->bookings.size() >= kMaxBookings) return Failure(kErrRequest, Gbk("预约取款过多"));
  b.serial = ctx.book.NextSerial();
  b.date = TodayText();
  b.time = NowText();
  a->bookings.push_back(b);
  return SerialAnswer(b.serial);
}

// Pays a waiting booking out to its bank; the answer's serial number is the
// fund movement's.
Outcome BookedWithdrawal(Context& ctx, const Request& req) {
  // The lock is held from the first check to the last change, so the balance that was tested is
  // the one that gets debited.
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr || !FundPasswordMatches(*a, req, &failure)) return failure;
  Booking* b = WaitingBooking(*a, req, &failure);
  if (b == nullptr) return failure;
  if (Trim(req.Get("bank_no")) != b->bankNo) return Failure(kErrRequest, Gbk("银行代码与预约不符"));
  // The link is looked up again because the booking keeps just the bank's number, and the credit
  // below needs the entry itself.
  BankLink* bank = LinkedBank(*a, b->bankNo);
  if (bank == nullptr) return Failure(kErrRequest, Gbk("未开通该银行转帐"));
  double amount = 0;
  if (!ParseNumber(req.Get("occur_balance"), &amount) || amount <= 0) return Failure(kErrRequest, Gbk("取款金额错误"));
  // Less than the booked amount may be drawn, but only once: 3000 drawn on a booking of 5000
  // closes it, and WaitingBooking then refuses a second try for the other 2000.
  if (amount > b->maxBalance + 1e-9) return Failure(kErrRequest, Gbk("取款金额超出预约金额"));
  if (FundsValue(*a, "fetch_balance") + 1e-9 < amount) return Failure(kErrFunds, Gbk("可取资金不足"));
  // No check follows from here on, so a refusal cannot leave the bank credited and the account
  // undebited.
  bank->balance += amount;
  // The three columns fall by the same amount, which keeps them in step with each other.
  for (const char* column : {"enable_balance", "fetch_balance", "rights_balance"}) AddFunds(*a, column, -amount);
  Movement m;
  m.date = TodayText();
  m.flag = "2042";
  m.name = Gbk("预约取款");
  m.remark = req.Get("remark");
  m.occur = -amount;
  // This is read after the debit, so it is the balance left: 10000 less a withdrawal of 3000
  // records 7000.
  m.post = FundsValue(*a, "rights_balance");
  m.serial = ctx.book.NextSerial();
  a->movements.push_back(m);
  b->treatStatus = "1";
  b->executeDate = TodayText();
  return SerialAnswer(m.serial);
}

// Just the status changes. Booking held no funds, so there is nothing to give back.
Outcome CancelBooking(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  Booking* b = WaitingBooking(*a, req, &failure);
  if (b == nullptr) return failure;
  b->treatStatus = "2";
  return SerialAnswer(b->serial);
}

Outcome Bookings(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  const std::string drawType = Trim(req.Get("draw_type"));
  const std::string status = Trim(req.Get("treat_status"));
  const std::string bankNo = Trim(req.Get("en_bank_no"));
  const std::string moneyType = Trim(req.Get("en_money_type"));
  double from = 0;
  // If position_str does not parse as a number, paging is off and no row is skipped for its
  // serial.
  const bool paged = ParseNumber(req.Get("position_str"), &from);
  Outcome o = Table({"serial_no", "money_type", "curr_date", "curr_time", "draw_type", "draw_type_name", "bank_no",
                     "precont_date", "execute_date", "valid_date", "max_balance", "treat_status",
                     "treat_status_name", "remark", "position_str"});
  for (const auto& b : a->bookings) {
    if (!InDateRange(b.date, req.Get("begin_date"), req.Get("end_date"))) continue;
    // An empty filter lets every booking through; a filled one must equal the stored value
    // exactly.
    if ((!drawType.empty() && drawType != b.drawType) || (!status.empty() && status != b.treatStatus) ||
        (!bankNo.empty() && bankNo != b.bankNo) || (!moneyType.empty() && moneyType != b.moneyType))
      continue;
    // The position is the last serial the client already has: 12 skips bookings up to and
    // including 12. Each row carries its own serial as position_str for the next request.
    if (paged && static_cast<double>(b.serial) <= from) continue;
    o.table.AddRow();
    o.table.Set("serial_no", std::to_string(b.serial));
    o.table.Set("money_type", b.moneyType);
    o.table.Set("curr_date", b.date);
    o.table.Set("curr_time", b.time);
    o.table.Set("draw_type", b.drawType);
    o.table.Set("draw_type_name", DrawTypeName(b.drawType));
    o.table.Set("bank_no", b.bankNo);
    o.table.Set("precont_date", b.precontDate);
    o.table.Set("execute_date", b.executeDate);
    o.table.Set("valid_date", b.validDate);
    o.table.Set("max_balance", Money(b.maxBalance));
    o.table.Set("treat_status", b.treatStatus);
    o.table.Set("treat_status_name", TreatStatusName(b.treatStatus));
    o.table.Set("remark", b.remark);
    o.table.Set("position_str", std::to_string(b.serial));
  }
  return o;
}

Outcome BankNumbers(Context& ctx, const Request& req) {
  return BankRows(ctx, req, {"bank_no", "bank_name", "bank_account", "money_type"});
}

Outcome FloorFunds(Context& ctx, const Request& req) {
  auto lock = ctx.book.Lock();
  Outcome failure;
  Account* a = RequestAccount(ctx, req, &failure);
  if (a == nullptr) return failure;
  if (LinkedBank(*a, req.Get("bank_no")) == nullptr) return Failure(kErrRequest, Gbk("未开通该银行转帐"));
  // The floor is read from the account's funds, whichever bank was named; money_type is the
  // request's own value handed back.
  return OneRow(
      {{"bk_lower_limit_out", Money(FundsValue(*a, "bk_lower_limit_out"))}, {"money_type", req.Get("money_type")}});
}

}  // namespace kelv::uppersim
