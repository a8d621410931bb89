#pragma once
// The builders of upper requests as data: one row per builder, each a list of
// (column name, value source). A row declares the column count and whether
// the request ends with check_field, so a row filled in later is checked
// against what the upper system expects before it is ever sent.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/TradeFunc/ValueSource.h"

namespace kelv {

struct TColumn {
  std::string_view Name;
  TValueSource Value;
};

// The opening columns most requests share, and the ways a builder departs
// from them. Unset optionals keep the usual value.
struct TCommonForm {
  bool Version = true;           // false: the request starts with identity_type
  bool OpBranchNoSecond = false; // op_branch_no "0" between identity_type and op_entrust_way
  bool Account = true;           // false: no fund_account and no password column
  std::optional<TValueSource> IdentityType;
  std::optional<TValueSource> BranchNo;
  std::optional<TValueSource> FundAccount;
  std::optional<TValueSource> Password;
  std::string_view PasswordName = "password";  // "fund_password" where the eighth column is renamed

  TCommonForm& NoVersion() { Version = false; return *this; }
  TCommonForm& WithOpBranchNo() { OpBranchNoSecond = true; return *this; }
  TCommonForm& NoAccount() { Account = false; return *this; }
  TCommonForm& Identity(TValueSource v) { IdentityType = v; return *this; }
  TCommonForm& Branch(TValueSource v) { BranchNo = v; return *this; }
  TCommonForm& AccountFrom(TValueSource account, TValueSource password) {
    FundAccount = account;
    Password = password;
    return *this;
  }
  TCommonForm& PasswordFrom(TValueSource v) { Password = v; return *this; }
  TCommonForm& PasswordAs(std::string_view name, TValueSource v) {
    PasswordName = name;
    Password = v;
    return *this;
  }
};

inline TCommonForm Common() { return TCommonForm{}; }

// The full column list: the common columns as the form says, the builder's
// own columns, then check_field when the builder has it.
std::vector<TColumn> MakeColumns(const TCommonForm& Form, std::initializer_list<TColumn> Own,
                                 bool CheckField);

// Names the builder among the builders of one upper function (upper function
// 201 has two: the login password and the transfer password).
struct TBuilderRef {
  int32_t UpperFunc = 0;
  int32_t Variant = 0;
  bool operator==(const TBuilderRef&) const = default;
};

struct TBuilderSpec {
  int32_t UpperFunc = 0;
  int32_t Variant = 0;
  std::string_view ClientIds;  // the client functions it serves, for messages
  int32_t Count = 0;           // columns the upper system expects, check_field included
  bool CheckField = true;
  std::vector<TColumn> Columns;  // empty: not built yet, or refused
  // Set (with the reason) for a builder that writes no request at all: the
  // request the upper system is told to expect cannot be made whole, and a
  // guessed one could place an order nobody asked for.
  std::string_view Refusal{};

  bool Filled() const { return !Columns.empty(); }
  bool Refused() const { return !Refusal.empty(); }
  TBuilderRef Ref() const { return {UpperFunc, Variant}; }
};

// Every builder, filled or not; sorted by upper function and variant.
std::span<const TBuilderSpec> BuilderTable();
// nullptr when no builder has that name.
const TBuilderSpec* FindBuilder(TBuilderRef Ref);

// What is wrong with one builder row (empty when nothing): count, names,
// function_id, check_field, sources, a refusal that still has columns.
std::vector<std::string> CheckBuilder(const TBuilderSpec& Spec);

}  // namespace kelv
