// The five login-type functions the worker runs against the upper system.

#include "messaging/Cl_crypt32.h"
#include "messaging/NewFunction.h"
#include "messaging/communication/AnswerText.h"
#include "platform/Gbk.h"
#include "service/Broadcast/LoginHook.h"
#include "service/GetResult/GetResult.h"

namespace kelv {

namespace {

// Builds the upper calls for each login-type request and turns the upper system's rows into the
// client's "|" separated text. A function reads its inputs with RequestField, adds its own columns
// to CommonColumns and hands them to Exchange with a reader that picks the values out of the rows.
// Dispatch must have set Account, Password, Identity and env_ first. Every Exchange replaces
// ResultCode, and an upper reply also resets Count to 0, so a Count set before a later call is
// lost once that reply arrives.
constexpr char kCrLf[] = "\r\n";

std::string Value(const TUnpackSection& s, const char* name) {
  return s.FieldByName(name).AsString();
}

// The exchange code's second character ("F1" gives "1").
std::string SecondChar(const std::string& s) { return s.size() >= 2 ? s.substr(1, 1) : std::string(); }

// Calls f for every row of the section, in order.
template <class F>
void ForEachRow(TUnpackSection& s, F f) {
  s.First();
  for (int32_t i = 0; i < s.RowCount() && !s.Eof(); ++i) {
    f();
    s.Next();
  }
}

}  // namespace

// Runs local checks, then the upper calls 200, 1500 (for Identity '2') and 1016 in turn. The first
// failure ends the login with Answer empty, so a client never gets the customer's record without
// the last check having passed.
void TServerGetResult::CustomerLogin() {
  if (env_.ClientCount > Settings.MaxClientCount) {
    ResultCode = -1;
    ErrorText = Gbk("该交易站点已达到最大客户连接数");
    return;
  }
  // Old clients are refused only from LowVersionDate on; before that day the version is not looked
  // at.
  if (TodayAsInt() >= env_.LowVersionDate &&
      VersionToInt(RequestField(6)) < env_.MinClientVersion) {
    ResultCode = -1;
    ErrorText = Gbk("请重新下载并安装最新客户端程序");
    return;
  }
  const std::string account = std::to_string(Account);

  // Upper 200: the customer's record.
  Columns c200 = CommonColumns(200, true);
  c200.insert(c200.end(), {{"input_content", "1"},
                           {"password", Password},
                           {"content_type", "0"},
                           {"account_content", account},
                           {"check_field", env_.DateToken}});
  std::string initDate;
  Exchange(200, std::move(c200), [&](TUnpackSection& s) {
    const std::string rights = Value(s, "client_rights");
    const std::string digits = RightsDigits(rights);
    const bool confirmed = Value(s, "tabconfirm_flag") == "1";
    const std::string lastWay = Value(s, "last_op_entrust_way");
    // The order of this list is the reply's layout. The 1016 step replaces entries 10, 11 and 21
    // by number, so an entry put in or taken out before them shifts what it overwrites.
    const std::vector<std::string> fields = {
        env_.ClientExeVersion,
        Value(s, "fund_account"),
        Value(s, "client_name"),
        rights,
        digits.find('8') != std::string::npos ? "1" : "",
        digits.find('7') != std::string::npos ? "1" : "",
        Value(s, "last_date"),
        confirmed ? "1" : "2",
        confirmed ? "1" : "2",
        DateSerialText(),
        Value(s, "message_flag"),
        Value(s, "last_date"),
        Value(s, "init_date"),
        Value(s, "last_op_ip"),
        Value(s, "last_op_station"),
        std::string(1, EntrustWayFromUpper(lastWay.empty() ? '\0' : lastWay[0])),
        Value(s, "login_date"),
        Value(s, "login_time"),
        "2006",
        Value(s, "branch_no"),
        rights.find('M') != std::string::npos ? "1" : "0",
        "",
        ClientIniVersion(env_.AppDir),
        Settings.ShowSpecialService,
        Settings.ShowExchangeRisk,
        Settings.LocalBillMode,
        Settings.ShowFundFee,
        Settings.BillLinkAddress,
        Settings.ShowMarginRatio,
        Settings.LoginNotice,
        Settings.AutoConfirmBill,
        Settings.ShowPositionFee,
        Settings.CheckFundPassword,
    };
    std::string line;
    for (const auto& f : fields) line += f + "|";
    initDate = TrimText(Value(s, "init_date"));
    Answer = line + kCrLf;
  });
  if (ResultCode != 0) {
    // A -1 carries a message from the link or an exception and is passed on as it is. For other
    // codes the text before the first "]" is compared, so "[112011]..." gives "[112011" and is
    // replaced by the plain wording; unknown numbers keep the upper text.
    if (ResultCode != -1) {
      const std::string head = ErrorText.substr(0, ErrorText.find(']'));
      if (head == "[200557") ErrorText = Gbk("资金帐号不存在！");
      else if (head == "[112011") ErrorText = Gbk("客户交易密码错误！");
    }
    Answer.clear();
    return;
  }

  // Upper 1500: the exchange accounts of this kind of customer.
  if (Identity == '2') {
    Columns c1500 = CommonColumns(1500, true);
    c1500.insert(c1500.end(), {{"fund_account", account},
                               {"password", Password},
                               {"request_num", "0"},
                               {"position_str", ""},
                               {"check_field", env_.DateToken}});
    std::string rows;
    if (!Exchange(1500, std::move(c1500), [&](TUnpackSection& s) {
          ForEachRow(s, [&] {
            rows += SecondChar(Value(s, "futu_exch_type")) + "|" + Value(s, "exchange_name") + "|" +
                    Value(s, "futures_account") + "|" + kCrLf;
          });
        })) {
      Answer.clear();
      return;
    }
    Count = 1;
    Answer += rows;
  }

  // Upper 1016: the combined password check.
  std::string scrambled;
  try {
    scrambled = ScramblePassword(Password);
  } catch (const std::exception& e) {
    // A password the scrambler cannot carry is refused, not sent half-made.
    ResultCode = -1;
    ErrorText = e.what();
    Answer.clear();
    return;
  }
  Columns c1016 = CommonColumns(1016, true);
  c1016.insert(c1016.end(), {{"fund_account", account},
                             {"combine_password", scrambled},
                             {"combine_no", RequestField(9)},
                             {"check_type", RequestField(8)},
                             {"valid_date", initDate},
                             {"check_field", env_.DateToken}});
  WipeText(scrambled);
  std::string answer = Answer;
  const bool ok = Exchange(1016, std::move(c1016), [&](TUnpackSection& s) {
    // SetField works on the whole text, but the customer's line has 33 entries, so numbers 10, 11
    // and 21 fall in it and not in the 1500 rows behind it.
    answer = SetField(answer, Value(s, "last_date"), 11, '|');
    const std::string remark = Value(s, "remark");
    const std::string trimmed = TrimText(remark);
    // A blank remark changes nothing. "期货25" goes into entry 21 alone; other remarks also put "1"
    // into entry 10.
    if (!trimmed.empty()) {
      if (trimmed != Gbk("期货25")) answer = SetField(answer, "1", 10, '|');
      answer = SetField(answer, remark, 21, '|');
    }
  });
  if (ok) {
    Count = 1;
    Answer = std::move(answer);
    // The connection may now register for this account's trade reports.
    RecordCustomerLogin(Slot, ClientConn, Account);
  } else {
    Answer.clear();
  }
}

void TServerGetResult::GetBill() {
  const std::string field7 = RequestField(7);
  std::string d = field7;
  if (TrimText(RequestField(6)).empty()) d = "18991231";

  std::string a;
  std::string fundAccount;
  std::string password;
  // Field 9 carries a password for the account in field 8; without it the bill is asked for with
  // the request's own Account and Password. The chosen account is kept in a for the check of the
  // answer.
  if (TrimText(RequestField(9)).empty()) {
    a = std::to_string(Account);
    fundAccount = a;
    password = Password;
  } else {
    a = TrimText(RequestField(8));
    fundAccount = a;
    password = RequestField(9);
  }

  std::string beginDate;
  std::string endDate;
  std::string totalType;
  if (RequestField(6) == "0") {
    beginDate = d;
    endDate = d;
    totalType = "0";
  } else {
    // For a month such as 200704 this asks for 20070401 to 20070430.
    beginDate = TrimText(d) + "01";
    endDate = MonthEnd(d);
    totalType = Settings.MonthBillMode == "1" ? "2" : "0";
  }
  int32_t frame = 0;
  if (!detail::ParseDecimalInt32(TrimText(RequestField(5)), frame)) frame = 0;

  Columns cols = CommonColumns(1521, false);
  cols.insert(cols.end(), {{"fund_account", fundAccount},
                           {"password", password},
                           {"begin_date", beginDate},
                           {"end_date", endDate},
                           {"money_type", "0"},
                           {"total_type", totalType},
                           {"vc_frame", std::to_string(frame)},
                           {"check_field", env_.DateToken}});
  WipeText(password);
  Exchange(1521, std::move(cols), [&](TUnpackSection& s) {
    // The first column's name tells the two kinds of bill apart. The reply shows it too: a frame
    // bill has its vc_frame as second field, a text bill has "e".
    if (s.ColCount() > 0 && s.ColumnName(0) == "l_customer_id") {
      // A frame bill: only the account that asked may read it.
      if (Value(s, "l_customer_id") != a) {
        Answer.clear();
        Count = 0;
        return;
      }
      Answer = "0|" + Value(s, "vc_frame") + "|" + field7 + "|" + "0|" + Value(s, "check_tab_data");
      Count = s.RowCount();
      return;
    }
    // A text bill: whole rows only, as many as the reply can carry.
    std::string text = "0|e|" + field7 + "|" + "0|";
    int32_t sent = 0;
    bool full = false;
    ForEachRow(s, [&] {
      if (full) return;
      const std::string frameText = Value(s, "vc_frame");
      // The 2 stands for CR LF: with 10 bytes left, a row of 8 still fits and a row of 9 does not.
      // full then stays set, so a shorter row further on cannot slip in after the gap.
      if (text.size() + frameText.size() + 2 > static_cast<size_t>(kMaxAnswerSize)) {
        full = true;
        return;
      }
      text += frameText + kCrLf;
      ++sent;
    });
    Answer = std::move(text);
    Count = sent;
  });
}

void TServerGetResult::ChangeGroupClients() {
  const std::string account = std::to_string(Account);
  // Body is overwritten below with one line at a time, because RequestField reads Body; the whole
  // text is kept here. Account and Password were taken by Dispatch before this and serve all
  // lines.
  std::string rest = Body;
  bool anyLine = false;
  for (size_t p = rest.find(kCrLf); p != std::string::npos; p = rest.find(kCrLf)) {
    anyLine = true;
    // Wiped before the new line goes in, since a shorter line could leave the tail of the old one
    // in the buffer.
    WipeText(Body);
    Body = rest.substr(0, p);
    rest.erase(0, p + 2);
    Columns cols = CommonColumns(1023, false);
    cols.insert(cols.end(), {{"fund_account", account},
                             {"password", Password},
                             {"combine_no", RequestField(4)},
                             {"group_no", RequestField(5)},
                             {"fund_account_join", RequestField(6)},
                             {"futu_base_ratio", RequestField(7)},
                             {"order_no", RequestField(8)},
                             {"check_field", env_.DateToken}});
    Exchange(1023, std::move(cols), [&](TUnpackSection&) {
      // Each accepted line replaces the echo of the one before. Body still holds the line that was
      // sent, because the reader runs inside Exchange.
      Count = 1;
      Answer.clear();
      for (int32_t f = 4; f <= 8; ++f) Answer += RequestField(f) + "|";
      Answer += kCrLf;
    });
  }
  WipeText(rest);
  if (!anyLine) {
    // Nothing was sent upstream: that is no success to report.
    ResultCode = -1;
    ErrorText = Gbk("请求数据格式错误");
  }
}

void TServerGetResult::CheckGroupPrice() {
  const std::string group = RequestField(5);
  Columns cols = CommonColumns(1017, false);
  cols.insert(cols.end(), {{"fund_account", std::to_string(Account)},
                           {"password", Password},
                           {"check_field", env_.DateToken}});
  std::vector<std::string> members;
  Exchange(1017, std::move(cols), [&](TUnpackSection& s) {
    std::vector<std::string> found;
    ForEachRow(s, [&] {
      if (Value(s, "credited_type") == "4" && Value(s, "group_no") == group)
        found.push_back(Value(s, "fund_account"));
    });
    // Handed over after the last row, so an exception on the way leaves members empty and no price
    // is asked for. A failed 1017 ends the same way, with its ResultCode left for the reply.
    members = std::move(found);
    Count = 1;
  });
  for (const auto& member : members) {
    // The parameters are not in field order: field 11 is the hedge flag and comes before field 10,
    // the price.
    const std::string amount = CheckMemberPrice(member, RequestField(6), RequestField(7), RequestField(8),
                                           RequestField(9), RequestField(11), RequestField(10));
    Answer += RequestField(4) + "|" + group + "|" + member + "|" + F0(amount) + "|" + kCrLf;
  }
}

std::string TServerGetResult::CheckMemberPrice(const std::string& fundAccount, const std::string& exchType,
                                               const std::string& contractCode, const std::string& direction,
                                               const std::string& entrustBs, const std::string& hedgeFlag,
                                               const std::string& price) {
  Columns cols = CommonColumns(1003, false);
  // Differs from the other calls: the password is empty and no check_field is sent. Exchange type
  // "1" goes out as "F1", and hedge flag "0" as "1", all else as "0".
  cols.insert(cols.end(), {{"fund_account", fundAccount},
                           {"password", ""},
                           {"futu_exch_type", exchType.empty() ? std::string() : "F" + exchType},
                           {"contract_code", contractCode},
                           {"futures_direction", direction},
                           {"entrust_bs", entrustBs},
                           {"futu_entrust_price", price},
                           {"hedge_type", hedgeFlag == "0" ? "1" : "0"}});
  std::string amount;
  const std::string before = ErrorText;
  Exchange(1003, std::move(cols), [&](TUnpackSection& s) { amount = Value(s, "enable_amount"); });
  // Only the link's own -1 answer carries a text here; other codes keep the
  // text of an earlier member.
  if (ResultCode != 0 && ResultCode != -1) ErrorText = before;
  return amount;
}

void TServerGetResult::QueryGroupOrders() {
  const bool detail = RequestField(6) == "1";
  // Field 6 picks the upper function and its futu_entrust_type together: "1" gives 1524 with "5",
  // all else 1504 with "A".
  const int16_t func = detail ? 1524 : 1504;
  const std::string batch = RequestField(5);
  Columns cols = CommonColumns(func, false);
  cols.insert(cols.end(), {{"fund_account", std::to_string(Account)},
                           {"password", Password},
                           {"query_direction", "1"},
                           {"request_num", ""},
                           {"position_str", ""},
                           {"batch_no", batch},
                           {"futu_entrust_type", detail ? "5" : "A"},
                           {"check_field", env_.DateToken}});
  Exchange(func, std::move(cols), [&](TUnpackSection& s) {
    std::string text;
    ForEachRow(s, [&] {
      // The batch number comes from the request, the rest from the row; the exchange type loses
      // its first letter, so "F1" goes out as "1".
      const std::string fields[] = {
          batch,
          Value(s, "entrust_no"),
          Value(s, "fund_account"),
          Value(s, "contract_code"),
          Value(s, "futures_direction"),
          Value(s, "entrust_bs"),
          Value(s, "futu_entrust_price"),
          F0(Value(s, "entrust_amount")),
          Value(s, "hedge_type"),
          Value(s, "entrust_status"),
          Value(s, "status_name"),
          F0(Value(s, "business_amount")),
          F0(Value(s, "cancel_amount")),
          SecondChar(Value(s, "futu_exch_type")),
          Value(s, "futures_account"),
      };
      for (const auto& f : fields) text += f + "|";
      text += kCrLf;
    });
    // Set after the loop, so a row that throws leaves Answer as it was. With no rows the reply is
    // a success with empty text and Count 0.
    Answer = std::move(text);
    Count = s.RowCount();
  });
}

}  // namespace kelv
