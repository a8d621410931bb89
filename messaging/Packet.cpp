#include "messaging/Packet.h"

#include <openssl/crypto.h>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "messaging/SysError.h"
#include "platform/Gbk.h"

namespace kelv {

namespace {

constexpr char kTerminator = '\x01';
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void ThrowIndexError(std::int64_t index) {
  throw SysError("List index out of bounds (" + std::to_string(index) + ")");
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace Packet {

std::int32_t IntegerText(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  if (i == t.size()) return 0;

  std::size_t hexStart = 0;
  if (t[i] == '$' || t[i] == 'x' || t[i] == 'X') {
    hexStart = i + 1;
  } else if (t[i] == '0' && i + 1 < t.size() && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    hexStart = i + 2;
  }
  if (hexStart != 0) {
    if (hexStart == t.size()) return 0;
    std::uint64_t value = 0;
    for (std::size_t k = hexStart; k < t.size(); ++k) {
      if (!IsHexDigit(t[k])) return 0;
      value = value * 16 + static_cast<std::uint64_t>(HexValue(t[k]));
      if (value > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }

  bool negative = false;
  if (t[i] == '+' || t[i] == '-') {
    negative = t[i] == '-';
    ++i;
  }
  if (i == t.size()) return 0;
  std::int64_t value = 0;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (!IsDigit(t[k])) return 0;
    value = value * 10 + (t[k] - '0');
    if (value > static_cast<std::int64_t>(kInt32Max) + 1) return 0;
  }
  if (negative) value = -value;
  if (value > kInt32Max) return 0;
  return static_cast<std::int32_t>(value);
}

double FloatText(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // One optional sign: "+-5" is no number, so it reads as 0 like any other.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return 0;
  }

  // Only plain decimal notation: from_chars alone would also take "inf",
  // "nan" and digits with nothing before the exponent sign's digits.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < t.size() && IsDigit(t[i])) ++i, ++expDigits;
    if (expDigits == 0) return 0;
  }
  if (i != t.size()) return 0;

  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return value;
}

std::string_view TField::Text() const {
  return std::string_view(value_, ::strnlen(value_, static_cast<std::size_t>(length_)));
}

std::int32_t TField::AsInteger() const { return IntegerText(Text()); }

double TField::AsFloat() const { return FloatText(Text()); }

}  // namespace Packet

// ---------------------------------------------------------------- writer --

// Only the bytes up to the NUL behind the packet are ever written, so only
// they are copied, and wiped, when the buffer goes; the rest stays as the
// allocator gave it and is never read.
TPack::TPack() : buffer_(new char[kInitialCapacity]), capacity_(kInitialCapacity) { buffer_[0] = '\0'; }

TPack::~TPack() { OPENSSL_cleanse(buffer_.get(), static_cast<std::size_t>(dataLen_) + 1); }

void TPack::Grow(std::int32_t delta) {
  if (delta < 0) throw std::invalid_argument("TPack::Grow: negative delta");
  if (delta > kInt32Max - capacity_) throw std::length_error("TPack: packet too large");
  const std::int32_t newCapacity = capacity_ + delta;
  std::unique_ptr<char[]> grown(new char[static_cast<std::size_t>(newCapacity)]);
  const std::size_t used = static_cast<std::size_t>(dataLen_) + 1;
  std::memcpy(grown.get(), buffer_.get(), used);
  // Requests carry passwords: the old bytes are wiped before they go back.
  OPENSSL_cleanse(buffer_.get(), used);
  buffer_ = std::move(grown);
  capacity_ = newCapacity;
}

TPackSection& TPack::Section(std::int32_t index) {
  if (index < 0 || index >= kSectionCount) ThrowIndexError(index);
  return sections_[index];
}

namespace {

// True when a byte of text is 0x00 or 0x01: eight bytes at a time, a byte
// being 0 or 1 exactly when it is 0 with its lowest bit cleared.
bool HoldsNulOrTerminator(std::string_view text) {
  constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    w &= ~kLowBits;
    if (((w - kLowBits) & ~w & kHighBits) != 0) return true;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) <= 1) return true;
  }
  return false;
}

}  // namespace

