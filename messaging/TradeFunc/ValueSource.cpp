/*
 * Works out the text of one column of an upper request. TDataPrepare::Build calls Evaluate for
 * each column; Evaluate tests the source's condition with Holds and passes either the source or
 * its fallback to Value, which switches on the kind. The condition and source helpers only fill in
 * plain data, so no request is read until Evaluate runs. When no request is attached, fields read
 * as empty and the field count is 0.
 */
#include "messaging/TradeFunc/ValueSource.h"

#include <string>

#include "messaging/NewFunction.h"
#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "messaging/TradeFunc/Conversions.h"
#include "messaging/TradeFunc/DataPrepare.h"
#include "platform/Gbk.h"

namespace kelv {

// Lists the same kinds as the first switch in Value, and the two must be kept in step. A kind not
// listed here counts as reading a field.
bool IsFieldFree(TSrc Kind) {
  switch (Kind) {
    case TSrc::Empty:
    case TSrc::Literal:
    case TSrc::OpEntrustWay:
    case TSrc::OpStation:
    case TSrc::FundAccount:
    case TSrc::Password:
    case TSrc::CheckField:
    case TSrc::FunctionId:
    case TSrc::Time:
      return true;
    default:
      return false;
  }
}

TCondition TCondition::And(const TCondition& o) const {
  TCondition c = *this;
  // The larger minimum wins, so AtLeast(5).And(AtLeast(8)) needs 8 fields. There is room for only
  // one exact count and one field test, so those set in o replace the ones already here.
  if (o.MinCount > c.MinCount) c.MinCount = o.MinCount;
  if (o.ExactCount >= 0) c.ExactCount = o.ExactCount;
  if (o.Test != TTest::None) {
    c.Test = o.Test;
    c.Field = o.Field;
  }
  return c;
}

TCondition NotEmpty(int32_t Field) {
  TCondition c;
  c.Test = TCondition::TTest::NotEmpty;
  c.Field = Field;
  return c;
}

TCondition NotBlank(int32_t Field) {
  TCondition c;
  c.Test = TCondition::TTest::NotBlank;
  c.Field = Field;
  return c;
}

TCondition AtLeast(int32_t Count) {
  TCondition c;
  c.MinCount = Count;
  return c;
}

TCondition Exactly(int32_t Count) {
  TCondition c;
  c.ExactCount = Count;
  return c;
}

// Source is a copy, so the caller's own source stays unconditional. A condition it already carried
// is replaced, not combined; use And for that.
TValueSource When(TValueSource Source, TCondition Cond, TSrc ElseKind, std::string_view ElseText) {
  Source.When = Cond;
  Source.ElseKind = ElseKind;
  Source.ElseText = ElseText;
  return Source;
}

TValueSource AltAccount(int32_t Field, TCondition Cond) {
  return When(Fld(Field), Cond, TSrc::FundAccount);
}

TValueSource AltPassword(int32_t Field, TCondition Cond) {
  return When(Fld(Field), Cond, TSrc::Password);
}

namespace {

std::string_view FieldText(const TDataPrepare& Data, int32_t n) {
  if (Data.Request == nullptr) return {};
  return std::string_view(Data.Request->Field(n).Value);
}

int32_t FieldCount(const TDataPrepare& Data) { return Data.Request == nullptr ? 0 : Data.Request->Count(); }

std::string Value(TSrc Kind, int32_t n, std::string_view Text, std::string_view Match,
                  const TDataPrepare& Data, int32_t UpperFunc) {
  // Kinds that need no field are answered first and ignore n, which is why a fallback can be
  // evaluated with field 0.
  switch (Kind) {
    case TSrc::Empty: return {};
    case TSrc::Literal: return std::string(Text);
    case TSrc::OpEntrustWay: return Data.OpEntrustWay;
    case TSrc::OpStation: return Data.OpStation;
    // The account has been through an integer, so leading zeros are gone: 00123 is sent as 123.
    case TSrc::FundAccount: return std::to_string(Data.FundAccount);
    case TSrc::Password: return Data.Password;
    case TSrc::CheckField: return Data.CheckField;
    case TSrc::FunctionId: return std::to_string(UpperFunc);
    case TSrc::Time: return std::to_string(TimeAsInt());
    default: break;
  }

  const std::string_view f = FieldText(Data, n);
  switch (Kind) {
    case TSrc::Field: return std::string(f);
    // For " 12 " this gives "F 12 " and Ft gives "F12". A field of blanks only is empty for both,
    // but Fr still puts an "F" in front of it.
    case TSrc::F: return TrimControl(f).empty() ? std::string() : "F" + std::string(f);
    case TSrc::Ft: {
      const std::string_view t = TrimControl(f);
      return t.empty() ? std::string() : "F" + std::string(t);
    }
    case TSrc::Fr: return f.empty() ? std::string() : "F" + std::string(f);
    // The match is exact, so an empty field or " 1" also gives "1".
    case TSrc::Flip: return f == "1" ? "0" : "1";
    case TSrc::Is0: return f == "0" ? "1" : "0";
    case TSrc::Num: return std::to_string(Packet::IntegerText(f));
    case TSrc::Int: {
      int32_t v = 0;
      // The exception leaves Build before anything is written to the packet, and Prepare reports
      // it as BuilderFailed. Num sends "0" for the same text.
      if (!TryIntegerText(f, v)) throw SysError(Gbk("不是有效的整数"));
      return std::to_string(v);
    }
    case TSrc::Second: return f.size() < 2 ? std::string() : std::string(1, f[1]);
    case TSrc::SecondTrimmed: {
      const std::string_view t = TrimControl(f);
      return t.size() < 2 ? std::string() : std::string(1, t[1]);
    }
    case TSrc::Status: return MapEntrustStatus(f);
    case TSrc::Combine: return MapCombineType(f);
    case TSrc::Idt:
      // Only the first byte decides, so "31" gives "1".
      if (!f.empty() && f[0] == '3') return "1";
      if (!f.empty() && f[0] == '2') return "3";
      return {};
    // For "100=abc,200=def" the comma split yields "100=abc", from which Acct takes "100" and Pwd
    // "abc".
    case TSrc::Acct: return GetField(GetField(f, 0, ','), 0, '=');
    case TSrc::Pwd: return GetField(GetField(f, 0, ','), 1, '=');
    case TSrc::Subst: return f == Match ? std::string(Text) : std::string(f);
    default: break;
  }
  // Every kind in TSrc returns above, so this is reached only by a value outside the enumeration,
  // or by a new kind without a case.
  throw SysError("TradeFunc: unknown value source");
}

}  // namespace

bool Holds(const TCondition& Cond, const TDataPrepare& Data) {
  const int32_t count = FieldCount(Data);
  if (count < Cond.MinCount) return false;
  // A negative ExactCount means unset, so 0 is a real demand for a request without fields.
  if (Cond.ExactCount >= 0 && count != Cond.ExactCount) return false;
  switch (Cond.Test) {
    case TCondition::TTest::None: return true;
    // A field holding one blank passes here but fails NotBlank.
    case TCondition::TTest::NotEmpty: return !FieldText(Data, Cond.Field).empty();
    case TCondition::TTest::NotBlank: return !TrimControl(FieldText(Data, Cond.Field)).empty();
  }
  return false;
}

std::string Evaluate(const TValueSource& Source, const TDataPrepare& Data, int32_t UpperFunc) {
  if (!Source.When.Always() && !Holds(Source.When, Data)) {
    // The fallback gets no field number and no Match text, so ElseKind must be a kind that
    // IsFieldFree accepts.
    return Value(Source.ElseKind, 0, Source.ElseText, {}, Data, UpperFunc);
  }
  return Value(Source.Kind, Source.Field, Source.Text, Source.Match, Data, UpperFunc);
}

}  // namespace kelv
