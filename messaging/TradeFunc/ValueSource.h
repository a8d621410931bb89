#pragma once
// Where a value of an upper request comes from. Every builder is a list of
// (column name, value source); one evaluator turns a source into the value's
// text, so that the sixty-odd builders are data that can be checked as a whole
// instead of sixty-odd hand-written functions.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelv {

class TDataPrepare;

enum class TSrc : uint8_t {
  Empty,         // the empty value
  Literal,       // Text as it stands ("1", "0", "50", ...)
  OpEntrustWay,  // TDataPrepare::OpEntrustWay
  OpStation,     // TDataPrepare::OpStation
  FundAccount,   // TDataPrepare::FundAccount as decimal text
  Password,      // TDataPrepare::Password
  CheckField,    // TDataPrepare::CheckField (the service's date token)
  FunctionId,    // the builder's own upper function number
  Field,         // [n]: field n as received
  F,             // "F" + field n as received, when field n trimmed is not empty
  Ft,            // "F" + field n trimmed, when that is not empty
  Fr,            // "F" + field n as received, when field n is not empty
  Flip,          // "0" when field n is exactly "1", else "1"
  Is0,           // "1" when field n is exactly "0", else "0"
  Num,           // field n by the packet's integer rule, 0 when not an integer
  Int,           // the same, but a field that is not an integer raises
  Second,        // second byte of field n, empty when shorter
  SecondTrimmed, // second byte of field n trimmed, empty when shorter
  Status,        // MapEntrustStatus of field n
  Combine,       // MapCombineType of field n
  Time,          // TimeAsInt
  Idt,           // "1" when field n starts with "3", "3" when with "2", else empty
  Acct,          // account of the first "acct=pwd" pair of field n
  Pwd,           // password of the first "acct=pwd" pair of field n
  Subst,         // field n, but Text when field n is exactly Match
};

// True for the kinds that read no request field (the only ones allowed as the
// fallback of a conditional source).
bool IsFieldFree(TSrc Kind);

// A test on the request's fields; every part that is set must hold.
struct TCondition {
  enum class TTest : uint8_t { None, NotEmpty, NotBlank };
  int32_t MinCount = 0;     // the request has at least this many fields
  int32_t ExactCount = -1;  // the request has exactly this many (when >= 0)
  TTest Test = TTest::None;
  int32_t Field = 0;        // the field Test looks at

  bool Always() const { return MinCount == 0 && ExactCount < 0 && Test == TTest::None; }
  TCondition And(const TCondition& o) const;
};

TCondition NotEmpty(int32_t Field);   // field as received is not empty
TCondition NotBlank(int32_t Field);   // field without blanks and control bytes is not empty
TCondition AtLeast(int32_t Count);
TCondition Exactly(int32_t Count);

struct TValueSource {
  TSrc Kind = TSrc::Empty;
  int32_t Field = 0;
  std::string_view Text;   // Literal's text; Subst's replacement
  std::string_view Match;  // Subst: the field text that is replaced
  // When the condition does not hold, the value is the fallback instead.
  TCondition When;
  TSrc ElseKind = TSrc::Empty;
  std::string_view ElseText;
};

// Builder-table shorthands.
constexpr TValueSource Src(TSrc Kind, int32_t Field = 0) { return TValueSource{Kind, Field, {}, {}, {}, TSrc::Empty, {}}; }
constexpr TValueSource Lit(std::string_view Text) { return TValueSource{TSrc::Literal, 0, Text, {}, {}, TSrc::Empty, {}}; }
constexpr TValueSource Fld(int32_t Field) { return Src(TSrc::Field, Field); }
// Source when Cond holds, else ElseKind (and ElseText for a literal fallback).
TValueSource When(TValueSource Source, TCondition Cond, TSrc ElseKind, std::string_view ElseText = {});
// The other account of the same client: field n when Cond holds, else the
// request's own account or password.
TValueSource AltAccount(int32_t Field, TCondition Cond);
TValueSource AltPassword(int32_t Field, TCondition Cond);

bool Holds(const TCondition& Cond, const TDataPrepare& Data);
// The value's text. Raises a SysError where the source names a conversion
// that can fail (Int).
std::string Evaluate(const TValueSource& Source, const TDataPrepare& Data, int32_t UpperFunc);

}  // namespace kelv
