// The answer formatters over whatever the upper system may send: a section
// built from the fuzz bytes (the columns the formatters read or any others,
// values of every shape, numbers in odd forms, counts that disagree with the
// items), parsed as the link parses it, with any request copy and account.
//
// Properties: no crash and no undefined behaviour; the only exception that
// leaves PrepareAnswer is a SysError (the link answers any other with -1 too,
// but it would mean a formatter's own fault); the text holds no NUL (values
// are read up to their terminator, request fields end at a NUL and the
// account is cut at one, so no NUL can reach it); its size stays within a
// fixed multiple of the answer plus the per-row echo of the request and the
// account; the same answer formats the same twice; the request parser is
// gone afterwards; a function without formatter, or whose scope writes
// nothing, answers with the empty text; a formatter of the request alone
// never fails; a signed transfer's log line holds no control byte; a token
// answer has its three fields and a token of 20 characters.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "messaging/Cl_crypt32.h"
#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "messaging/communication/communication.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"

namespace {

using namespace kelv;

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Empty() const { return p_ >= end_; }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  uint8_t Byte() { return Empty() ? 0 : *p_++; }
  uint16_t U16() {
    const uint16_t hi = Byte();
    return static_cast<uint16_t>(hi << 8 | Byte());
  }
  std::string Bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Every column some formatter reads.
constexpr std::string_view kKnown[] = {
    "active_flag", "amount_per_hand", "arbi_status", "arbicode", "arbicontract_id", "arbitrage_code",
    "arbitsp_price_diff", "bail_balance", "bank_account", "bank_name", "bank_no", "batch_no", "bear_amount",
    "bk_lower_limit_out", "business_amount", "business_balance", "business_date", "business_flag", "business_name",
    "business_time", "buy_amount", "buy_high_amount", "buy_high_price", "buy_total_amount", "cancel_amount",
    "cancel_info", "cfmmc_key", "change_direction", "client_name", "combine_name", "combine_no", "combine_password",
    "company_id", "compare_price", "confirm_no", "contract_code", "contract_code_sec", "contract_name",
    "contract_type", "credited_type", "curr_date", "curr_datetime", "curr_time", "deliver_bail_balance",
    "deliver_bail_ratio", "downlimited_price", "draw_type", "draw_type_name", "drop_amount", "drop_bail_balance",
    "drop_bail_ratio", "drop_profit", "drop_profit_float", "drop_unit", "dropcu_bail_balance", "dropcu_bail_ratio",
    "enable_amount", "enable_balance", "entrust_amount", "entrust_amount_sec", "entrust_bs", "entrust_bs_sec",
    "entrust_name", "entrust_no", "entrust_status", "entrust_time", "error_message", "exch_risk", "execute_date",
    "fetch_balance", "forceclose_reason_name", "frozen_fare", "fund_account", "futu_average_price",
    "futu_base_ratio", "futu_base_type", "futu_business_no", "futu_business_price", "futu_diff_time",
    "futu_entrust_price", "futu_entrust_prop", "futu_entrust_type", "futu_exch_type", "futu_high_price",
    "futu_impawn_balance", "futu_last_price", "futu_low_price", "futu_open_price", "futu_position_str",
    "futu_price_step", "futu_report_unit", "futures_account", "futures_direction", "group_name", "group_no",
    "hedge_type", "hedge_type_sec", "high_limit_price", "hold_balance", "hold_drop_unit", "hold_profit",
    "hold_profit_float", "hold_unit", "init_date", "interest_balance", "key_id", "leg_num", "limited_amount",
    "low_limit_price", "market_amount", "max_balance", "max_entrust_amount", "max_limit_amount", "min_limit_amount",
    "money_type", "occur_balance", "open_amount", "open_bail_balance", "open_bail_ratio", "open_drop_price",
    "order_no", "position_str", "post_balance", "pre_rights_balance", "pre_square_price", "precont_date",
    "price_mode", "price_type", "price_unit", "real_amount", "real_buy_amount", "real_drop", "real_drop_float",
    "real_hold_balanceA", "real_sale_amount", "remark", "rights_balance", "rowcount", "sale_amount",
    "sale_low_amount", "sale_low_price", "sale_total_amount", "serial_no", "sp_entrust_status", "sp_lossprice_diff",
    "sp_lossprice_type", "sp_profitprice_diff", "sp_profitprice_type", "sp_stoploss", "sp_stoploss_count",
    "sp_stoploss_price", "sp_stopprofit", "sp_stopprofit_count", "sp_stopprofited_price", "spring_amount",
    "spring_contract_code", "spring_entrust_amount", "spring_entrust_bs", "spring_futu_direction",
    "spring_hedge_type", "spring_price", "spring_price_diff", "spring_price_diff_sec", "spring_price_sec",
    "spring_price_type", "spring_price_type_sec", "spring_status", "springed_amount", "springed_count",
    "status_name", "stop_flag", "today_open_amount", "total_count", "trans_name", "treat_status",
    "treat_status_name", "updown_diff", "uplimited_price", "valid_date", "weave_type", "withdrw_count",
    "error_info",
};
constexpr size_t kKnownCount = sizeof kKnown / sizeof kKnown[0];

// Keys of the monitoring-centre answer that unscramble (one of them to the
// empty key, one with blanks around it), under scrambler settings of the
// target's own, so that the answer reaches the token library.
const std::vector<std::string>& ScrambledKeys() {
  static const std::vector<std::string> keys = [] {
    auto d = std::make_shared<DeploymentSettings>();
    d->scramblerC1 = 0x2468;
    d->scramblerC2 = 0x1357;
    d->scramblerFallback = std::string(27, 'F');
    SetDeployment(d);
    return std::vector<std::string>{ScramblePassword("k"), ScramblePassword(std::string(40, 'K')),
                                    ScramblePassword(""), "  " + ScramblePassword("key") + "\t"};
  }();
  return keys;
}

// Numbers as an upper system, a hand-edited table or a broken peer may write them.
constexpr std::string_view kNumbers[] = {
    "0", "-0", "+0", "0.00", "-0.004", "-0.005", "2.675", "1.005", "0.5", "-0.5", "  12.5  ", " -3 ", "+7",
    "1e308", "1.7976931348623157e308", "-1.7976931348623157E+308", "1e309", "4.9e-324", "2.2250738585072014e-308",
    "1e-400", "1e+400", "9.999999999999999e22", "123456789012345678901234567890.125", "0x1F", "$FF", "x7",
    "nan", "NaN", "inf", "-inf", "Infinity", "-", "+", ".", "-.", "1e", "1e+", "e5", "1.2.3", "1,5", "1 2",
    "00000000000000000000000000012.50", "0.000000000000000000000000000000000000001e40", "2147483648",
    "-2147483649", "99999999999999999999", "5e-3", "5E-3", ".5", "5.", "-.5e1", "1_000", "\t3", "3\t",
    "1e-2147483648", "1e2147483647", "1e99999999999999999999", "0e99999", "0.0e-99999",
};
constexpr size_t kNumberCount = sizeof kNumbers / sizeof kNumbers[0];

// TPack refuses 0x00 and 0x01 inside an item.
std::string Clean(std::string s) {
  for (char& c : s) {
    if (c == '\0' || c == '\x01') c = '?';
  }
  return s;
}

// Digits, point and exponent chosen by the input: long, short, tiny, huge.
std::string BuiltNumber(Input& in) {
  const uint8_t shape = in.Byte();
  std::string s;
  if (shape & 1) s += (shape & 2) ? '-' : '+';
  if (shape & 4) s += ' ';
  const size_t intDigits = in.Byte() % 64 + ((shape & 8) ? 300u : 0u);
  const uint8_t seed = in.Byte();
  // Digit k of a run is (seed + k * step) % 10: a window of one fixed run of
  // that step, taken whole rather than digit by digit.
  static const auto run = [](int step) {
    std::string r(400, '0');
    for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<char>('0' + (k * static_cast<size_t>(step)) % 10);
    return r;
  };
  static const std::string sevens = run(7), threes = run(3);
  // seed + 7k = 7 (3 seed + k) and seed + 3k = 3 (7 seed + k), modulo 10.
  s.append(sevens, (3u * seed) % 10, intDigits);
  if (shape & 16) {
    s += '.';
    const size_t frac = in.Byte() % 64 + ((shape & 32) ? 300u : 0u);
    s.append(threes, (7u * seed) % 10, frac);
  }
  if (shape & 64) {
    s += (shape & 128) ? 'E' : 'e';
    const int exponent = static_cast<int8_t>(in.Byte()) * 5;
    s += std::to_string(exponent);
  }
  return s;
}

// Bytes the values of one answer may still take: a long number or run is a
// few input bytes, so without a bound a small input would build an answer of
// hundreds of kilobytes. Set per run from the input's size.
size_t gValueBudget = 0;

std::string BoundedValue(Input& in);

std::string Value(Input& in) {
  std::string v = BoundedValue(in);
  if (v.size() > gValueBudget) v.resize(gValueBudget);
  gValueBudget -= v.size();
  return v;
}

std::string BoundedValue(Input& in) {
  const uint8_t t = in.Byte();
  switch (t % 16) {
    case 1: return Clean(in.Bytes(in.Byte() % 32));
    case 2:
    case 3:
    case 4:
    case 5: return std::string(kNumbers[in.Byte() % kNumberCount]);
    case 6: return BuiltNumber(in);
    case 7: return std::to_string(static_cast<int8_t>(in.Byte()));
    case 8: return std::string(1, static_cast<char>('0' + in.Byte() % 6));  // credited_type, hedge_type
    case 9: return "a|b\r\nc\r\n|";
    case 10: return Gbk("中文") + "\r\n" + Gbk("错误");
    case 11: return std::string(static_cast<size_t>(in.Byte()) * 16, static_cast<char>('A' + t % 26));
    case 12: return std::string(kKnown[in.Byte() % kKnownCount]);
    case 13: return "True";
    case 14: return ScrambledKeys()[in.Byte() % ScrambledKeys().size()];
    default: return std::string();  // also what an exhausted input gives
  }
}

std::string Name(Input& in) {
  const uint8_t t = in.Byte();
  if (t < 200) return std::string(kKnown[t % kKnownCount]);
  return Clean(in.Bytes(in.Byte() % 12));
}

// The columns each formatter reads with plain values, found once by
// answering with no column and adding each one a formatter asks for: an
// answer then has the columns its formatter reads, as the upper system's
// would, instead of every column any formatter reads.
const std::vector<std::string>& ColumnsOf(int32_t upperFunc) {
  static const std::map<int32_t, std::vector<std::string>> found = [] {
    std::map<int32_t, std::vector<std::string>> out;
    const std::string& missing = Gbk("找不到列 ");
    for (const TFormatterRow& row : FormatterTable()) {
      std::vector<std::string>& names = out[row.UpperFunc];
      for (int round = 0; round < 200; ++round) {
        TPack pack;
        TPackSection& s = pack.Section(0);
        s.WriteHeader(static_cast<int32_t>(names.size()), names.empty() ? 0 : 1);
        for (const auto& n : names) s.AddName(n);
        for (size_t i = 0; i < names.size(); ++i) s.AddValue("1");
        TUnpack unpack;
        try {
          unpack.ParseAnswer(pack.Data());
        } catch (const SysError&) {
          break;
        }
        TSendPrepare prepare;
        prepare.SetSection(&unpack.Section(0));
        prepare.LogSink = [](const std::string&, const std::string&) {};
        try {
          prepare.PrepareAnswer(row.UpperFunc);
          break;
        } catch (const SysError& e) {
          const std::string& m = e.Message();
          if (m.compare(0, missing.size(), missing) != 0) break;
          names.push_back(m.substr(missing.size()));
        }
      }
    }
    return out;
  }();
  static const std::vector<std::string> none;
  const auto it = found.find(upperFunc);
  return it == found.end() ? none : it->second;
}

// The answer packet; its section 0 as the link would parse it.
std::string BuildAnswer(Input& in, uint8_t flags, int32_t upperFunc) {
  std::vector<std::string> names;
  switch (flags & 3) {
    case 0:
      names = ColumnsOf(upperFunc);
      for (int i = in.Byte() % 4; i > 0; --i) names.push_back(Name(in));
      if (names.empty()) names.push_back(Name(in));
      std::rotate(names.begin(), names.begin() + static_cast<long>(in.Byte() % names.size()), names.end());
      break;
    case 1:
      for (int i = in.Byte() % 48; i > 0; --i) names.push_back(Name(in));
      break;
    case 2:
      for (int i = in.Byte() % 8; i > 0; --i) names.push_back(Clean(in.Bytes(in.Byte() % 12)));
      break;
    case 3:
      // A name twice: the first of them is the column read. A slice chosen
      // by the input comes twice, then every name once.
      for (size_t k = in.Byte() % kKnownCount, n = 0; n < 24; ++n) names.emplace_back(kKnown[(k + n) % kKnownCount]);
      for (const auto n : kKnown) names.emplace_back(n);
      break;
  }
  const int32_t cols = static_cast<int32_t>(names.size());
  int32_t rows = (flags & 0x80) ? in.U16() % 2000 : in.Byte() % 8;
  // Each value takes a byte of the input at least: rows past the input's
  // end would only repeat empty ones, and make a run cost far more than its
  // input. One row more than the bytes allow keeps the empty values.
  if (cols > 0) rows = std::min<int32_t>({rows, 16000 / cols, static_cast<int32_t>(in.Left() / static_cast<size_t>(cols)) + 1});

  int32_t headCols = cols;
  int32_t headRows = rows;
  if (flags & 4) {
    // Counts that disagree with the items that follow.
    const uint8_t how = in.Byte();
    switch (how % 4) {
      case 0: headCols += static_cast<int8_t>(in.Byte()); break;
      case 1: headRows += static_cast<int8_t>(in.Byte()); break;
      case 2: headRows = INT32_MAX - in.Byte(); break;
      case 3: headCols = -static_cast<int32_t>(in.Byte()); break;
    }
  }

  TPack pack;
  TPackSection& s = pack.Section(0);
  s.WriteHeader(headCols, headRows);
  for (const auto& n : names) s.AddName(n);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) s.AddValue(Value(in));
  std::string packet(pack.Data());
  if (flags & 8) packet += in.Bytes(in.Byte());  // junk or further sections behind it
  return packet;
}

