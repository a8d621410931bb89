#pragma once
// The upper packet: sections of named columns and rows of text values, every
// item ended by the byte 0x01. A section is the column count ("%5d"), the row
// count ("%10d"), the column names, then the rows, each item ended by 0x01.
// There is no escape: names and values never hold 0x00 or 0x01, which is why
// the writer refuses them (a client field must not add columns to a request).
//
// TPack writes a request; TUnpack reads an answer in place: it copies the
// bytes once, turns every terminator into NUL and keeps pointers into that
// copy. Neither class holds a lock; each object belongs to one thread for one
// request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelv {

class TPack;
class TUnpack;
class TUnpackSection;

namespace Packet {

// One item of a parsed answer: a column name or a row's value. Its text lives
// in the TUnpack's copy of the answer and is valid until that TUnpack is
// destroyed or parses again.
class TField {
 public:
  TField(const char* value, std::int32_t length) : value_(value), length_(length) {}

  // The item's NUL-terminated text.
  const char* Value() const { return value_; }
  // The text up to its first NUL byte, without copying.
  std::string_view Text() const;

  // First byte of the text; 0 for an empty item.
  char AsChar() const { return value_[0]; }
  std::string AsString() const { return std::string(Text()); }
  // The text read as a 32-bit integer (see IntegerText); 0 when it is not one.
  std::int32_t AsInteger() const;
  // The text read as a decimal number with "." as separator, blanks allowed
  // around it; 0 when it is not one.
  double AsFloat() const;

 private:
  const char* value_;
  std::int32_t length_;  // bytes up to the item's terminator
};

// The integer rule of the packet counts and of TField::AsInteger: leading
// blanks, then either an optional sign and decimal digits, or hexadecimal
// digits behind "$", "x", "X", "0x" or "0X" (no sign), and nothing after.
// Anything else, and a decimal number outside the 32-bit range, reads as 0.
// Hexadecimal text is a 32-bit pattern: up to eight digits, "$FFFFFFFF" is -1.
std::int32_t IntegerText(std::string_view text);

// Decimal number text with "." as separator whatever the locale; leading and
// trailing blanks allowed; optional sign and exponent. Anything else, an
// empty text, infinity and NaN included, reads as 0.
double FloatText(std::string_view text);

}  // namespace Packet

// ---------------------------------------------------------------- writer --

class TPackSection {
 public:
  TPackSection(const TPackSection&) = delete;
  TPackSection& operator=(const TPackSection&) = delete;

  TPack& Pack() const { return *pack_; }
  std::int32_t ColCount() const { return colCount_; }
  std::int32_t RowCount() const { return rowCount_; }
  std::int32_t NameCount() const { return nameCount_; }
  std::int32_t ValueCount() const { return valueCount_; }

  // Starts the section: the two counts, each ended by 0x01. Nothing later
  // checks the names and values against them; the builder writes exactly
  // Cols names and Cols x Rows values.
  void WriteHeader(std::int32_t cols, std::int32_t rows);

  // Each appends one item; a text holding 0x00 or 0x01 is refused with a
  // SysError and the packet takes no further item.
  void AddName(std::string_view name);
  void AddValue(std::string_view value);
  void AddValue(const char* value) { AddValue(std::string_view(value)); }
  void AddValue(const std::string& value) { AddValue(std::string_view(value)); }
  // Plain decimal text, a minus sign in front of a negative number.
  void AddValue(std::int32_t value);
  // One byte; the character 0 gives the empty value.
  void AddValue(char value);

 private:
  friend class TPack;
  explicit TPackSection(TPack* pack) : pack_(pack) {}

  TPack* pack_;
  std::int32_t colCount_ = 0;
  std::int32_t rowCount_ = 0;
  std::int32_t nameCount_ = 0;
  std::int32_t valueCount_ = 0;
};

class TPack {
 public:
  static constexpr std::int32_t kInitialCapacity = 1024;
  static constexpr std::int32_t kSectionCount = 4;

  TPack();
  ~TPack();
  TPack(const TPack&) = delete;
  TPack& operator=(const TPack&) = delete;

  // The packet is the first DataLen() bytes; Buffer()[DataLen()] is NUL.
  const char* Buffer() const { return buffer_.get(); }
  std::int32_t DataLen() const { return dataLen_; }
  std::int32_t Capacity() const { return capacity_; }
  std::string_view Data() const { return std::string_view(buffer_.get(), static_cast<std::size_t>(dataLen_)); }

  // Capacity grows by delta, the content kept.
  void Grow(std::int32_t delta);

  // Index 0 to 3; the writers all use 0.
  TPackSection& Section(std::int32_t index);
  std::int32_t SectionCount() const { return kSectionCount; }

