/*
 * Carries one client request from raw body to upper packet. Both overloads parse the body and pass
 * the result to Prepare, which collects the common values, looks up the dispatch row, chooses a
 * builder and lets TDataPrepare write the packet. Each step that cannot go on records its own
 * failure kind and returns false before the packet is touched, except for a failure inside the
 * build itself.
 */
#include "messaging/TradeFunc/PrepareRequest.h"

#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "messaging/Packet.h"
#include "messaging/ServerDef.h"
#include "messaging/SysError.h"
#include "messaging/TradeFunc/BuilderTable.h"
#include "messaging/TradeFunc/Conversions.h"
#include "messaging/TradeFunc/DataPrepare.h"
#include "messaging/TradeFunc/Dispatch.h"

namespace kelv {

namespace {

// Callers may pass no error object, so each failure path can report without testing for that.
void Fail(TPrepareError* Error, TPrepareFailure Kind, std::string Message = {}) {
  if (Error == nullptr) return;
  Error->Kind = Kind;
  Error->Message = std::move(Message);
}

bool Prepare(std::string_view FuncId, const ServerDef::TNetUnpack& Request, std::string_view Station,
             TPack& Pack, int32_t& UpperFunc, std::string_view CheckField, TPrepareError* Error) {
  // Clears what an earlier call left in a reused error object, so success ends with None.
  if (Error != nullptr) *Error = TPrepareError{};

  TDataPrepareItem item;
  item.OpStation = std::string(Station);
  item.OpEntrustWay.assign(1, '7');  // the entrust way of every request from this gateway
  item.FundAccount = Request.Field(2).AsInteger();
  item.Password = Request.Field(3).AsString();
  // Only a pointer is kept. The request is a local of PrepareRequest and outlives data, which is
  // gone when Prepare returns.
  item.Request = &Request;

  TDataPrepare data;
  data.SetItem(std::move(item));
  data.CheckField = std::string(CheckField);

  try {
    int32_t id = 0;
    // Trimmed first because the integer rule accepts blanks in front but not behind, so "5101 "
    // would otherwise be a bad id.
    if (!TryIntegerText(TrimControl(FuncId), id)) {
      Fail(Error, TPrepareFailure::BadFuncId);
      return false;
    }
    const TDispatchRow* row = FindDispatch(id);
    // An unknown id and a row without a builder both end as an empty ref, and so as NotSent.
    const std::optional<TBuilderRef> ref = row != nullptr ? SelectBuilder(*row, Request) : std::nullopt;
    if (!ref) {
      Fail(Error, TPrepareFailure::NotSent);
      return false;
    }
    const TBuilderSpec* spec = FindBuilder(*ref);
    // Tested before Filled, so a refusing builder without columns is reported as Refused rather
    // than NotBuiltYet.
    if (spec != nullptr && spec->Refused()) {
      UpperFunc = ref->UpperFunc;
      Fail(Error, TPrepareFailure::Refused, std::string(spec->Refusal));
      return false;
    }
    if (spec == nullptr || !spec->Filled()) {
      Fail(Error, TPrepareFailure::NotBuiltYet);
      return false;
    }
    // Set before Build so that the caller still learns which builder raised.
    UpperFunc = ref->UpperFunc;
    data.Build(*spec, Pack);
    return true;
  } catch (const SysError& e) {
    // SysError hands over its text through Message(), the handler below through what(); both then
    // fall through to the final false.
    Fail(Error, TPrepareFailure::BuilderFailed, e.Message());
  } catch (const std::exception& e) {
    Fail(Error, TPrepareFailure::BuilderFailed, e.what());
  }
  return false;
}

}  // namespace

bool PrepareRequest(std::string_view FuncId, const char* Body, int32_t& BodyLen, int32_t BodySize,
                    std::string_view Station, TPack& Pack, int32_t& UpperFunc,
                    std::string_view CheckField, TPrepareError* Error) {
  ServerDef::TNetUnpack request;
  request.Parse(Body, BodyLen, BodySize);
  return Prepare(FuncId, request, Station, Pack, UpperFunc, CheckField, Error);
}

bool PrepareRequest(std::string_view FuncId, std::string_view Body, std::string_view Station, TPack& Pack,
                    int32_t& UpperFunc, std::string_view CheckField, TPrepareError* Error) {
  ServerDef::TNetUnpack request;
  request.Parse(Body);
  return Prepare(FuncId, request, Station, Pack, UpperFunc, CheckField, Error);
}

}  // namespace kelv
