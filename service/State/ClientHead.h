#pragma once
// The 80 bytes of text in front of every client request and every reply.
// A reply is always the request's own header with a few fields rewritten, so
// the header is kept as its raw bytes and the fields are read and written in
// place at their fixed offsets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelv {

struct TClientHead {
  static constexpr size_t kSize = 80;
  // Offsets and widths of the fields.
  static constexpr size_t Start = 0;
  static constexpr size_t Compressed = 5;
  static constexpr size_t ReplyFlag = 6;
  static constexpr size_t Account = 7, AccountLen = 8;
  static constexpr size_t Handheld = 15;
  static constexpr size_t MoreData = 16;
  static constexpr size_t Version = 17, VersionLen = 2;
  static constexpr size_t Cipher = 19;
  static constexpr size_t EntryWay = 20;
  static constexpr size_t FuncIdAt = 21, FuncIdLen = 4;
  static constexpr size_t Status = 25;
  static constexpr size_t Length = 26, LengthLen = 5;
  static constexpr size_t Count = 31, CountLen = 5;
  static constexpr size_t Message = 36, MessageLen = 32;
  // Bytes of text the message carries: one byte is always left for the NUL
  // that ends it.
  static constexpr size_t MessageTextLen = MessageLen - 1;

  std::array<char, kSize> Bytes{};

  static TClientHead From(const char* data) {
    TClientHead h;
    for (size_t i = 0; i < kSize; ++i) h.Bytes[i] = data[i];
    return h;
  }

  char& operator[](size_t i) { return Bytes[i]; }
  char operator[](size_t i) const { return Bytes[i]; }
  const char* data() const { return Bytes.data(); }
  std::string_view View() const { return {Bytes.data(), kSize}; }

  // The function id with blanks and control bytes removed at both ends.
  std::string FuncId() const { return Field(FuncIdAt, FuncIdLen, false); }
  // The length field up to a NUL, blanks and control bytes removed at both ends.
  std::string LengthText() const { return Field(Length, LengthLen); }
  // The count field, read the same way.
  std::string CountText() const { return Field(Count, CountLen); }

  // Writes Text over the field, cut to Width; bytes behind a shorter text stay.
  void Put(size_t at, size_t width, std::string_view text) {
    for (size_t i = 0; i < width && i < text.size(); ++i) Bytes[at + i] = text[i];
  }
  // Text written over the start of the message and ended by a NUL, so that
  // the client reads this text and nothing of what its request had there.
  // Text longer than the message holds is cut at a whole character: a client
  // is never handed half of one. Every text a reply carries in the message
  // goes through here.
  void PutMessage(std::string_view text);
  // The field right-aligned in blanks ("    0").
  void PutNumber(size_t at, size_t width, int64_t value);

 private:
  std::string Field(size_t at, size_t width, bool stopAtNul = true) const;
};

}  // namespace kelv
