#include "Handlers.h"

#include <cstdio>

#include "platform/Clock.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {
namespace {

// Sorted by upper function; a later function is one more row.
constexpr HandlerEntry kHandlers[] = {
    {200, &CustomerLogin},
    {1004, &OrderEntry},
    {1016, &CombineCheck},
    {1500, &TradingCodes},
    {1508, &FundsQuery},
};

}  // namespace

Handler FindHandler(int32_t upperFunc) {
  for (const auto& e : kHandlers)
    if (e.upperFunc == upperFunc) return e.handler;
  return nullptr;
}

Account* Authenticate(AccountBook& book, const std::string& fundAccount, const std::string& password,
                      Outcome* failure) {
  Account* a = book.FindAccount(fundAccount);
  if (a == nullptr) {
    *failure = Failure(kErrNoAccount, Gbk("资金帐号不存在"));
    return nullptr;
  }
  if (password != a->password) {
    *failure = Failure(kErrPassword, Gbk("客户交易密码错误"));
    return nullptr;
  }
  return a;
}

std::string TodayText() {
  LocalTime t = Now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
  return buf;
}

std::string NowText() {
  LocalTime t = Now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", t.hour, t.minute, t.second);
  return buf;
}

}  // namespace kelv::uppersim