// The waiting request's body as a client may have sent it.
std::string BuildRequest(Input& in, uint8_t mode) {
  switch (mode) {
    case 1: {
      std::string body;
      for (int i = in.Byte() % 24; i > 0; --i) {
        const uint8_t t = in.Byte();
        switch (t % 8) {
          case 0: body += "True"; break;
          case 1: body += " ,x,y"; break;
          case 2: body += "1000123456"; break;
          case 3: body += std::string(static_cast<size_t>(in.Byte()) * 64, 'q'); break;
          case 4: body += in.Bytes(in.Byte() % 24); break;
          case 5: body += "\r\n\x1b[2J\x7f"; break;
          default: break;
        }
        body += '|';
      }
      return body;
    }
    case 2: return in.Bytes(in.U16() % 17000);
    case 3: {
      const size_t gap = in.Byte() % 40 + 1;
      std::string body(TSendPrepare::kRequestCopySize + in.Byte(), 'z');
      for (size_t i = 0; i < body.size(); i += gap) body[i] = '|';
      return body;
    }
    default: return std::string();
  }
}

// The account as the link takes it from the request's 10 bytes: up to a NUL,
// blanks and control bytes removed at both ends.
std::string BuildAccount(Input& in) {
  std::string a = in.Bytes(in.Byte() % 11);
  a = a.substr(0, a.find('\0'));
  return Trimmed(a);
}

