#include "messaging/communication/SendPrepare.h"

#include <algorithm>
#include <cstring>

#include "messaging/Packet.h"
#include "messaging/communication/FormatterTable.h"

namespace kelv {

TSendPrepare::TSendPrepare() = default;

TSendPrepare::~TSendPrepare() {
  ConnId = 0;
  Account.clear();
  Section = nullptr;
}

void TSendPrepare::SetRequestCopy(std::string_view Body) {
  const std::size_t n = std::min(Body.size(), RequestCopy.size());
  if (n > 0) std::memcpy(RequestCopy.data(), Body.data(), n);
  RequestLen = static_cast<int32_t>(n);
}

std::string TSendPrepare::PrepareAnswer(int32_t UpperFunc) {
  std::string text;
  const TFormatterRow* row = FindFormatter(UpperFunc);
  if (row != nullptr && row->Formatter != nullptr) RunScope(row->Scope, row->Formatter, *this, text);
  return text;
}

TRequestFields::TRequestFields(TSendPrepare& Owner) : owner_(Owner) {
  auto parser = std::make_unique<ServerDef::TNetUnpack>();
  int32_t len = std::clamp(owner_.RequestLen, 0, TSendPrepare::kRequestCopySize);
  parser->Parse(owner_.RequestCopy.data(), len, TSendPrepare::kRequestCopySize);
  owner_.Request = std::move(parser);
}

TRequestFields::~TRequestFields() { owner_.Request.reset(); }

std::string TRequestFields::operator[](int32_t Index) const { return owner_.Request->Field(Index).AsString(); }

int32_t TRequestFields::Count() const { return owner_.Request->Count(); }

}  // namespace kelv
