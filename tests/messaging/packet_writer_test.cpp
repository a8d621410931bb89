/*
 * Tests how the packet writer turns counts, names and values into the 0x01-terminated bytes of a
 * request. Calls on a TPackSection append to the one buffer of its TPack, so the order of the
 * calls is the order of the bytes: header, names, values. The tests follow that buffer through
 * growth, where the content and a closing NUL outside DataLen must survive, and through refused
 * items, after which the packet takes nothing more. The last test hands a written packet to the
 * reader.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "platform/Gbk.h"

namespace kelv {
namespace {

using namespace std::string_literals;

// Takes the length from DataLen, not from the closing NUL, so stray bytes inside the data would
// show up in a comparison.
std::string Bytes(const TPack& p) { return std::string(p.Buffer(), static_cast<std::size_t>(p.DataLen())); }

// The four sections exist from the start, and the buffer is NUL-terminated even with no data.
TEST(PacketWriter, NewPacket) {
  TPack p;
  EXPECT_EQ(p.Capacity(), 1024);
  EXPECT_EQ(p.DataLen(), 0);
  EXPECT_EQ(p.Buffer()[0], '\0');
  EXPECT_EQ(p.SectionCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(&p.Section(i).Pack(), &p);
  EXPECT_THROW(p.Section(4), SysError);
  EXPECT_THROW(p.Section(-1), SysError);
}

TEST(PacketWriter, TwoColumnExampleByteForByte) {
  TPack p;
  TPackSection& s = p.Section(0);
  s.WriteHeader(2, 1);
  s.AddName("version");
  s.AddName("fund_account");
  s.AddValue(1);
  s.AddValue("123");
  const std::string expected =
      "    2\x01"
      "         1\x01"
      "version\x01"
      "fund_account\x01"
      "1\x01"
      "123\x01"s;
  ASSERT_EQ(expected.size(), 44u);
  EXPECT_EQ(Bytes(p), expected);
  EXPECT_EQ(p.DataLen(), 44);
  // The closing NUL lies just past the data and is not counted in the 44 bytes.
  EXPECT_EQ(p.Buffer()[44], '\0');
  EXPECT_EQ(s.ColCount(), 2);
  EXPECT_EQ(s.RowCount(), 1);
  EXPECT_EQ(s.NameCount(), 2);
  EXPECT_EQ(s.ValueCount(), 2);
}

// The widths 5 and 10 are minimums: a shorter number is padded on the left, a longer one moves the
// rest along.
TEST(PacketWriter, HeaderWidths) {
  struct Case {
    int cols, rows;
    std::string bytes;
  } cases[] = {
      {11, 1, "   11\x01         1\x01"s},
      {99999, 0, "99999\x01         0\x01"s},
      {100000, 1, "100000\x01         1\x01"s},  // more digits take more characters
      {1, 2147483647, "    1\x01" "2147483647\x01"s},
      {-3, -1, "   -3\x01        -1\x01"s},  // written as given; nothing checks them
  };
  for (const auto& c : cases) {
    TPack p;
    p.Section(0).WriteHeader(c.cols, c.rows);
    EXPECT_EQ(Bytes(p), c.bytes) << c.cols << "/" << c.rows;
    EXPECT_EQ(p.Buffer()[p.DataLen()], '\0');
  }
  TPack p;
  p.Section(0).WriteHeader(11, 1);
  // 5 + 1 + 10 + 1 bytes.
  EXPECT_EQ(p.DataLen(), 17);
}

TEST(PacketWriter, ValueTexts) {
  struct Case {
    const char* what;
    // A callable instead of a value, so that each case picks its own AddValue overload: the char
    // '\0' writes an empty item, the int 0 writes the digit.
    std::function<void(TPackSection&)> add;
    std::string bytes;
  } cases[] = {
      {"empty text", [](TPackSection& s) { s.AddValue(""); }, "\x01"s},
      {"empty std::string", [](TPackSection& s) { s.AddValue(std::string()); }, "\x01"s},
      {"char 0", [](TPackSection& s) { s.AddValue('\0'); }, "\x01"s},
      {"char", [](TPackSection& s) { s.AddValue('B'); }, "B\x01"s},
      {"high char", [](TPackSection& s) { s.AddValue('\xB0'); }, "\xB0\x01"s},
      {"int -5", [](TPackSection& s) { s.AddValue(-5); }, "-5\x01"s},
      {"int 0", [](TPackSection& s) { s.AddValue(0); }, "0\x01"s},
      {"int max", [](TPackSection& s) { s.AddValue(INT_MAX); }, "2147483647\x01"s},
      {"int min", [](TPackSection& s) { s.AddValue(INT_MIN); }, "-2147483648\x01"s},
      {"text unchanged", [](TPackSection& s) { s.AddValue("  a|b  "); }, "  a|b  \x01"s},
      {"gbk text", [](TPackSection& s) { s.AddValue(Gbk("资金账号")); }, Gbk("资金账号") + "\x01"},
      {"name", [](TPackSection& s) { s.AddName("op_branch_no"); }, "op_branch_no\x01"s},
  };
  for (const auto& c : cases) {
    TPack p;
    c.add(p.Section(0));
    EXPECT_EQ(Bytes(p), c.bytes) << c.what;
    EXPECT_EQ(p.Buffer()[p.DataLen()], '\0') << c.what;
  }
}

// Fills the packet so that exactly `room` bytes are left before Capacity.
void FillTo(TPack& p, int room) {
  // The filler's own terminator counts too: a new packet with room 100 needs n = 924, made of 923
  // letters and one 0x01.
  const int n = p.Capacity() - p.DataLen() - room;
  // A failed ASSERT leaves just this helper, not the calling test; gtest also requires a void
  // function for it.
  ASSERT_GE(n, 1);
  p.Section(0).AddValue(std::string(static_cast<std::size_t>(n - 1), 'f'));
  ASSERT_EQ(p.Capacity() - p.DataLen(), room);
  // The filler must not trigger growth itself, or the expected capacities of the caller would be
  // wrong.
  ASSERT_EQ(p.Capacity(), 1024);
}

// An item needs its own bytes plus one for the NUL. If they do not fit, the capacity rises by the
// item's length and another 1024: with 100 bytes left, 99 still fit, while 100 lead to 1024 + 100
// + 1024 = 2148.
TEST(PacketWriter, GrowthAtTheBoundary) {
  struct Case {
    int room;      // Capacity - DataLen before the item
    int itemLen;   // bytes of the item with its 0x01
    int capacity;  // expected afterwards
  } cases[] = {
      {100, 100, 1024 + 100 + 1024},  // no room left for the NUL: grows first
      {100, 99, 1024},                // item and NUL fit exactly
      {100, 101, 1024 + 101 + 1024},
      {1, 1, 1024 + 1 + 1024},        // an empty value at the very end
  };
  for (const auto& c : cases) {
    TPack p;
    FillTo(p, c.room);
    // Copied before the item is added, because growing may move the buffer.
    const std::string before = Bytes(p);
    p.Section(0).AddValue(std::string(static_cast<std::size_t>(c.itemLen - 1), 'x'));
    EXPECT_EQ(p.Capacity(), c.capacity) << c.room << "/" << c.itemLen;
    EXPECT_EQ(p.DataLen(), static_cast<int>(before.size()) + c.itemLen);
    EXPECT_EQ(Bytes(p), before + std::string(static_cast<std::size_t>(c.itemLen - 1), 'x') + "\x01");
    EXPECT_EQ(p.Buffer()[p.DataLen()], '\0');
  }
}

TEST(PacketWriter, GrowKeepsContent) {
  TPack p;
  p.Section(0).WriteHeader(1, 1);
  const std::string before = Bytes(p);
  // A direct Grow adds exactly the amount asked for, without the extra 1024 that adding an item
  // brings.
  p.Grow(10);
  EXPECT_EQ(p.Capacity(), 1034);
  EXPECT_EQ(Bytes(p), before);
  EXPECT_EQ(p.Buffer()[p.DataLen()], '\0');
}

// Header, names and values come to 17 + 3190 + 1987 = 5194 bytes, so the buffer has to grow
// several times between items.
TEST(PacketWriter, LargeRequestGrowsRepeatedly) {
  TPack p;
  TPackSection& s = p.Section(0);
  s.WriteHeader(300, 1);
  std::string expected = "  300\x01         1\x01"s;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "column_" + std::to_string(i);
    s.AddName(name);
    expected += name + "\x01";
  }
  for (int i = 0; i < 300; ++i) {
    s.AddValue(i * 1000);
    expected += std::to_string(i * 1000) + "\x01";
  }
  EXPECT_GT(p.Capacity(), 1024);
  EXPECT_EQ(Bytes(p), expected);
  EXPECT_EQ(p.Buffer()[p.DataLen()], '\0');
}

// The check looks at eight bytes at once: a forbidden byte is found at every
// place of a long item, and no other byte, high ones included, is taken for
// one.
TEST(PacketWriter, ChecksEveryPlaceOfALongItem) {
  // Lengths up to 24 cover three full groups of eight and every possible remainder.
  for (std::size_t len = 1; len <= 24; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      // 0x80 and 0x81 differ from the two forbidden bytes in the top bit alone, and 0x02 is the
      // next value up, so these are the ones a check on whole words could confuse with them.
      for (char b : {'\0', '\x01', '\x02', '\x7F', '\x80', '\x81', '\xFE', '\xFF'}) {
        std::string item(len, 'a');
        item[at] = b;
        const bool refused = b == '\0' || b == '\x01';
        // A packet stays closed after a refusal, so every combination needs a new one.
        TPack p;
        TPackSection& s = p.Section(0);
        s.WriteHeader(1, 1);
        try {
          s.AddName(item);
          EXPECT_FALSE(refused) << "byte " << int(static_cast<unsigned char>(b)) << " at " << at << " of " << len;
          // Compares the last len + 1 bytes, the item and its terminator, and leaves the header
          // out.
          EXPECT_EQ(Bytes(p).substr(Bytes(p).size() - len - 1), item + "\x01");
        } catch (const SysError&) {
          EXPECT_TRUE(refused) << "byte " << int(static_cast<unsigned char>(b)) << " at " << at << " of " << len;
        }
      }
    }
  }
}

// A client field that carries 0x01 would become an extra column of the upper
// request; the writer refuses it, and takes nothing further into the packet.
TEST(PacketWriter, RefusesTerminatorAndNul) {
  struct Case {
    const char* what;
    std::function<void(TPackSection&)> add;
  } cases[] = {
      {"value with 0x01", [](TPackSection& s) { s.AddValue("1\x01" "fund_account"); }},
      {"value that is 0x01", [](TPackSection& s) { s.AddValue("\x01"); }},
      {"value with NUL", [](TPackSection& s) { s.AddValue("12\0" "34"s); }},
      {"std::string value with 0x01", [](TPackSection& s) { s.AddValue(std::string("a\x01")); }},
      {"char 1", [](TPackSection& s) { s.AddValue('\x01'); }},
      {"name with 0x01", [](TPackSection& s) { s.AddName("a\x01" "b"); }},
      {"name with NUL", [](TPackSection& s) { s.AddName("a\0"s); }},
  };
  for (const auto& c : cases) {
    TPack p;
    TPackSection& s = p.Section(0);
    s.WriteHeader(1, 1);
    s.AddName("entrust_no");
    // State before the refused call; the item must leave no partial bytes behind and must not be
    // counted.
    const std::string before = Bytes(p);
    const int names = s.NameCount();
    try {
      c.add(s);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const SysError& e) {
      EXPECT_EQ(e.Message(), Gbk("打包数据含非法字符")) << c.what;
    }
    EXPECT_EQ(Bytes(p), before) << c.what;
    EXPECT_EQ(s.NameCount(), names) << c.what;
    EXPECT_EQ(s.ValueCount(), 0) << c.what;
    EXPECT_EQ(p.Buffer()[p.DataLen()], '\0') << c.what;

    // A caller that swallowed the error still cannot finish the packet.
    EXPECT_THROW(s.AddValue("5"), SysError) << c.what;
    EXPECT_THROW(s.AddValue(5), SysError) << c.what;
    EXPECT_THROW(s.AddName("x"), SysError) << c.what;
    // The refusal holds for the whole packet, so another section is closed as well.
    EXPECT_THROW(p.Section(1).WriteHeader(1, 1), SysError) << c.what;
    EXPECT_EQ(Bytes(p), before) << c.what;
  }
}

// Four columns and one row need eight items, four names and four values, which is what the calls
// write. Text keeps its leading zeros, and the char '\0' comes back as an empty string.
TEST(PacketWriter, WrittenPacketReadsBack) {
  TPack p;
  TPackSection& s = p.Section(0);
  s.WriteHeader(4, 1);
  for (const char* n : {"fund_account", "password", "entrust_amount", "check_field"}) s.AddName(n);
  s.AddValue("000123");
  s.AddValue(Gbk("密码"));
  s.AddValue(-40);
  s.AddValue('\0');

  TUnpack u;
  u.ParseAnswer(p.Buffer(), p.DataLen());
  ASSERT_EQ(u.SectionCount(), 1);
  TUnpackSection& r = u.Section(0);
  EXPECT_EQ(r.ColCount(), 4);
  EXPECT_EQ(r.RowCount(), 1);
  EXPECT_EQ(r.FieldByName("fund_account").AsString(), "000123");
  EXPECT_EQ(r.FieldByName("password").AsString(), Gbk("密码"));
  EXPECT_EQ(r.FieldByName("entrust_amount").AsInteger(), -40);
  EXPECT_EQ(r.FieldByName("check_field").AsString(), "");
}

}  // namespace
}  // namespace kelv