 private:
  friend class TPackSection;
  // Appends text plus 0x01 with a NUL behind it, growing by the item's
  // length plus 1024 when the item and that NUL would not fit.
  void Append(std::string_view text);
  void CheckItem(std::string_view text);

  std::unique_ptr<char[]> buffer_;
  std::int32_t capacity_ = 0;
  std::int32_t dataLen_ = 0;
  bool refused_ = false;
  // Held in place: a request is built on every client request, and four
  // allocations for sections the writers never use would cost more than
  // the request's own bytes.
  TPackSection sections_[kSectionCount] = {TPackSection(this), TPackSection(this), TPackSection(this),
                                           TPackSection(this)};
};

// ---------------------------------------------------------------- reader --

class TUnpackSection {
 public:
  TUnpackSection(const TUnpackSection&) = delete;
  TUnpackSection& operator=(const TUnpackSection&) = delete;

  TUnpack& Unpack() const { return *unpack_; }
  std::int32_t ColCount() const { return colCount_; }
  std::int32_t RowCount() const { return rowCount_; }
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  // Index in Fields() of the current row's first value.
  std::int32_t RowStart() const { return rowStart_; }
  // The column names at 0 .. C-1, then row r (1 .. R) at r*C .. r*C+C-1.
  const std::vector<Packet::TField>& Fields() const { return fields_; }

  void First();
  void Last();
  void Next();
  void Prior();

  // The current row's value of the first column named exactly `name`.
  // Raises "找不到列 " + name when no column has it, and the list index error
  // when the current row lies past the items (a section without rows).
  const Packet::TField& FieldByName(std::string_view name) const;
  // Raises "列号超出范围: %d" for an index outside 0 .. C-1.
  std::string ColumnName(std::int32_t index) const;

 private:
  friend class TUnpack;
  explicit TUnpackSection(TUnpack* unpack) : unpack_(unpack) {}
  void Reset();
  const Packet::TField& Item(std::int64_t index) const;
  // Index of the first column named exactly `name`; -1 when none of the
  // column names read so far has it.
  std::int32_t ColumnIndex(std::string_view name) const;
  void IndexColumns() const;

  TUnpack* unpack_;
  std::int32_t colCount_ = 0;
  std::int32_t rowCount_ = 0;
  bool eof_ = false;
  bool bof_ = false;
  std::int32_t rowStart_ = 0;
  std::vector<Packet::TField> fields_;
  // The column names hashed once per answer, so that a formatter reading
  // every row by name does not compare every name on every row. Slots hold
  // column index + 1; 0 is free. Built at the first lookup after a parse.
  mutable std::vector<std::int32_t> columnSlots_;
  mutable std::vector<std::int32_t> nameLengths_;  // of each indexed column name
  mutable bool columnsIndexed_ = false;
  // The formatters name their columns with the same literals on every row:
  // the column found for a name's bytes at one address is remembered and
  // only checked again, not searched. Cleared with the index.
  struct TRecentName {
    const char* Name = nullptr;
    std::size_t Length = 0;
    std::int32_t Column = -1;
  };
  static constexpr std::size_t kRecentNames = 32;
  mutable TRecentName recentNames_[kRecentNames];
};

class TUnpack {
 public:
  static constexpr std::int32_t kInitialSections = 4;

  TUnpack();
  ~TUnpack();
  TUnpack(const TUnpack&) = delete;
  TUnpack& operator=(const TUnpack&) = delete;

  // Parses len bytes at data (copied first). Raises a SysError with
  // "解包列个数错误", "解包记录数错误" or "行、列数与实际不符" on malformed data;
  // the sections before the failing one stay complete and readable.
  // Every section is emptied first, so nothing of an earlier answer remains.
  void ParseAnswer(const void* data, std::int32_t len);
  void ParseAnswer(std::string_view data);

  // Index below SectionCapacity(); section 0 exists even before any parse.
  TUnpackSection& Section(std::int32_t index);
  const TUnpackSection& Section(std::int32_t index) const;
  std::int32_t SectionCount() const { return sectionCount_; }
  std::int32_t SectionCapacity() const { return static_cast<std::int32_t>(sections_.size()); }

  // The copy of the last answer, its terminators turned into NUL.
  const char* Buffer() const { return buffer_.get(); }
  std::int32_t BufferLen() const { return bufferLen_; }

 private:
  void ParseSection(TUnpackSection& section, std::int32_t& pos);

  std::unique_ptr<char[]> buffer_;
  std::int32_t bufferLen_ = 0;
  std::int32_t sectionCount_ = 0;
  std::vector<std::unique_ptr<TUnpackSection>> sections_;
};

}  // namespace kelv
