#pragma once
// The upper functions the simulator serves: one small handler per function in
// one table. A handler reads the checked request, works on the account book
// under its lock and answers with a table or a failure.

#include <cstdint>
#include <string>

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

// Customer login on the synchronous link.
Outcome CustomerLogin(Context& ctx, const Request& req);        // 200
Outcome TradingCodes(Context& ctx, const Request& req);         // 1500
Outcome CombineCheck(Context& ctx, const Request& req);         // 1016
// Funds query.
Outcome FundsQuery(Context& ctx, const Request& req);           // 1508
// Plain order entry.
Outcome OrderEntry(Context& ctx, const Request& req);           // 1004

}  // namespace kelv::uppersim