struct Outcome {
  std::string text;
  bool failed = false;
  std::string error;
};

struct Logged {
  std::string file;
  std::string line;
};

Outcome Format(int32_t upperFunc, const std::string& packet, bool setCopy, const std::string& request,
               const std::string& account, std::vector<Logged>& logged, TUnpack& unpack) {
  try {
    unpack.ParseAnswer(packet);
  } catch (const SysError&) {
    // The link goes on with what was read before the fault.
  }
  TSendPrepare prepare;
  prepare.SetSection(&unpack.Section(0));
  prepare.SetConnId(0x12345);
  if (setCopy) prepare.SetRequestCopy(request);
  Check(prepare.RequestLen == static_cast<int32_t>(std::min<size_t>(request.size(), TSendPrepare::kRequestCopySize)) ||
        !setCopy);
  prepare.Account = account;
  prepare.AppDir = "/nonexistent/kelv-fuzz";
  prepare.LogSink = [&logged](const std::string& file, const std::string& line) { logged.push_back({file, line}); };

  Outcome o;
  try {
    o.text = prepare.PrepareAnswer(upperFunc);
  } catch (const SysError& e) {
    o.failed = true;
    o.error = e.Message();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "function %d: not a SysError: %s\n", upperFunc, e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "function %d: unknown exception\n", upperFunc);
    std::abort();
  }
  // The request parser is freed on every way out.
  Check(prepare.Request == nullptr);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScrambledKeys();
  Input in(data, size);
  const auto table = FormatterTable();
  const uint8_t pick = in.Byte();
  int32_t upperFunc = pick < 240 ? table[pick % table.size()].UpperFunc : static_cast<int16_t>(in.U16());
  const uint8_t flags = in.Byte();
  const uint8_t copyMode = static_cast<uint8_t>((flags >> 4) & 3);

  // Long values stay possible (a number of hundreds of digits, a run of
  // kilobytes), but their sum grows with the input, not with a few bytes.
  gValueBudget = 2048 + 16 * size;
  const std::string packet = BuildAnswer(in, flags, upperFunc);
  const std::string request = BuildRequest(in, copyMode);
  const std::string account = BuildAccount(in);

  std::vector<Logged> logged;
  TUnpack unpack;
  const Outcome o = Format(upperFunc, packet, copyMode != 0, request, account, logged, unpack);

  // No NUL: see the top of the file.
  Check(o.text.find('\0') == std::string::npos);

  // Bounded: each value is written at most twice, a number at most as wide as
  // the largest double in fixed notation, a line's own fields are a few
  // bytes; the account and the request fields a line writes (up to five: the
  // group formatters write fields 4 to 8) may be repeated on every row, each
  // as long as the request copy.
  const TUnpackSection& s = unpack.Section(0);
  int64_t rows = 0;
  if (s.ColCount() > 0) {
    const int64_t held = static_cast<int64_t>(s.Fields().size()) / s.ColCount() - 1;
    rows = std::clamp<int64_t>(std::min<int64_t>(s.RowCount(), held), 0, INT32_MAX);
  }
  const int64_t copyLen = std::min<int64_t>(static_cast<int64_t>(request.size()), TSendPrepare::kRequestCopySize);
  const int64_t bound = 128 * (static_cast<int64_t>(packet.size()) + 1) +
                        (rows + 1) * (5 * copyLen + static_cast<int64_t>(account.size())) + copyLen + 4096;
  if (static_cast<int64_t>(o.text.size()) > bound) {
    std::fprintf(stderr, "function %d: answer %zu bytes from a %zu-byte answer, %lld rows, %lld-byte copy\n",
                 upperFunc, o.text.size(), packet.size(), static_cast<long long>(rows),
                 static_cast<long long>(copyLen));
    std::abort();
  }

  const TFormatterRow* row = FindFormatter(upperFunc);
  if (row == nullptr || row->Formatter == nullptr || row->Scope == TScope::Nothing) {
    Check(!o.failed && o.text.empty());
  }
  if (row != nullptr && row->Formatter != nullptr && row->Scope == TScope::RequestOnly) Check(!o.failed);
  if (o.failed) Check(!o.error.empty());

  // A token answer is the company (9 bytes at most), the key number and the
  // library's 20 characters, each followed by "|".
  // The company is read from the end, since it is written as sent.
  if (upperFunc == 1532 && !o.failed && !o.text.empty()) {
    const std::string& t = o.text;
    Check(t.size() >= 25 && t.back() == '|' && t[t.size() - 22] == '|');
    const size_t keyEnd = t.size() - 22;
    const size_t keyStart = t.rfind('|', keyEnd - 1);
    Check(keyStart != std::string::npos && keyStart >= 1 && keyStart <= 9 && keyEnd > keyStart + 1);
    for (size_t i = keyStart + 1; i < keyEnd; ++i) Check(t[i] >= '0' && t[i] <= '9');
  }

  // Only the signed transfer writes a line, and only with "True" in field 11.
  Check(logged.size() <= 1);
  for (const Logged& l : logged) {
    Check(upperFunc == 1011);
    for (const char c : l.line) {
      const auto b = static_cast<unsigned char>(c);
      Check(b >= 0x20 && b != 0x7F);
    }
    Check(l.file.rfind("/nonexistent/kelv-fuzz/Log/", 0) == 0);
    Check(l.file.size() == std::strlen("/nonexistent/kelv-fuzz/Log/") + 8 + 6);
    Check(l.file.find("..") == std::string::npos);
  }

  // The same answer and request give the same text (or the same error).
  std::vector<Logged> again;
  TUnpack unpack2;
  const Outcome o2 = Format(upperFunc, packet, copyMode != 0, request, account, again, unpack2);
  Check(o2.failed == o.failed && o2.error == o.error && o2.text == o.text);
  Check(again.size() == logged.size());
  return 0;
}
