// The viewers' readers and the function-name conversion, on byte fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "console/LogFile.h"
#include "console/QueryLogs.h"
#include "console/QueryProcessLogs.h"
#include "messaging/FuncTables.h"
#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using Lines = std::vector<std::string>;

// Writes log files byte for byte into a temporary folder and compares what the two readers make of
// them. The day-log reader stops at the first line that breaks a rule and reports the reason and
// the line's number, while the request-error reader keeps going and splits at CR LF, CR or LF.
// Both take a stop flag, and this shared one stays false so that they run to their natural end.
// The last tests cover the steps after reading: replacing function numbers by names and joining
// lines into one text.
const std::atomic<bool> kGoOn{false};

std::string Bytes(size_t n, char c = 'x') { return std::string(n, c); }

struct DayCase {
  const char* name;
  // Raw bytes, including the line ends. A std::string is needed because some cases hold a zero
  // byte.
  std::string file;
  Lines lines;
  TDayLogStop stop;
  // Counted from 1 and naming the line that broke the rule, which is itself not among the lines
  // returned. It is 0 when nothing stopped the display.
  int64_t stopLine;
};

// A line and its CR LF must fit into 1024 bytes. 1022 bytes plus 2 just fit. With 1023 bytes the
// CR is the 1024th byte and the LF falls outside, so the line counts as too long. Only the pair CR
// LF ends a line here, and a last line without it is not shown.
TEST(ReadDayLog, LinesAndTheRulesThatEndTheDisplay) {
  // Built by count, because a "\0" literal converted to a string would end at the zero and come
  // out empty.
  const std::string zero(1, '\0');
  const std::vector<DayCase> cases = {
      {"two lines", "a\r\nb\r\n", {"a", "b"}, TDayLogStop::None, 0},
      {"empty file", "", {}, TDayLogStop::None, 0},
      {"third line empty", "a\r\nb\r\n\r\nc\r\n", {"a", "b"}, TDayLogStop::EmptyLine, 3},
      {"first line empty", "\r\na\r\n", {}, TDayLogStop::EmptyLine, 1},
      {"blank line is not empty", "a\r\n \r\nb\r\n", {"a", " ", "b"}, TDayLogStop::None, 0},
      {"1022 bytes fit", Bytes(1022) + "\r\nz\r\n", {Bytes(1022), "z"}, TDayLogStop::None, 0},
      {"1023 bytes do not", "a\r\n" + Bytes(1023) + "\r\nz\r\n", {"a"}, TDayLogStop::LongLine, 2},
      {"1100 bytes", "a\r\nb\r\n" + Bytes(1100) + "\r\nz\r\n", {"a", "b"}, TDayLogStop::LongLine, 3},
      {"CR inside, LF outside the window", Bytes(1023) + "\r\n", {}, TDayLogStop::LongLine, 1},
      {"long last line without CR LF", "a\r\n" + Bytes(2000), {"a"}, TDayLogStop::LongLine, 2},
      {"last line without CR LF", "a\r\nb\r\nc", {"a", "b"}, TDayLogStop::NoLineEnd, 3},
      {"last line ends in CR only", "a\r\nb\r", {"a"}, TDayLogStop::NoLineEnd, 2},
      {"zero byte in a line", "a\r\nb" + zero + "c\r\nd\r\n", {"a"}, TDayLogStop::ZeroByte, 2},
      {"zero byte after a line's CR LF", "a\r\nb\r\n" + zero + "c\r\n", {"a", "b"}, TDayLogStop::ZeroByte, 3},
      {"bare LF stays inside the line", "a\nb\r\nc\r\n", {"a\nb", "c"}, TDayLogStop::None, 0},
      {"bare CR stays inside the line", "a\rb\r\n", {"a\rb"}, TDayLogStop::None, 0},
      {"CR CR LF", "a\r\r\nb\r\n", {"a\r", "b"}, TDayLogStop::None, 0},
      // GBK text, an invalid byte pair and a lone lead byte, kept as they are.
      {"bytes kept", "\xB2\xE2\xCA\xD4\xFF\x80\x81\r\n", {"\xB2\xE2\xCA\xD4\xFF\x80\x81"}, TDayLogStop::None, 0},
  };
  test::TempDir dir;
  for (const DayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "day.log";
    test::WriteFile(path, c.file);
    const TDayLogRead r = ReadDayLog(path.string(), kGoOn);
    EXPECT_TRUE(r.Exists);
    EXPECT_EQ(r.Lines, c.lines);
    EXPECT_EQ(r.Stop, c.stop);
    EXPECT_EQ(r.StopLine, c.stopLine);
    // An operator text appears exactly when a rule ended the display. It must name the line, which
    // the next check looks for.
    EXPECT_EQ(DayLogStopText(r).isEmpty(), c.stop == TDayLogStop::None);
    if (c.stop != TDayLogStop::None) {
      EXPECT_TRUE(DayLogStopText(r).contains(QString::number(c.stopLine))) << DayLogStopText(r).toStdString();
    }
  }
}