void TPack::CheckItem(std::string_view text) {
  if (!refused_ && HoldsNulOrTerminator(text)) refused_ = true;
  if (refused_) throw SysError(Gbk("打包数据含非法字符"));
}

void TPack::Append(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(kInt32Max - 1024 - 1)) {
    throw std::length_error("TPack: item too large");
  }
  const std::int32_t n = static_cast<std::int32_t>(text.size()) + 1;
  // ">=" keeps room for the NUL that always follows the packet.
  if (n >= capacity_ - dataLen_) Grow(n + 1024);
  char* at = buffer_.get() + dataLen_;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at[text.size()] = kTerminator;
  at[n] = '\0';
  dataLen_ += n;
}

namespace {

// Decimal text of value right-aligned in width bytes, as "%*d" writes it.
char* PutPadded(char* at, std::int32_t value, int width) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  const int len = static_cast<int>(r.ptr - digits);
  if (len < width) at = std::fill_n(at, width - len, ' ');
  return std::copy(digits, r.ptr, at);
}

}  // namespace

void TPackSection::WriteHeader(std::int32_t cols, std::int32_t rows) {
  pack_->CheckItem({});
  colCount_ = cols;
  rowCount_ = rows;
  nameCount_ = 0;
  valueCount_ = 0;
  // "%5d\x01%10d", without the cost of a format string.
  char header[32];
  char* end = PutPadded(header, cols, 5);
  *end++ = kTerminator;
  end = PutPadded(end, rows, 10);
  pack_->Append(std::string_view(header, static_cast<std::size_t>(end - header)));
}

void TPackSection::AddName(std::string_view name) {
  pack_->CheckItem(name);
  pack_->Append(name);
  ++nameCount_;
}

void TPackSection::AddValue(std::string_view value) {
  pack_->CheckItem(value);
  pack_->Append(value);
  ++valueCount_;
}

