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
  // The request parser reads the whole copy, not only RequestLen bytes: what
  // lies behind the request must stay blank (NUL), as it was at the start.
  // Only the tail the request before dirtied is cleared again.
  const std::size_t before = static_cast<std::size_t>(std::clamp(RequestLen, 0, kRequestCopySize));
  if (before > n) std::memset(RequestCopy.data() + n, 0, before - n);
  RequestLen = static_cast<int32_t>(n);
  parsedLen_ = -1;
}

std::string TSendPrepare::PrepareAnswer(int32_t UpperFunc) {
  std::string text;
  // The client's text is about as long as the upper answer: one allocation
  // instead of one per doubling.
  if (Section != nullptr) text.reserve(static_cast<std::size_t>(Section->Unpack().BufferLen()));
  const TFormatterRow* row = FindFormatter(UpperFunc);
  if (row != nullptr && row->Formatter != nullptr) RunScope(row->Scope, row->Formatter, *this, text);
  return text;
}

TRequestFields::TRequestFields(TSendPrepare& Owner) : owner_(Owner) {
  if (owner_.Request != nullptr) {
    nested_ = true;
    return;
  }
  int32_t len = std::clamp(owner_.RequestLen, 0, TSendPrepare::kRequestCopySize);
  if (owner_.parsedCopy_ == nullptr || owner_.parsedLen_ != len) {
    auto parser = std::make_unique<ServerDef::TNetUnpack>();
    owner_.parsedLen_ = len;
    parser->Parse(owner_.RequestCopy.data(), len, TSendPrepare::kRequestCopySize);
    owner_.parsedCopy_ = std::move(parser);
  }
  owner_.Request = std::move(owner_.parsedCopy_);
}

// The parser goes back to the answer's keeping, so the next row's formatter
// reads the same fields without parsing again.
TRequestFields::~TRequestFields() {
  if (!nested_) owner_.parsedCopy_ = std::move(owner_.Request);
}

std::string TRequestFields::operator[](int32_t Index) const { return owner_.Request->Field(Index).AsString(); }

int32_t TRequestFields::Count() const { return owner_.Request->Count(); }

}  // namespace kelv