// The file is read in blocks: lines and their CR LF fall across the block
// boundaries in every way.
TEST(ReadDayLog, LinesAcrossReadBlocks) {
  std::string file;
  Lines expected;
  // A CR as the last byte of the first 64 KiB and its LF as the first of the next.
  for (int i = 0; i < 65; ++i) {
    expected.push_back(Bytes(1000, static_cast<char>('a' + i % 26)));
    file += expected.back() + "\r\n";
  }
  // The 65 lines above take 65 * 1002 = 65130 bytes, so this one gets 405. That puts its CR at
  // offset 65535, the last byte of the first 64 KiB, and its LF at 65536.
  expected.push_back(Bytes(65535 - file.size(), 'q'));
  file += expected.back() + "\r\n";
  ASSERT_EQ(file.size(), 65537u);
  ASSERT_EQ(file[65535], '\r');
  // Then lines of every length up to the limit, for several more blocks.
  for (size_t len = 1; len <= 1022; len += 7) {
    // Each line starts with its own length and is filled up with dashes: length 15 gives "15" and
    // 13 dashes. The lines therefore differ, and one that is lost, doubled or cut at a block
    // boundary shows in the comparison.
    expected.push_back(std::to_string(len) + Bytes(len - std::min(len, std::to_string(len).size()), '-'));
    if (expected.back().size() > 1022) expected.back().resize(1022);
    file += expected.back() + "\r\n";
  }
  test::TempDir dir;
  // The empty line ends the display, so the text after it must not appear, and the stop line is
  // one past the last expected line.
  test::WriteFile(dir / "day.log", file + "\r\nnot shown\r\n");
  const TDayLogRead r = ReadDayLog((dir / "day.log").string(), kGoOn);
  EXPECT_EQ(r.Lines, expected);
  EXPECT_EQ(r.Stop, TDayLogStop::EmptyLine);
  EXPECT_EQ(r.StopLine, static_cast<int64_t>(expected.size()) + 1);
}

TEST(ReadDayLog, MissingUnreadableAndStopped) {
  test::TempDir dir;
  // A day without a log is no error: Exists is false, there is no stop reason and no text for the
  // operator. A folder or pipe does exist, so it reports ReadError instead.
  const TDayLogRead missing = ReadDayLog((dir / "none.log").string(), kGoOn);
  EXPECT_FALSE(missing.Exists);
  EXPECT_TRUE(missing.Lines.empty());
  EXPECT_EQ(missing.Stop, TDayLogStop::None);
  EXPECT_TRUE(DayLogStopText(missing).isEmpty());

  // A folder, or a pipe that nobody writes, in the log's place: refused at
  // once instead of hanging the reader.
  std::filesystem::create_directory(dir / "folder.log");
  ASSERT_EQ(mkfifo((dir / "pipe.log").c_str(), 0600), 0);
  for (const char* name : {"folder.log", "pipe.log"}) {
    SCOPED_TRACE(name);
    const TDayLogRead r = ReadDayLog((dir / name).string(), kGoOn);
    EXPECT_TRUE(r.Exists);
    EXPECT_EQ(r.Stop, TDayLogStop::ReadError);
    EXPECT_NE(r.Error.find(Gbk("不是普通文件")), std::string::npos) << GbkToUtf8(r.Error);
    EXPECT_FALSE(DayLogStopText(r).isEmpty());
  }

  test::WriteFile(dir / "day.log", "a\r\nb\r\n");
  // Set before the call, so the outcome does not depend on timing. Cancelling is the one stop
  // reason here that gives no operator text.
  const std::atomic<bool> stop{true};
  const TDayLogRead r = ReadDayLog((dir / "day.log").string(), stop);
  EXPECT_EQ(r.Stop, TDayLogStop::Cancelled);
  EXPECT_TRUE(DayLogStopText(r).isEmpty());
}

