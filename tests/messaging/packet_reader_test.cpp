/*
 * Tests how the packet reader cuts an answer of 0x01-terminated items into sections, and how its
 * fields turn text into numbers and characters. Section builds the wire form, TUnpack::ParseAnswer
 * copies and cuts it, and the tests then read each TUnpackSection by column name and by moving its
 * row cursor. Names and values share one flat list, so RowStart, the index of the current row's
 * first item, begins at the column count. A failed parse throws SysError but leaves its sections
 * readable, and several tests inspect them afterwards. The last tests build single fields, one
 * under a comma locale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/Packet.h"
#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using namespace std::string_literals;

// One section as the upper system writes it: padded counts, then the items.
std::string Section(int cols, int rows, const std::vector<std::string>& items) {
  // Two ints take at most 11 characters each; with two terminators and the NUL that is 25 bytes,
  // so 40 is enough.
  char head[40];
  std::snprintf(head, sizeof head, "%5d\x01%10d\x01", cols, rows);
  std::string s = head;
  // Items are appended by their std::string length, so a NUL inside an item reaches the reader;
  // the item count is not checked against cols and rows, which lets tests build answers that
  // disagree with their header.
  for (const auto& i : items) s += i + "\x01";
  return s;
}

// The text of the SysError that parsing `data` raises, or nullopt.
std::optional<std::string> ParseError(TUnpack& u, const std::string& data) {
  // The reader comes from the caller because it is still inspected after the throw: the sections
  // read so far, and the failed one, stay in it.
  try {
    u.ParseAnswer(data);
  } catch (const SysError& e) {
    return e.Message();
  }
  return std::nullopt;
}

// Runs `f` and returns the message of its SysError. The fixed text for the case without an
// exception makes a missing error fail the comparison instead of passing unnoticed.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SysError& e) {
    return e.Message();
  }
  return "(no error)";
}

// The reader's messages are GBK bytes, so the expected texts go through Gbk before they are
// compared byte for byte.
const std::string& kColsError() { return Gbk("解包列个数错误"); }
const std::string& kRowsError() { return Gbk("解包记录数错误"); }
const std::string& kMismatch() { return Gbk("行、列数与实际不符"); }

// Four sections exist before anything is parsed. Section() is bounded by the capacity, not by
// SectionCount, so index 0 is reachable with a count of 0 while 4 and -1 throw. An unparsed
// section has both Eof and Bof false although it holds no rows.
TEST(PacketReader, EmptyAnswerReachesNoSection) {
  TUnpack u;
  EXPECT_EQ(u.SectionCapacity(), 4);
  u.ParseAnswer(nullptr, 0);
  EXPECT_EQ(u.SectionCount(), 0);
  const TUnpackSection& s = u.Section(0);
  EXPECT_EQ(&s.Unpack(), &u);
  EXPECT_EQ(s.ColCount(), 0);
  EXPECT_EQ(s.RowCount(), 0);
  EXPECT_TRUE(s.Fields().empty());
  EXPECT_FALSE(s.Eof());
  EXPECT_FALSE(s.Bof());
  EXPECT_THROW(u.Section(4), SysError);
  EXPECT_THROW(u.Section(-1), SysError);
}

TEST(PacketReader, TwoColumnExample) {
  // The literals are split after each \x01 because a hex escape takes in every hex digit that
  // follows: "\x01" joined to "fund_account" would swallow the f.
  const std::string data =
      "    2\x01         1\x01version\x01" "fund_account\x01" "1\x01" "123\x01"s;
  // The items take 6 + 11 + 8 + 13 + 2 + 4 = 44 bytes, terminators included.
  ASSERT_EQ(data.size(), 44u);
  TUnpack u;
  u.ParseAnswer(data.data(), static_cast<int>(data.size()));
  ASSERT_EQ(u.SectionCount(), 1);
  TUnpackSection& s = u.Section(0);
  EXPECT_EQ(s.ColCount(), 2);
  EXPECT_EQ(s.RowCount(), 1);
  ASSERT_EQ(s.Fields().size(), 4u);
  // Names fill indexes 0 and 1 of Fields, so the first row starts at 2, the column count.
  EXPECT_EQ(s.RowStart(), 2);
  EXPECT_FALSE(s.Eof());
  EXPECT_FALSE(s.Bof());
  EXPECT_EQ(s.ColumnName(0), "version");
  EXPECT_EQ(s.ColumnName(1), "fund_account");
  EXPECT_EQ(s.FieldByName("version").AsInteger(), 1);
  EXPECT_EQ(s.FieldByName("fund_account").AsString(), "123");
  // Items are cut in place: every terminator of the copy became NUL.
  EXPECT_EQ(u.BufferLen(), 44);
  EXPECT_EQ(std::memchr(u.Buffer(), '\x01', 44), nullptr);
  // Fields point into the reader's own buffer. The two counts and two names take 6 + 11 + 8 + 13 =
  // 38 bytes, so the value of "version" starts there.
  EXPECT_EQ(s.FieldByName("version").Value(), u.Buffer() + 38);
  // The caller's bytes are left alone.
  EXPECT_EQ(data[5], '\x01');
}

// A header with names but zero rows is a valid answer, and the one state in these tests where Eof
// and Bof are both true right after parsing.
TEST(PacketReader, SectionWithoutRows) {
  TUnpack u;
  u.ParseAnswer(Section(2, 0, {"error_no", "error_info"}));
  ASSERT_EQ(u.SectionCount(), 1);
  TUnpackSection& s = u.Section(0);
  EXPECT_EQ(s.RowCount(), 0);
  EXPECT_EQ(s.Fields().size(), 2u);
  EXPECT_TRUE(s.Eof());
  EXPECT_TRUE(s.Bof());
  EXPECT_EQ(s.RowStart(), 2);
  // The name is found as column 0, but its value would be item RowStart + 0 = 2 of a list of two,
  // hence the list index error. "error_info" gives 2 + 1 = 3 in the same way, while an unknown
  // name gets its own message.
  EXPECT_EQ(ErrorOf([&] { s.FieldByName("error_no"); }), "List index out of bounds (2)");
  EXPECT_EQ(ErrorOf([&] { s.FieldByName("error_info"); }), "List index out of bounds (3)");
  EXPECT_EQ(ErrorOf([&] { s.FieldByName("entrust_no"); }), Gbk("找不到列 ") + "entrust_no");
  EXPECT_EQ(s.ColumnName(1), "error_info");
  // With no row to go to, every move leaves the cursor and both flags as they were.
  s.Next();
  s.Last();
  s.Prior();
  EXPECT_TRUE(s.Eof());
  EXPECT_TRUE(s.Bof());
  EXPECT_EQ(s.RowStart(), 2);
}

// How the counts and the items agree or not; each case is one whole answer.
TEST(PacketReader, CountsAgainstItems) {
  // A section needs cols * (rows + 1) items, names included: 3 columns and 1 row need 6, so five
  // are a mismatch. For 2 columns and 2147483647 rows the product is 4294967296, which would wrap
  // to 0 in 32 bits, so the check must work in a wider range. A count that cannot be read becomes
  // 0, which is an error for columns but a valid empty section for rows.
  struct Case {
    const char* what;
    std::string data;
    std::string error;  // empty: parses
    int cols, rows;     // of section 0 afterwards
    // Size of Fields() afterwards, also for failed cases: complete items read before a mismatch
    // are kept, an item without its terminator is not.
    std::size_t items;
  } cases[] = {
      {"padded counts", Section(2, 1, {"a", "b", "1", "2"}), "", 2, 1, 4},
      {"counts without blanks", "2\x01" "1\x01" "a\x01" "b\x01" "1\x01" "2\x01"s, "", 2, 1, 4},
      {"hex column count", "$2\x01" "0x1\x01" "a\x01" "b\x01" "1\x01" "2\x01"s, "", 2, 1, 4},
      {"letters as row count read as 0 rows", "2\x01" "abc\x01" "a\x01" "b\x01"s, "", 2, 0, 2},
      {"row count with a trailing blank reads as 0", "1\x01" "1 \x01" "a\x01"s, "", 1, 0, 1},
      {"empty items", "2\x01" "1\x01" "\x01\x01\x01\x01"s, "", 2, 1, 4},
      {"column count 0", Section(0, 1, {"a"}), kColsError(), 0, 0, 0},
      {"negative column count", Section(-2, 1, {"a", "b"}), kColsError(), -2, 0, 0},
      {"letters as column count", "ab\x01" "1\x01" "a\x01"s, kColsError(), 0, 0, 0},
      {"column count with a trailing blank", "2 \x01" "0\x01" "a\x01" "b\x01"s, kColsError(), 0, 0, 0},
      {"column count beyond 32 bits", "2147483648\x01" "0\x01" "a\x01"s, kColsError(), 0, 0, 0},
      {"no terminator at all", "    2"s, kColsError(), 0, 0, 0},
      {"single blank", " "s, kColsError(), 0, 0, 0},
      {"single NUL", "\0"s, kColsError(), 0, 0, 0},
      {"row count -1", Section(2, -1, {"a", "b"}), kRowsError(), 2, -1, 0},
      {"no row count terminator", "    2\x01         1"s, kMismatch(), 2, 0, 0},
      {"three columns one row, five items", Section(3, 1, {"a", "b", "c", "1", "2"}), kMismatch(), 3, 1, 5},
      {"last item without terminator", Section(1, 1, {"a"}) + "7", kMismatch(), 1, 1, 1},
      {"row count 2147483647", Section(2, 2147483647, {"a", "b", "1", "2", "3"}), kMismatch(), 2, 2147483647, 5},
      {"both counts at the 32-bit limit", Section(2147483647, 2147483647, {"a"}), kMismatch(), 2147483647, 2147483647,
       1},
  };
  for (const auto& c : cases) {
    // A new reader for each case keeps one case's sections out of the next.
    TUnpack u;
    const auto error = ParseError(u, c.data);
    if (c.error.empty()) {
      // The message is converted to UTF-8 so that an unexpected error is legible in the test
      // output.
      EXPECT_FALSE(error.has_value()) << c.what << ": " << GbkToUtf8(error.value_or(""));
    } else {
      EXPECT_EQ(error.value_or("(no error)"), c.error) << c.what;
    }
    // The section that failed is counted too.
    EXPECT_EQ(u.SectionCount(), 1) << c.what;
    const TUnpackSection& s = u.Section(0);
    EXPECT_EQ(s.ColCount(), c.cols) << c.what;
    EXPECT_EQ(s.RowCount(), c.rows) << c.what;
    EXPECT_EQ(s.Fields().size(), c.items) << c.what;
    if (!c.error.empty()) {
      // A failed section keeps what was read, stands where a new one stands.
      EXPECT_EQ(s.RowStart(), c.cols) << c.what;
      EXPECT_FALSE(s.Eof()) << c.what;
      EXPECT_FALSE(s.Bof()) << c.what;
    }
  }
}

TEST(PacketReader, SeveralSections) {
  // Sections follow each other without a separator; the counts of one tell where the next begins.
  TUnpack u;
  u.ParseAnswer(Section(1, 1, {"error_no", "0"}) + Section(2, 2, {"a", "b", "1", "2", "3", "4"}));
  ASSERT_EQ(u.SectionCount(), 2);
  EXPECT_EQ(u.Section(0).FieldByName("error_no").AsInteger(), 0);
  TUnpackSection& s1 = u.Section(1);
  EXPECT_EQ(s1.FieldByName("b").AsString(), "2");
  s1.Next();
  // Next moved RowStart from 2 to 4, and item 4 of a, b, 1, 2, 3, 4 is "3".
  EXPECT_EQ(s1.FieldByName("a").AsString(), "3");

  // Five sections exceed the initial capacity of four. The capacity grows to exactly five, and
  // every section must still refer back to its reader after the growth.
  std::string five;
  for (int i = 0; i < 5; ++i) five += Section(1, 1, {"n", std::to_string(i * 10)});
  u.ParseAnswer(five);
  ASSERT_EQ(u.SectionCount(), 5);
  EXPECT_EQ(u.SectionCapacity(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(&u.Section(i).Unpack(), &u);
    EXPECT_EQ(u.Section(i).FieldByName("n").AsInteger(), i * 10) << i;
  }
}

// Anything after a complete section is taken as the start of another one, even a line end or a
// single NUL. The parse then fails and SectionCount is 2, but the first section stays fully
// readable. The lone "3" with its terminator passes as a column count and fails for want of a row
// count.
TEST(PacketReader, TrailingBytesAfterACompleteSection) {
  struct Case {
    const char* what;
    std::string tail;
    std::string error;
  } cases[] = {
      {"NUL", "\0"s, kColsError()},
      {"blank", " "s, kColsError()},
      {"CR LF", "\r\n"s, kColsError()},
      {"a lone count", "3\x01"s, kMismatch()},
  };
  for (const auto& c : cases) {
    TUnpack u;
    EXPECT_EQ(ParseError(u, Section(1, 1, {"entrust_no", "88"}) + c.tail).value_or("(no error)"), c.error) << c.what;
    EXPECT_EQ(u.SectionCount(), 2) << c.what;
    TUnpackSection& s = u.Section(0);
    EXPECT_EQ(s.FieldByName("entrust_no").AsInteger(), 88) << c.what;
    EXPECT_FALSE(s.Eof()) << c.what;
  }
}

// A reader can be used again. The capacity reached earlier stays at 6, while SectionCount drops to
// 1 and the unused sections are emptied, so that no names or values of the old answer show
// through.
TEST(PacketReader, ParseAgainForgetsTheEarlierAnswer) {
  TUnpack u;
  std::string six;
  for (int i = 0; i < 6; ++i) six += Section(1, 1, {"n", "x"});
  u.ParseAnswer(six);
  ASSERT_EQ(u.SectionCount(), 6);
  u.ParseAnswer(Section(1, 0, {"m"}));
  EXPECT_EQ(u.SectionCount(), 1);
  EXPECT_EQ(u.SectionCapacity(), 6);
  EXPECT_EQ(u.Section(0).ColumnName(0), "m");
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(u.Section(i).ColCount(), 0) << i;
    EXPECT_TRUE(u.Section(i).Fields().empty()) << i;
  }
  // A reused section that fails starts from a new section's state.
  EXPECT_EQ(ParseError(u, Section(1, 0, {"m"}) + Section(2, 1, {"a"})), kMismatch());
  EXPECT_EQ(u.Section(0).ColumnName(0), "m");
  EXPECT_EQ(u.Section(1).Fields().size(), 1u);
  EXPECT_FALSE(u.Section(1).Eof());
  EXPECT_FALSE(u.Section(1).Bof());
}

TEST(PacketReader, Navigation) {
  TUnpack u;
  u.ParseAnswer(Section(2, 3, {"no", "name", "1", "a", "2", "b", "3", "c"}));
  TUnpackSection& s = u.Section(0);
  // Reads the row number through the data, so a step checks that lookups follow the cursor and not
  // just that RowStart moved.
  auto row = [&] { return s.FieldByName("no").AsInteger(); };

  // Each step continues from the state the one before left. Eof turns true when Next is called on
  // the last row, not on reaching it, and the cursor stays on row 3; Bof does the same for Prior
  // on row 1. A move that succeeds, First and Last included, clears both flags.
  struct Step {
    const char* op;
    int row;
    bool eof, bof;
  } steps[] = {
      {"", 1, false, false},       {"Next", 2, false, false},  {"Next", 3, false, false},
      {"Next", 3, true, false},    {"Next", 3, true, false},   {"Prior", 2, false, false},
      {"Last", 3, false, false},   {"Prior", 2, false, false}, {"Prior", 1, false, false},
      {"Prior", 1, false, true},   {"Prior", 1, false, true},  {"Next", 2, false, false},
      {"First", 1, false, false},  {"Prior", 1, false, true},  {"Last", 3, false, false},
  };
  for (const auto& st : steps) {
    // A std::string makes the comparisons below compare text instead of pointers.
    const std::string op = st.op;
    if (op == "Next") s.Next();
    if (op == "Prior") s.Prior();
    if (op == "First") s.First();
    if (op == "Last") s.Last();
    EXPECT_EQ(row(), st.row) << op;
    // The names take the place of a row 0, so row 3 of two columns starts at item 6.
    EXPECT_EQ(s.RowStart(), st.row * 2) << op;
    EXPECT_EQ(s.Eof(), st.eof) << op;
    EXPECT_EQ(s.Bof(), st.bof) << op;
  }

  // The usual reading loop visits every row once.
  std::vector<std::string> names;
  // The steps above end on the last row, so the loop has to rewind first.
  s.First();
  // Eof is still false on the last row, so "c" is read before the following Next ends the loop.
  while (!s.Eof()) {
    names.push_back(s.FieldByName("name").AsString());
    s.Next();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

// Moves on a section whose counts are far beyond its data. Rows times columns does not fit an int
// here, so Last must not produce a wrapped index, and every later lookup must throw instead of
// reading outside the two items.
TEST(PacketReader, NavigationOfAFailedSectionStaysInBounds) {
  TUnpack u;
  EXPECT_TRUE(ParseError(u, Section(2147483647, 2147483647, {"a", "b"})).has_value());
  TUnpackSection& s = u.Section(0);
  s.Last();
  EXPECT_EQ(s.RowStart(), 2147483647);
  s.Next();
  EXPECT_TRUE(s.Eof());
  s.Prior();
  EXPECT_THROW(s.FieldByName("a"), SysError);
  EXPECT_THROW(s.FieldByName("zz"), SysError);
  // Column 5 is below ColCount, but the data ends after two names.
  EXPECT_THROW(s.ColumnName(5), SysError);
}

// A repeated column name is allowed in an answer. Lookup is exact: other case, a trailing blank, a
// prefix and the empty name all count as not found.
TEST(PacketReader, FieldLookup) {
  TUnpack u;
  u.ParseAnswer(Section(3, 1, {"fund_account", "fund_account", "money_type", "111", "222", "0"}));
  TUnpackSection& s = u.Section(0);
  // The first column of a name wins; names compare exactly.
  EXPECT_EQ(s.FieldByName("fund_account").AsString(), "111");
  for (const char* other : {"Fund_Account", "FUND_ACCOUNT", "fund_account ", "fund", ""}) {
    EXPECT_EQ(ErrorOf([&] { s.FieldByName(other); }), Gbk("找不到列 ") + other) << other;
  }
  EXPECT_EQ(s.FieldByName(Gbk("money_type")).AsChar(), '0');
}

// The first column of a name by a plain scan of the names, the way a reader
// without an index finds it; -1 when none has it.
int FirstColumnNamed(const TUnpackSection& s, std::string_view name) {
  // A section that failed to parse may promise more columns than it has items, so the scan stops
  // at whichever ends first.
  const int names = std::min<int>(s.ColCount(), static_cast<int>(s.Fields().size()));
  for (int i = 0; i < names; ++i) {
    if (s.Fields()[static_cast<std::size_t>(i)].Text() == name) return i;
  }
  return -1;
}

// Compares FieldByName with the plain scan above over 300 generated answers, on every row of each.
TEST(PacketReader, FieldLookupMatchesAScanOfTheNamesOnEveryRow) {
  // Names from a small alphabet, so that answers repeat names, share hash
  // slots and hold empty names and names cut by a NUL byte.
  std::srand(29);
  const std::vector<std::string> alphabet = {"", "a", "b", "ab", "ba", "a\0b"s, "fund_account",
                                             Gbk("资金"), "entrust_no", "x\x80y"};
  TUnpack u;
  for (int round = 0; round < 300; ++round) {
    // Every third round has up to 200 columns named c0 to c149, the others up to 12 columns from
    // the alphabet.
    const int cols = 1 + std::rand() % (round % 3 == 0 ? 200 : 12);
    const int rows = std::rand() % 4;
    std::vector<std::string> items;
    for (int c = 0; c < cols; ++c) {
      items.push_back(round % 3 == 0 ? "c" + std::to_string(std::rand() % 150)
                                     : alphabet[static_cast<std::size_t>(std::rand()) % alphabet.size()]);
    }
    for (int r = 0; r < rows; ++r) {
      // A value spells its own zero-based row and column, such as "2:5", so a wrong hit shows
      // which cell was read.
      for (int c = 0; c < cols; ++c) items.push_back(std::to_string(r) + ":" + std::to_string(c));
    }
    // Every answer is read by the same reader: nothing of the one before may
    // steer the lookup.
    u.ParseAnswer(Section(cols, rows, items));
    TUnpackSection& s = u.Section(0);
    std::vector<std::string> wanted(alphabet.begin(), alphabet.end());
    // Adds c0, c7 and so on up to c147, a mix of names that an answer may or may not contain.
    for (int k = 0; k < 150; k += 7) wanted.push_back("c" + std::to_string(k));
    // The cursor advances together with r. An answer without rows skips the loop, since there even
    // a known name has no value to return.
    for (int r = 1; r <= rows; ++r, s.Next()) {
      for (const std::string& name : wanted) {
        // A searched name ends at its first NUL, as a column name does: "a\0b" looks for "a", and
        // the error message carries the shortened name too.
        const std::string_view text = std::string_view(name).substr(0, name.find('\0'));
        const int col = FirstColumnNamed(s, text);
        if (col < 0) {
          EXPECT_EQ(ErrorOf([&] { s.FieldByName(name); }), Gbk("找不到列 ") + std::string(text)) << round;
        } else {
          EXPECT_EQ(s.FieldByName(name).AsString(), std::to_string(r - 1) + ":" + std::to_string(col))
              << round << " " << name;
        }
      }
    }
  }
}

TEST(PacketReader, FieldLookupReadsTheNameEveryTime) {
  // One buffer whose bytes change between lookups: each lookup finds the
  // column its bytes name now, whatever the buffer named before.
  TUnpack u;
  u.ParseAnswer(Section(3, 1, {"ab", "cd", "a", "1", "2", "3"}));
  TUnpackSection& s = u.Section(0);
  char name[3] = {'a', 'b', '\0'};
  const std::string_view view(name, 2);
  // The view keeps its address and length throughout, so a lookup that remembered either instead
  // of the bytes would go on returning this first column.
  EXPECT_EQ(s.FieldByName(view).AsString(), "1");
  name[0] = 'c';
  name[1] = 'd';
  EXPECT_EQ(s.FieldByName(view).AsString(), "2");
  // Now "a" and a NUL: read as the name "a".
  name[0] = 'a';
  name[1] = '\0';
  EXPECT_EQ(s.FieldByName(view).AsString(), "3");
  name[1] = 'b';
  EXPECT_EQ(s.FieldByName(view).AsString(), "1");
}

TEST(PacketReader, FieldLookupInASectionMissingNames) {
  // The header promises four columns, the data holds two names: a name
  // among them is found; any other cannot be ruled out and raises the list
  // index error where the names end.
  TUnpack u;
  EXPECT_TRUE(ParseError(u, Section(4, 1, {"a", "b"})).has_value());
  TUnpackSection& s = u.Section(0);
  EXPECT_EQ(ErrorOf([&] { s.FieldByName("zz"); }), "List index out of bounds (2)");
  // "b" is column 1 and the row starts at item 4, so its value would be item 5.
  EXPECT_EQ(ErrorOf([&] { s.FieldByName("b"); }), "List index out of bounds (5)");
  // The same reader now gets a complete answer that has "zz"; the failed lookup before must not
  // make it count as missing.
  u.ParseAnswer(Section(2, 1, {"zz", "b", "1", "2"}));
  EXPECT_EQ(u.Section(0).FieldByName("zz").AsString(), "1");
  EXPECT_EQ(u.Section(0).FieldByName("b").AsString(), "2");
}

// Column names can be read without any rows. The index must lie from 0 to ColCount - 1, and the
// message for one outside carries the number.
TEST(PacketReader, ColumnNameRange) {
  TUnpack u;
  u.ParseAnswer(Section(3, 0, {"a", "b", "c"}));
  const TUnpackSection& s = u.Section(0);
  EXPECT_EQ(s.ColumnName(0), "a");
  EXPECT_EQ(s.ColumnName(2), "c");
  EXPECT_EQ(ErrorOf([&] { s.ColumnName(-1); }), Gbk("列号超出范围: ") + "-1");
  EXPECT_EQ(ErrorOf([&] { s.ColumnName(3); }), Gbk("列号超出范围: ") + "3");
}

TEST(PacketReader, ItemWithNulEndsAtTheNul) {
  TUnpack u;
  // A NUL does not separate items, so the header's count of four still holds; it just ends the
  // text of its item. "12\0" and "34" are separate literals because "\034" would be one octal
  // escape.
  u.ParseAnswer(Section(2, 1, {"a\0x"s, "b", "12\0" "34"s, ""}));
  TUnpackSection& s = u.Section(0);
  EXPECT_EQ(s.ColumnName(0), "a");
  EXPECT_EQ(s.FieldByName("a").AsString(), "12");
  EXPECT_EQ(s.FieldByName("a").AsInteger(), 12);
  EXPECT_EQ(s.FieldByName("b").AsChar(), '\0');
  EXPECT_EQ(s.FieldByName("b").AsString(), "");
}

// Each test reads the field within the expression that builds it, while the text behind c_str() is
// still alive.
Packet::TField FieldOf(const std::string& text) {
  // TField reads NUL-terminated text; c_str() gives that.
  return Packet::TField(text.c_str(), static_cast<std::int32_t>(text.size()));
}

TEST(PacketField, AsInteger) {
  // Leading blanks are skipped, then comes either a decimal with at most one sign or an unsigned
  // hex number after $, x or 0x. Anything else gives 0 without an error, so a caller cannot tell
  // bad text from a real zero; a trailing blank or a leading tab is enough. Decimals outside 32
  // bits also give 0, while eight hex digits are taken as a bit pattern: $FFFFFFFF is -1.
  struct Case {
    std::string text;
    int value;
  } cases[] = {
      {"42", 42},
      {" 42", 42},
      {"   42", 42},
      {"42 ", 0},
      {"", 0},
      {" ", 0},
      {"-7", -7},
      {"+7", 7},
      {"-", 0},
      {"+", 0},
      {"- 7", 0},
      {"+-5", 0},
      {"-+5", 0},
      {"--1", 0},
      {"+-1", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 0},
      {"-2147483649", 0},
      {"99999999999999999999", 0},
      {"$1F", 31},
      {"$1f", 31},
      {"x10", 16},
      {"X10", 16},
      {"0x10", 16},
      {"0X10", 16},
      {" $10", 16},
      {"$", 0},
      {"0x", 0},
      {"-$10", 0},
      {"$7FFFFFFF", 2147483647},
      {"$FFFFFFFF", -1},
      {"$100000000", 0},
      {"$G", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"12a", 0},
      {"\t12", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldOf(c.text).AsInteger(), c.value) << "[" << c.text << "]";
}

// Runs its test under a locale whose decimal separator is a comma. When none
// is installed it compiles one into a temporary folder (glibc reads LOCPATH
// at every setlocale).
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setlocale call may overwrite the text the pointer
    // refers to.
    saved_ = std::setlocale(LC_NUMERIC, nullptr);
    if (TrySet()) return;
    // The folder carries the first name that TrySet asks for, so the second attempt finds it once
    // LOCPATH points at its parent.
    const std::string out = dir_.str() + "/de_DE.UTF-8";
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + out + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      const char* old = std::getenv("LOCPATH");
      if (old != nullptr) savedLocPath_ = old;
      // Kept apart from the saved text so that TearDown can tell an unset variable from an empty
      // one.
      hadLocPath_ = old != nullptr;
      ::setenv("LOCPATH", dir_.str().c_str(), 1);
      changedLocPath_ = true;
      // The result is not checked here: comma_ records it, and the test runs either way.
      TrySet();
    }
  }
  // Locale and environment belong to the whole process, so both are put back for the tests that
  // run after this one.
  void TearDown() override {
    std::setlocale(LC_NUMERIC, saved_.c_str());
    if (changedLocPath_) {
      if (hadLocPath_) {
        ::setenv("LOCPATH", savedLocPath_.c_str(), 1);
      } else {
        ::unsetenv("LOCPATH");
      }
    }
  }
  bool TrySet() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
      // A locale that can be set need not use a comma, so strtod has to confirm it. The exact
      // comparison holds because 3.5 has an exact binary form.
      if (std::setlocale(LC_NUMERIC, name) != nullptr && std::strtod("3,5", nullptr) == 3.5) {
        comma_ = true;
        return true;
      }
    }
    return false;
  }
  test::TempDir dir_;
  std::string saved_;
  std::string savedLocPath_;
  bool hadLocPath_ = false;
  bool changedLocPath_ = false;
  bool comma_ = false;
};

// The upper system writes numbers with a point; the server's locale must not
// change how they read.
TEST_F(CommaLocale, AsFloatReadsAPointWhateverTheLocale) {
  if (!comma_) std::printf("note: no comma locale could be made; reading under the C locale only\n");
  // Unlike AsInteger, blanks are skipped at both ends. The text must be a whole decimal number
  // with a point: "3,5" gives 0 even when the locale reads commas. The forms strtod would also
  // take, such as inf, nan, hex and a leading tab, give 0 as well, and so does 1e999, which
  // overflows a double.
  struct Case {
    std::string text;
    double value;
  } cases[] = {
      {"3.5", 3.5},
      {" 3.5 ", 3.5},
      {"  -3.5", -3.5},
      {"+2", 2},
      {"", 0},
      {" ", 0},
      {"3,5", 0},
      {"1e3", 1000},
      {"1.5E-2", 0.015},
      {".5", 0.5},
      {"5.", 5},
      {"12345678.90", 12345678.90},
      {".", 0},
      {"e5", 0},
      {"1e", 0},
      {"1e+", 0},
      {"--1", 0},
      {"+-5", 0},
      {"-+5", 0},
      {"+-1", 0},
      {"++1", 0},
      {"- 1", 0},
      {"inf", 0},
      {"nan", 0},
      {"0x10", 0},
      {"1e999", 0},
      {"1.2.3", 0},
      {"\t1", 0},
  };
  // EXPECT_DOUBLE_EQ allows a few units in the last place, since values such as 0.015 have no
  // exact binary form.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(FieldOf(c.text).AsFloat(), c.value) << "[" << c.text << "]";
}

// AsChar returns one byte, so a two-byte GBK character yields its first half; AsString keeps
// blanks at both ends.
TEST(PacketField, AsCharAndAsString) {
  EXPECT_EQ(FieldOf("").AsChar(), '\0');
  EXPECT_EQ(FieldOf("1").AsChar(), '1');
  EXPECT_EQ(FieldOf(Gbk("买")).AsChar(), Gbk("买")[0]);
  EXPECT_EQ(FieldOf(" a b ").AsString(), " a b ");
}

}  // namespace
}  // namespace kelv
