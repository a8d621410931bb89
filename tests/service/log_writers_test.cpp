/*
 * Checks how log lines are formatted and where they end up: in the window through a recording
 * view, in a file per day, or in a file named by the caller. Most tests work in a temporary
 * folder, and those that compare whole lines with their times set the clock, so file contents can
 * be matched byte for byte. The later tests turn to failure and contention: file modes, a folder
 * that does not exist, several threads on one file, and a write stopped by the file-size limit.
 */
#include "service/State/LogWriters.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "platform/Gbk.h"
#include "platform/ProcessLimits.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;

TEST(LogWriters, LineFormats) {
  LocalTime t;
  // Single-digit fields, so that missing zero padding would show.
  t.year = 2024, t.month = 3, t.day = 5, t.hour = 9, t.minute = 8, t.second = 7;
  EXPECT_EQ(FileLogLine(Gbk("程序启动"), t), "09:08:07->" + Gbk("程序启动") + "\r\n");
  EXPECT_EQ(DateText(t), "20240305");
  // Kinds other than 0 and 1, negative ones included, get the warning word and leave the colour
  // unchanged.
  struct Case {
    int32_t kind;
    const char* word;
    LogKindColour colour;
  } cases[] = {{0, "提示", LogKindColour::Black}, {1, "错误", LogKindColour::Red},
               {2, "警告", LogKindColour::Unchanged}, {-1, "警告", LogKindColour::Unchanged},
               {7, "警告", LogKindColour::Unchanged}};
  for (const auto& c : cases) {
    EXPECT_EQ(WindowLogLine(c.kind, "abc", t), "20240305 09:08:07  " + Gbk(c.word) + "  abc") << c.kind;
    EXPECT_EQ(LogKindColourOf(c.kind), c.colour) << c.kind;
  }
}

TEST(LogWriters, WriteLogGoesToWindowAndDayFile) {
  test::InTempFolder folder;
  test::ScopedClock clock;
  clock.Set(2024, 12, 31, 23, 59, 58);
  std::filesystem::create_directory("Log");
  std::string appDir = folder.Path();
  test::RecordingView view;
  TLogWriters log(appDir, view);

  // Text already in the day file must survive, which shows that the writer appends.
  test::WriteFile("Log/20241231.log", "earlier line\r\n");
  log.WriteLog(1, Gbk("连接失败"));
  // Three seconds on, past midnight: the same writer must pick the file by each line's own date.
  clock.Set(2025, 1, 1, 0, 0, 1);
  log.WriteLog(0, "next day");

  EXPECT_EQ(ReadFile("Log/20241231.log"), "earlier line\r\n23:59:58->" + Gbk("连接失败") + "\r\n");
  EXPECT_EQ(ReadFile("Log/20250101.log"), "00:00:01->next day\r\n");
  ASSERT_EQ(view.lines.size(), 2u);
  EXPECT_EQ(view.lines[0], "20241231 23:59:58  " + Gbk("错误") + "  " + Gbk("连接失败"));
  EXPECT_EQ(view.colours[0], LogKindColour::Red);
}

// The logs hold account numbers and orders: a file the writers make is
// readable by the gateway's user only, whatever the umask allows.
TEST(LogWriters, NewFilesAreTheOwnersOnly) {
  test::InTempFolder folder;
  // With no umask in the way, the mode seen below is the one the writers ask for; a strict umask
  // could hide a wider one.
  test::NoUmask noUmask;
  std::filesystem::create_directory("Log");
  std::string appDir = folder.Path();
  test::RecordingView view;
  TLogWriters log(appDir, view);
  log.WriteLog(0, "day line");
  log.AppendLogLine(appDir + "/Log/ReqError[20240305].log", "request line");
  for (const auto& e : std::filesystem::directory_iterator("Log"))
    EXPECT_EQ(test::ModeOf(e.path()), 0600u) << e.path();
  // The loop above would pass on an empty folder, so the count proves that both files were made.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("Log"), std::filesystem::directory_iterator()), 2);
}

TEST(LogWriters, UnwritableFileLosesTheLineQuietly) {
  test::InTempFolder folder;
  std::string appDir = folder.Path();  // no Log folder
  test::RecordingView view;
  TLogWriters log(appDir, view);
  EXPECT_NO_THROW(log.WriteLog(0, "x"));
  EXPECT_NO_THROW(log.AppendLogLine(appDir + "/missing/a.log", "x"));
  EXPECT_FALSE(std::filesystem::exists(appDir + "/missing"));
  // The one line is WriteLog's: it reaches the window though its file cannot be written, while
  // AppendLogLine writes to no window.
  EXPECT_EQ(view.lines.size(), 1u);
}

TEST(LogWriters, LinesFromManyThreadsStayWhole) {
  test::InTempFolder folder;
  test::ScopedClock clock;
  clock.Set(2024, 3, 5, 10, 0, 0);
  std::string appDir = folder.Path();
  test::RecordingView view;
  TLogWriters log(appDir, view);
  const std::string text(200, 'q');
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 250; ++n) log.AppendLogLine(appDir + "/many.log", text);
    });
  for (auto& t : threads) t.join();
  const std::string body = ReadFile(appDir + "/many.log");
  const std::string line = "10:00:00->" + text + "\r\n";
  // Four threads of 250 lines, each 10 + 200 + 2 = 212 bytes, make 212000. The size shows that
  // nothing was lost, and the stride below that no line was split by another.
  ASSERT_EQ(body.size(), 1000 * line.size());
  for (size_t i = 0; i < body.size(); i += line.size()) ASSERT_EQ(body.compare(i, line.size(), line), 0) << i;
}

// A write cut short (a full disk, or the file-size limit reached) leaves part
// of a line; the next line does not glue onto it but starts on its own. The
// write past the limit fails rather than end the program.
TEST(LogWriters, AShortWriteLeavesTheNextLineOnALineOfItsOwn) {
  test::InTempFolder folder;
  test::ScopedClock clock;
  clock.Set(2024, 3, 5, 9, 8, 7);
  std::filesystem::create_directory("Log");
  std::string appDir = folder.Path();
  test::RecordingView view;
  TLogWriters log(appDir, view);
  const std::string file = appDir + "/Log/x.log";
  test::WriteFile(file, "earlier line\r\n");

  // Must come before the limit is lowered: by default the signal for passing it ends the process.
  IgnoreFileSizeSignal();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit changes, so the old value can be set again without privileges.
  rlimit small = old;
  // "earlier line" and its line end take 14 bytes. Of the eleven left, "09:08:07->" uses ten and
  // the "c" of "cut" the last.
  small.rlim_cur = 14 + 11;  // room for eleven bytes of the next line
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  log.AppendLogLine(file, "cut by the limit");
  // The file already stands at its limit of 25 bytes, so nothing of this line fits. The broken
  // line before it must still be remembered afterwards.
  log.AppendLogLine(file, "lost whole");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  log.AppendLogLine(file, "next");
  log.AppendLogLine(file, "and the one after");

  // The line end after "c" is written along with "next"; the line after that gets no extra one, so
  // no blank line appears.
  EXPECT_EQ(ReadFile(file), "earlier line\r\n09:08:07->c\r\n09:08:07->next\r\n09:08:07->and the one after\r\n");
}

}  // namespace
}  // namespace kelv
