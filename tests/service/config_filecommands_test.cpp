/*
 * Checks the decisions behind the operator's new, open, save as and settings commands without
 * showing a dialog. The work is split in two: a step before the dialog, which can refuse with a
 * message, and a step after it, which takes the file in use plus the dialog's outcome. The result
 * names the file in use from then on and tells whether to load it and set up the menus again, so
 * the current file travels through arguments and results. The system state is a character, where
 * '3' means stopped and '1' running.
 */
#include "service/Config/FileCommands.h"

#include <gtest/gtest.h>

#include "platform/Gbk.h"
#include "tests/common/TestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string& NotStopped() { return Gbk("系统不在停止状态，不能创建新的配置文件！"); }

TEST(ConfigFileCommands, FilterText) {
  EXPECT_EQ(ConfigFileFilter(), Gbk("配置文件(*.ini)|*.ini|所有文件(*.*)|*.*"));
}

TEST(ConfigFileCommands, NewProposesTheFirstFreeUntitledName) {
  TempDir dir;
  EXPECT_EQ(ProposeNewConfigName(dir.str()), dir.str() + "/无标题1.ini");
  WriteFile(dir / "无标题1.ini", "");
  WriteFile(dir / "无标题2.ini", "");
  // With 1, 2 and 4 taken, the proposal is the gap at 3 and not 5, the number after the highest.
  // The files are empty, so it is their existence that takes a name.
  WriteFile(dir / "无标题4.ini", "");
  EXPECT_EQ(ProposeNewConfigName(dir.str()), dir.str() + "/无标题3.ini");

  auto step = NewConfigBeforeDialog('3', dir.str());
  EXPECT_TRUE(step.proceed);
  EXPECT_TRUE(step.message.empty());
  EXPECT_EQ(step.configFile, dir.str() + "/无标题3.ini");
}

TEST(ConfigFileCommands, NewAndOpenAreRefusedUnlessStopped) {
  TempDir dir;
  for (char state : {'1', '2', '0'}) {
    auto n = NewConfigBeforeDialog(state, dir.str());
    EXPECT_FALSE(n.proceed);
    EXPECT_EQ(n.message, NotStopped());
    auto o = OpenConfigBeforeDialog(state, "/cfg/a.ini");
    EXPECT_FALSE(o.proceed);
    EXPECT_EQ(o.message, NotStopped());
    // A refusal still carries the current file. A caller that adopts configFile from the result
    // would otherwise lose the file in use.
    EXPECT_EQ(o.configFile, "/cfg/a.ini");
    EXPECT_FALSE(o.loadConfig);
  }
}

TEST(ConfigFileCommands, NewAfterTheDialog) {
  TempDir dir;
  // Only the path of made is built here; the file is not written until the third part. The first
  // and third calls have identical arguments, so the file's presence on disk is what tells a saved
  // dialog from an abandoned one.
  const std::string old = (dir / "old.ini").string(), made = (dir / "无标题1.ini").string();
  WriteFile(old, "[A]\n");
  // Not saved: the previous file stays in use and is loaded again.
  auto kept = NewConfigAfterDialog(old, made);
  EXPECT_EQ(kept.configFile, old);
  EXPECT_TRUE(kept.loadConfig);
  EXPECT_TRUE(kept.initMenus);
  // Not saved and no file before: nothing to load.
  auto none = NewConfigAfterDialog("", made);
  EXPECT_EQ(none.configFile, "");
  EXPECT_FALSE(none.loadConfig);
  EXPECT_TRUE(none.initMenus);
  // Saved: the new file is used.
  WriteFile(made, "[B]\n");
  auto saved = NewConfigAfterDialog(old, made);
  EXPECT_EQ(saved.configFile, made);
  EXPECT_TRUE(saved.loadConfig);
  // The previous file vanished meanwhile: none is in use.
  auto gone = NewConfigAfterDialog((dir / "gone.ini").string(), (dir / "no.ini").string());
  EXPECT_EQ(gone.configFile, "");
  EXPECT_FALSE(gone.loadConfig);
}

TEST(ConfigFileCommands, OpenAfterTheDialog) {
  auto chosen = OpenConfigAfterDialog("/a.ini", "/b.ini");
  EXPECT_EQ(chosen.configFile, "/b.ini");
  EXPECT_TRUE(chosen.loadConfig);
  EXPECT_TRUE(chosen.initMenus);
  // An empty second argument stands for a cancelled dialog. Unlike an abandoned New, it neither
  // loads the old file again nor touches the menus.
  auto cancelled = OpenConfigAfterDialog("/a.ini", "");
  EXPECT_EQ(cancelled.configFile, "/a.ini");
  EXPECT_FALSE(cancelled.loadConfig);
  EXPECT_FALSE(cancelled.initMenus);
}