// CR LF counts as one line end, so "\r\n\r\n\n" after "a" leaves two empty lines. A line end at
// the very end of the file opens no further line: "\r\n" alone gives one empty line, and an empty
// file gives none.
TEST(ReadRequestErrorLog, EveryLineSplitAtItsLineEnd) {
  struct Case {
    const char* name;
    // The zero-byte case passes its length, 6, explicitly. Otherwise the text would end after "a".
    std::string file;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"no closing line end", "a\r\nb", {"a", "b"}},
      {"LF and CR alone", "a\nb\rc", {"a", "b", "c"}},
      {"empty lines kept", "a\r\n\r\n\nb\r\n", {"a", "", "", "b"}},
      {"empty file", "", {}},
      {"one line end", "\r\n", {""}},
      {"no early end for long lines", Bytes(5000) + "\r\nz", {Bytes(5000), "z"}},
      {"zero bytes kept", std::string("a\0b\r\nc", 6), {std::string("a\0b", 3), "c"}},
      {"bytes kept", "\xCE\xB4\xFF\r\n", {"\xCE\xB4\xFF"}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(dir / "err.log", c.file);
    const TReqErrorLogRead r = ReadRequestErrorLog((dir / "err.log").string(), kGoOn);
    EXPECT_TRUE(r.Exists);
    EXPECT_FALSE(r.Failed);
    EXPECT_EQ(r.Lines, c.lines);
  }
  // Larger than one read block, with a CR LF across the boundary.
  std::string big;
  Lines expected;
  while (big.size() < 200000) {
    // Each line carries the offset at which it starts, so no two are equal and a wrong split can
    // be located.
    expected.push_back("&5202&" + std::to_string(big.size()));
    big += expected.back() + "\r\n";
  }
  test::WriteFile(dir / "big.log", big);
  EXPECT_EQ(ReadRequestErrorLog((dir / "big.log").string(), kGoOn).Lines, expected);

  const TReqErrorLogRead missing = ReadRequestErrorLog((dir / "none.log").string(), kGoOn);
  // Missing and unreadable are told apart: a missing file has neither Exists nor Failed set, while
  // a folder in its place sets Failed and gives an error text.
  EXPECT_FALSE(missing.Exists);
  EXPECT_FALSE(missing.Failed);
  EXPECT_TRUE(missing.Lines.empty());

  std::filesystem::create_directory(dir / "folder.log");
  const TReqErrorLogRead folder = ReadRequestErrorLog((dir / "folder.log").string(), kGoOn);
  EXPECT_TRUE(folder.Failed);
  EXPECT_FALSE(folder.Error.empty());
}

// The text between the first two "&" is replaced by the function's name, or by the undefined text
// if it is no known number. Each field is then closed with "&", so "abc" becomes "abc", "&", the
// undefined text and "&". A later "&" in the request body stays where it was.
TEST(ConvertFuncIdLine, IdBecomesNameAndEveryFieldIsClosed) {
  const std::string& undefined = Gbk("未定义");
  // Without this guard a missing name for 5202 would make the expected text equal the undefined
  // one, and the first case would prove nothing.
  ASSERT_NE(GetFuncName(5202), undefined);
  struct Case {
    const char* name;
    std::string line;
    std::string converted;
  };
  const std::string body = Gbk(" 请求内容：") + "0|1|123|*|";
  const std::vector<Case> cases = {
      {"5202", "09:30:01->&5202&" + Gbk("资金不足") + body,
       "09:30:01->&" + GetFuncName(5202) + "&" + Gbk("资金不足") + body + "&"},
      {"5100", "09:30:01->&5100&e" + body, "09:30:01->&" + GetFuncName(5100) + "&e" + body + "&"},
      {"not a number", "t->&52x2&e", "t->&" + undefined + "&e&"},
      {"id without a name", "t->&1234&e", "t->&" + undefined + "&e&"},
      {"negative", "t->&-5202&e", "t->&" + undefined + "&e&"},
      {"too large", "t->&99999999999&e", "t->&" + undefined + "&e&"},
      {"empty id", "t->&&e", "t->&" + undefined + "&e&"},
      {"no & at all", "abc", "abc&" + undefined + "&"},
      {"empty line", "", "&" + undefined + "&"},
      {"& in the request body", "t->&5100&e" + Gbk(" 请求内容：") + "a&b|",
       "t->&" + GetFuncName(5100) + "&e" + Gbk(" 请求内容：") + "a&b|&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConvertFuncIdLine(c.line), c.converted);
  }
}

// Line feeds stand between lines and not after the last one. No lines and one empty line therefore
// give the same empty text.
TEST(JoinLines, OneTextWithLineFeedsBetween) {
  EXPECT_EQ(JoinLines({}), "");
  EXPECT_EQ(JoinLines({""}), "");
  EXPECT_EQ(JoinLines({"a"}), "a");
  EXPECT_EQ(JoinLines({"a", "", "b"}), "a\n\nb");
}

}  // namespace
}  // namespace kelv