void TPackSection::AddValue(std::int32_t value) {
  char text[16];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  (void)ec;  // eleven characters always fit
  AddValue(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void TPackSection::AddValue(char value) {
  if (value == '\0') {
    AddValue(std::string_view());
    return;
  }
  AddValue(std::string_view(&value, 1));
}

// ---------------------------------------------------------------- reader --

void TUnpackSection::Reset() {
  colCount_ = 0;
  rowCount_ = 0;
  eof_ = false;
  bof_ = false;
  rowStart_ = 0;
  fields_.clear();
  columnsIndexed_ = false;
}

void TUnpackSection::First() {
  if (rowCount_ != 0) {
    rowStart_ = colCount_;
    eof_ = bof_ = false;
  } else {
    eof_ = bof_ = true;
  }
}

void TUnpackSection::Last() {
  if (rowCount_ != 0) {
    // Only a section that failed to parse can hold counts whose product
    // passes the 32-bit range; its row position then stays out of reach.
    const std::int64_t start = static_cast<std::int64_t>(rowCount_) * colCount_;
    rowStart_ = start > kInt32Max ? kInt32Max : static_cast<std::int32_t>(start);
    eof_ = bof_ = false;
  } else {
    eof_ = bof_ = true;
  }
}

void TUnpackSection::Next() {
  const std::int64_t next = static_cast<std::int64_t>(rowStart_) + colCount_;
  if (next < static_cast<std::int64_t>(fields_.size())) {
    rowStart_ = static_cast<std::int32_t>(next);
    eof_ = bof_ = false;
  } else {
    eof_ = true;
  }
}

void TUnpackSection::Prior() {
  const std::int64_t prior = static_cast<std::int64_t>(rowStart_) - colCount_;
  if (prior < colCount_) {
    bof_ = true;
  } else {
    rowStart_ = static_cast<std::int32_t>(prior);
    eof_ = bof_ = false;
  }
}

const Packet::TField& TUnpackSection::Item(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(fields_.size())) ThrowIndexError(index);
  return fields_[static_cast<std::size_t>(index)];
}

namespace {

std::uint32_t NameHash(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

}  // namespace

void TUnpackSection::IndexColumns() const {
  // Only names actually read count: a section that failed to parse may
  // promise more columns than it holds.
  const std::size_t names = std::min(static_cast<std::size_t>(std::max(colCount_, 0)), fields_.size());
  std::size_t size = 8;
  while (size < 2 * names) size *= 2;
  columnSlots_.assign(size, 0);
  nameLengths_.resize(names);
  for (auto& r : recentNames_) r = TRecentName{};
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < names; ++i) {
    const std::string_view text = fields_[i].Text();
    nameLengths_[i] = static_cast<std::int32_t>(text.size());
    std::size_t k = NameHash(text) & mask;
    for (;; k = (k + 1) & mask) {
      const std::int32_t slot = columnSlots_[k];
      if (slot == 0) {
        columnSlots_[k] = static_cast<std::int32_t>(i) + 1;
        break;
      }
      // A later column of the same name never wins.
      if (fields_[static_cast<std::size_t>(slot - 1)].Text() == text) break;
    }
  }
  columnsIndexed_ = true;
}

std::int32_t TUnpackSection::ColumnIndex(std::string_view name) const {
  if (!columnsIndexed_) IndexColumns();
  const std::size_t mask = columnSlots_.size() - 1;
  for (std::size_t k = NameHash(name) & mask;; k = (k + 1) & mask) {
    const std::int32_t slot = columnSlots_[k];
    if (slot == 0) return -1;
    const std::size_t i = static_cast<std::size_t>(slot - 1);
    if (static_cast<std::size_t>(nameLengths_[i]) == name.size() &&
        std::memcmp(fields_[i].Value(), name.data(), name.size()) == 0) {
      return slot - 1;
    }
  }
}

const Packet::TField& TUnpackSection::FieldByName(std::string_view name) const {
  if (!columnsIndexed_) IndexColumns();
  // The same bytes at the same address as a name found before: its column
  // again, when that column's name is still exactly these bytes (a name
  // holding a NUL never matches, as no column name holds one).
  TRecentName& recent =
      recentNames_[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3 ^ name.size()) % kRecentNames];
  if (!name.empty() && recent.Name == name.data() && recent.Length == name.size() && recent.Column >= 0) {
    const std::size_t i = static_cast<std::size_t>(recent.Column);
    if (static_cast<std::size_t>(nameLengths_[i]) == name.size() &&
        std::memcmp(fields_[i].Value(), name.data(), name.size()) == 0) {
      return Item(static_cast<std::int64_t>(rowStart_) + recent.Column);
    }
  }
  // The name is compared as the NUL-terminated text it would be on the wire.
  const std::string_view wanted = name.substr(0, name.find('\0'));
  const std::int32_t i = ColumnIndex(wanted);
  if (i >= 0) {
    if (!name.empty() && wanted.size() == name.size()) recent = TRecentName{name.data(), name.size(), i};
    return Item(static_cast<std::int64_t>(rowStart_) + i);
  }
  // The names a failed section promised but never held cannot be looked at.
  if (static_cast<std::int64_t>(colCount_) > static_cast<std::int64_t>(fields_.size())) {
    ThrowIndexError(static_cast<std::int64_t>(fields_.size()));
  }
  throw SysError(Gbk("找不到列 ") + std::string(wanted));
}

std::string TUnpackSection::ColumnName(std::int32_t index) const {
  if (index < 0 || index >= colCount_) {
    throw SysError(Gbk("列号超出范围: ") + std::to_string(index));
  }
  return Item(index).AsString();
}