TEST(ConfigFileCommands, SaveAs) {
  TempDir dir;
  const std::string cur = (dir / "cur.ini").string(), dest = (dir / "copy.ini").string();
  // CRLF line ends and two-byte GBK characters are in the content so that a copy which translates
  // newlines or re-encodes text would not compare equal.
  const std::string content = "[A]\r\nk=" + Gbk("中文") + "\r\n";
  WriteFile(cur, content);

  // No file in use: the operator is told, no dialog.
  auto none = SaveAsBeforeDialog("");
  EXPECT_FALSE(none.proceed);
  EXPECT_EQ(none.message, Gbk("当前没有配置文件！"));
  EXPECT_TRUE(SaveAsBeforeDialog(cur).proceed);

  // A new name: copied byte for byte and used from now on.
  auto fresh = SaveAsAfterDialog(cur, dest);
  EXPECT_TRUE(fresh.question.empty());
  EXPECT_TRUE(fresh.message.empty());
  EXPECT_EQ(fresh.configFile, dest);
  // The copy holds the same settings, so no load is asked for; the menus are set up again because
  // the file name in use has changed.
  EXPECT_FALSE(fresh.loadConfig);
  EXPECT_TRUE(fresh.initMenus);
  EXPECT_EQ(ReadFile(dest), content);

  // An existing name: asked first; No cancels, Yes copies.
  WriteFile(dest, "other");
  // Overwriting takes two calls. Without an answer the function returns the question and leaves
  // both files alone; the caller then repeats the call with 0 for No or 1 for Yes.
  auto ask = SaveAsAfterDialog(cur, dest);
  EXPECT_EQ(ask.question, Gbk("该配置文件已经存在，是否覆盖？"));
  EXPECT_EQ(ask.configFile, cur);
  EXPECT_EQ(ReadFile(dest), "other");
  auto no = SaveAsAfterDialog(cur, dest, 0);
  EXPECT_EQ(no.configFile, cur);
  EXPECT_FALSE(no.initMenus);
  EXPECT_EQ(ReadFile(dest), "other");
  auto yes = SaveAsAfterDialog(cur, dest, 1);
  EXPECT_EQ(yes.configFile, dest);
  EXPECT_EQ(ReadFile(dest), content);

  // Onto itself: nothing is lost.
  auto self = SaveAsAfterDialog(cur, cur, 1);
  EXPECT_EQ(self.configFile, cur);
  EXPECT_EQ(ReadFile(cur), content);

  // Cancelled dialog: nothing changes.
  auto cancelled = SaveAsAfterDialog(cur, "");
  EXPECT_EQ(cancelled.configFile, cur);
  EXPECT_FALSE(cancelled.initMenus);

  // The file in use is gone: the reason is shown and nothing changes.
  auto missing = SaveAsAfterDialog((dir / "gone.ini").string(), (dir / "c2.ini").string());
  EXPECT_FALSE(missing.message.empty());
  EXPECT_EQ(missing.configFile, (dir / "gone.ini").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "c2.ini"));
}

TEST(ConfigFileCommands, Settings) {
  TempDir dir;
  const std::string cur = (dir / "cur.ini").string();
  WriteFile(cur, "");
  auto none = SettingsBeforeDialog("", '3');
  EXPECT_FALSE(none.proceed);
  EXPECT_EQ(none.message, Gbk("当前没有配置文件！"));

  auto stopped = SettingsBeforeDialog(cur, '3');
  EXPECT_TRUE(stopped.proceed);
  EXPECT_FALSE(stopped.lockRunning);
  auto running = SettingsBeforeDialog(cur, '1');
  EXPECT_TRUE(running.proceed);
  // A running system does not block the settings dialog as it blocks New and Open; it only sets
  // lockRunning.
  EXPECT_TRUE(running.lockRunning);

  auto reload = SettingsAfterDialog(cur, '3');
  EXPECT_EQ(reload.configFile, cur);
  EXPECT_TRUE(reload.loadConfig);
  EXPECT_TRUE(reload.initMenus);
  // State '1' leaves the loaded settings alone after the dialog, while state '3' loads the file
  // again.
  auto whileRunning = SettingsAfterDialog(cur, '1');
  EXPECT_FALSE(whileRunning.loadConfig);
  EXPECT_FALSE(whileRunning.initMenus);
  EXPECT_EQ(whileRunning.configFile, cur);
  auto gone = SettingsAfterDialog((dir / "gone.ini").string(), '3');
  // A file that has vanished is dropped from use. There is nothing to load, but the menus still
  // need to follow the change to no file.
  EXPECT_EQ(gone.configFile, "");
  EXPECT_FALSE(gone.loadConfig);
  EXPECT_TRUE(gone.initMenus);
}

}  // namespace
}  // namespace kelv