TUnpack::TUnpack() {
  sections_.reserve(kInitialSections);
  for (std::int32_t i = 0; i < kInitialSections; ++i) sections_.emplace_back(new TUnpackSection(this));
}

TUnpack::~TUnpack() = default;

TUnpackSection& TUnpack::Section(std::int32_t index) {
  if (index < 0 || index >= SectionCapacity()) ThrowIndexError(index);
  return *sections_[static_cast<std::size_t>(index)];
}

const TUnpackSection& TUnpack::Section(std::int32_t index) const {
  return const_cast<TUnpack*>(this)->Section(index);
}

void TUnpack::ParseAnswer(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(kInt32Max)) throw std::length_error("TUnpack: answer too large");
  ParseAnswer(data.data(), static_cast<std::int32_t>(data.size()));
}

void TUnpack::ParseAnswer(const void* data, std::int32_t len) {
  if (len < 0 || (len > 0 && data == nullptr)) throw std::invalid_argument("TUnpack::ParseAnswer: bad length");

  // Items of every section point into the old copy: empty them all before
  // that copy goes, so that no section of an earlier answer can be read.
  for (auto& s : sections_) s->Reset();
  sectionCount_ = 0;
  buffer_.reset(new char[static_cast<std::size_t>(len)]);
  bufferLen_ = len;
  if (len > 0) std::memcpy(buffer_.get(), data, static_cast<std::size_t>(len));

  std::int32_t pos = 0;
  while (pos < len) {
    ++sectionCount_;
    const std::int32_t k = sectionCount_ - 1;
    if (k >= SectionCapacity()) sections_.emplace_back(new TUnpackSection(this));
    ParseSection(*sections_[static_cast<std::size_t>(k)], pos);
  }
}

void TUnpack::ParseSection(TUnpackSection& s, std::int32_t& pos) {
  char* const base = buffer_.get();
  const std::int32_t len = bufferLen_;

  // The next item from pos: cut at its terminator, which becomes NUL.
  // False when no terminator follows before the end of the data.
  auto nextItem = [&](std::int32_t& start, std::int32_t& itemLen) {
    void* found = std::memchr(base + pos, kTerminator, static_cast<std::size_t>(len - pos));
    if (found == nullptr) return false;
    char* end = static_cast<char*>(found);
    *end = '\0';
    start = pos;
    itemLen = static_cast<std::int32_t>(end - (base + pos));
    pos += itemLen + 1;
    return true;
  };
  auto countText = [&](std::int32_t start, std::int32_t itemLen) {
    return Packet::IntegerText(std::string_view(base + start, ::strnlen(base + start, static_cast<std::size_t>(itemLen))));
  };

  std::int32_t start = 0;
  std::int32_t itemLen = 0;
  if (nextItem(start, itemLen)) {
    s.colCount_ = countText(start, itemLen);
  } else {
    s.colCount_ = 0;
    pos = len;
  }
  s.rowStart_ = s.colCount_;
  if (s.colCount_ <= 0) throw SysError(Gbk("解包列个数错误"));

  if (nextItem(start, itemLen)) {
    s.rowCount_ = countText(start, itemLen);
  } else {
    s.rowCount_ = 0;
    pos = len;
  }
  if (s.rowCount_ < 0) throw SysError(Gbk("解包记录数错误"));

  // The counts come from outside: the list is reserved only as far as the
  // bytes left could hold items (each takes at least its terminator), so a
  // false count reserves no more than the answer's own size allows.
  const std::int64_t wanted = static_cast<std::int64_t>(s.colCount_) * (static_cast<std::int64_t>(s.rowCount_) + 1);
  s.fields_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(wanted, len - pos)));
  while (static_cast<std::int64_t>(s.fields_.size()) < wanted) {
    if (!nextItem(start, itemLen)) {
      pos = len;
      throw SysError(Gbk("行、列数与实际不符"));
    }
    s.fields_.emplace_back(base + start, itemLen);
  }
  s.First();
}

}  // namespace kelv
