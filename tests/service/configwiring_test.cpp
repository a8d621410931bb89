// The configuration load in the window: its sockets, the caption with a path
// of the file system's own bytes, a read-only file, and the File commands
// with scripted operator answers and file choices.
#include <gtest/gtest.h>

#include <QAction>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "service/Intake/ClientListener.h"
#include "service/Broadcast/BroadcastSockets.h"
#include "service/Main/MainWindow.h"
#include "tests/service/StartStopTestSupport.h"

namespace kelv {
namespace {

class ConfigWiringTest : public ::testing::Test {
 protected:
  ConfigWiringTest() { clock.Set(2024, 3, 5, 9, 8, 7); }
  std::unique_ptr<TfrmMain> Window(const std::string& configFile) {
    test::WriteFile("BasicConfig.ini", "[ConfigFileName]\r\nLastOpenConfigFileName=" + configFile + "\r\n");
    auto w = std::make_unique<TfrmMain>();
    w->SetPrompt(&prompt);
    w->FileCommands.ChooseFile = [this](TFileCommandsUi::Dialog d, const std::string&) {
      dialogs.push_back(d);
      return chosen;
    };
    w->FormCreate();
    return w;
  }
  std::vector<std::string> Lines() { return test::LogTexts(test::ReadFile("Log/20240305.log")); }

  // Files the ini layer refuses to read, each made at path.
  struct Unusable {
    const char* what;
    std::function<void(const std::string& path)> make;
  };
  static std::vector<Unusable> UnusableFiles() {
    return {
        {"a NUL byte", [](const std::string& p) { test::WriteFile(p, "[A]\r\nk=1\r\n" + std::string(1, '\0') + "\r\n"); }},
        {"UTF-16", [](const std::string& p) { test::WriteFile(p, std::string("\xFF\xFE[\0A\0]\0", 8)); }},
        {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
    };
  }
  // What the ini layer says about the file: the one reason the operator reads.
  static std::string ReasonOf(const std::string& path) {
    const IniFile ini(path);
    EXPECT_FALSE(ini.Readable()) << path;
    return ini.LastError();
  }

  test::InTempFolder folder;
  test::ScopedClock clock;
  test::PromptDouble prompt{true};
  std::string chosen;
  std::vector<TFileCommandsUi::Dialog> dialogs;
};

TEST_F(ConfigWiringTest, LoadingTwiceKeepsOneOfEachBroadcastSocketAndRemakesTheListeners) {
  const std::string ini = folder.Path() + "/a.ini";
  test::WriteFile(ini, test::ConfigText(17100, {test::ListenerLine(17101, "17102"), test::ListenerLine(17103, "17102")},
                                        "127.0.0.1", ""));
  auto w = Window(ini);
  TWSocket* subscribe = w->Wiring.SubscribeSocket();
  TUDPServer* broadcast = w->Wiring.BroadcastServer();
  ASSERT_NE(subscribe, nullptr);
  ASSERT_NE(broadcast, nullptr);
  ASSERT_EQ(w->State.Listeners.size(), 2u);
  EXPECT_NE(w->State.Listeners[0]->Sender, nullptr);
  EXPECT_EQ(w->State.Listeners[1]->Sender, nullptr);

  w->State.LoadConfig();
  EXPECT_EQ(w->Wiring.SubscribeSocket(), subscribe);
  EXPECT_EQ(w->Wiring.BroadcastServer(), broadcast);
  ASSERT_EQ(w->State.Listeners.size(), 2u);
  EXPECT_NE(w->State.Listeners[0]->Server, w->State.Listeners[1]->Server);
  EXPECT_NE(w->State.Listeners[0]->Sender, nullptr) << "subscription, receiver, one sender";
  EXPECT_EQ(w->State.Listeners[1]->Sender, nullptr);
  EXPECT_EQ(w->Intake.Settings.MaxClientCount, 500);
  EXPECT_EQ(FixedText(w->State.Settings.BroadcastPort), "17100");
  // Nothing is opened until the service starts.
  for (const auto& l : w->State.Listeners) EXPECT_FALSE(l->Server->IsListening());
  EXPECT_EQ(broadcast->State(), TMyCustomWSocket::kStarted);
}

TEST_F(ConfigWiringTest, CaptionShowsThePathAsTheFileSystemNamesIt) {
  const std::string ini = folder.Path() + "/配置 甲.ini";  // UTF-8 bytes, as the file system has them
  test::WriteFile(ini, test::ConfigText(17100, {}, "127.0.0.1", ""));
  auto w = Window(ini);
  EXPECT_EQ(w->State.ConfigFile, ini);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("QuorvaneIlvastro(Ver" KELVANOR_VERSION ")---[") +
                                  QString::fromUtf8(ini.c_str()) + QStringLiteral("]"));
  EXPECT_EQ(Lines(), std::vector<std::string>{Gbk("程序启动")}) << "a sound file loads without a log line";
}

TEST_F(ConfigWiringTest, ReadOnlyFileLoadsAndLogsWhatCouldNotBeWritten) {
  const std::string ini = folder.Path() + "/ro.ini";
  // No [登录提示]: the load writes it, which a read-only file refuses.
  test::WriteFile(ini, test::ConfigText(17100, {test::ListenerLine(17101, "17102")}, "127.0.0.1", "") +
                           "[XVParam]\r\n");
  test::ReadOnly ro(ini);
  if (!ro.ok()) GTEST_SKIP() << "cannot make a read-only file here";
  auto w = Window(ini);
  EXPECT_EQ(w->State.Listeners.size(), 1u);
  EXPECT_EQ(FixedText(w->State.Settings.BroadcastPort), "17100");
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], Gbk("程序启动"));
  EXPECT_TRUE(w->windowTitle().endsWith(QStringLiteral("ro.ini]")));
}

TEST_F(ConfigWiringTest, FileCommandsFollowTheOperatorsAnswers) {
  const std::string a = folder.Path() + "/a.ini";
  const std::string b = folder.Path() + "/b.ini";
  test::WriteFile(a, test::ConfigText(17100, {test::ListenerLine(17101, "17102")}, "127.0.0.1", ""));
  test::WriteFile(b, test::ConfigText(17200, {}, "127.0.0.9", ""));
  auto w = Window(a);

  // Open: the chosen file becomes the one in use and is loaded.
  chosen = b;
  w->mnuOpenConfigClick();
  EXPECT_EQ(w->State.ConfigFile, b);
  EXPECT_EQ(FixedText(w->State.Settings.BroadcastPort), "17200");
  EXPECT_TRUE(w->State.Listeners.empty());
  EXPECT_TRUE(w->windowTitle().endsWith(QString::fromUtf8(("[" + b + "]").c_str())));

  // Open cancelled: nothing changes.
  chosen.clear();
  w->mnuOpenConfigClick();
  EXPECT_EQ(w->State.ConfigFile, b);

  // Save as onto an existing file: No keeps both files as they were.
  chosen = a;
  prompt.answer = false;
  const std::string aBefore = test::ReadFile(a);
  w->mnuSaveAsConfigClick();
  EXPECT_EQ(prompt.questions.back(), Gbk("该配置文件已经存在，是否覆盖？"));
  EXPECT_EQ(w->State.ConfigFile, b);
  EXPECT_EQ(test::ReadFile(a), aBefore);
  // Yes copies and takes the copy.
  prompt.answer = true;
  w->mnuSaveAsConfigClick();
  EXPECT_EQ(w->State.ConfigFile, a);
  EXPECT_EQ(test::ReadFile(a), test::ReadFile(b));

  // New with the settings dialog closed unsaved: the file in use stays and is
  // loaded again.
  w->mnuNewConfigClick();
  EXPECT_EQ(w->State.ConfigFile, a);

  // While the service runs, New and Open are refused with the box.
  w->State.ServiceState = '1';
  prompt.questions.clear();
  w->mnuNewConfigClick();
  w->mnuOpenConfigClick();
  EXPECT_EQ(prompt.questions, (std::vector<std::string>{Gbk("系统不在停止状态，不能创建新的配置文件！"),
                                                        Gbk("系统不在停止状态，不能创建新的配置文件！")}));
  EXPECT_EQ(prompt.kinds.back(), PromptKind::Information);
  w->State.ServiceState = '3';

  // Settings without a file.
  w->State.ConfigFile.clear();
  prompt.questions.clear();
  w->mnuConfigClick();
  EXPECT_EQ(prompt.questions, std::vector<std::string>{Gbk("当前没有配置文件！")});
  EXPECT_EQ(dialogs.size(), 4u);
}

TEST_F(ConfigWiringTest, NewConfigurationSavedByTheDialogIsTakenAndLoaded) {
  auto w = Window("");
  test::WriteFile("无标题1.ini", "");
  bool newMode = false;
  w->FileCommands.ShowSettingsDialog = [&](bool newFile, bool) {
    newMode = newFile;
    test::WriteFile(w->State.ConfigFile, test::ConfigText(17300, {}, "127.0.0.1", ""));
  };
  w->mnuNewConfigClick();
  EXPECT_TRUE(newMode);
  EXPECT_EQ(w->State.ConfigFile, folder.Path() + "/无标题2.ini");
  EXPECT_EQ(FixedText(w->State.Settings.BroadcastPort), "17300");
  EXPECT_TRUE(w->mnuStartService->isEnabled());
}

// A file the gateway cannot read is refused as it is opened: the operator is
// told which and why, the log has it once, and the file in use stays.
TEST_F(ConfigWiringTest, OpeningAFileThatCannotBeReadKeepsTheFileInUse) {
  const std::string a = folder.Path() + "/a.ini";
  test::WriteFile(a, test::ConfigText(17100, {test::ListenerLine(17101, "17102")}, "127.0.0.1", ""));
  auto w = Window(a);
  const QString caption = w->windowTitle();
  int n = 0;
  for (const auto& u : UnusableFiles()) {
    // A Chinese name too: the reason reaches box and log as the ini layer gives it.
    const std::string bad = folder.Path() + "/坏配置" + std::to_string(++n) + ".ini";
    u.make(bad);
    const std::string reason = ReasonOf(bad);
    ASSERT_FALSE(reason.empty()) << u.what;
    prompt.questions.clear();
    prompt.kinds.clear();
    chosen = bad;
    w->mnuOpenConfigClick();
    EXPECT_EQ(w->State.ConfigFile, a) << u.what;
    EXPECT_EQ(FixedText(w->State.Settings.BroadcastPort), "17100") << u.what;
    EXPECT_EQ(w->State.Listeners.size(), 1u) << u.what;
    EXPECT_EQ(w->windowTitle(), caption) << u.what;
    EXPECT_TRUE(w->mnuStartService->isEnabled()) << u.what;
    ASSERT_EQ(prompt.questions.size(), 1u) << u.what;
    EXPECT_EQ(prompt.questions[0], reason) << u.what;
    EXPECT_EQ(prompt.kinds[0], PromptKind::Error) << u.what;
    const auto lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), reason), 1) << u.what;
    EXPECT_EQ(lines.back(), reason) << u.what;
  }
}

// The same at start for the file BasicConfig.ini remembers: nothing is in
// use, the operator is told once, and the start stays disabled.
TEST_F(ConfigWiringTest, RememberedFileThatCannotBeReadIsRefusedAtStart) {
  int n = 0;
  for (const auto& u : UnusableFiles()) {
    const std::string bad = folder.Path() + "/坏配置" + std::to_string(++n) + ".ini";
    u.make(bad);
    const std::string reason = ReasonOf(bad);
    prompt.questions.clear();
    prompt.kinds.clear();
    std::filesystem::remove("Log/20240305.log");
    auto w = Window(bad);
    EXPECT_EQ(w->State.ConfigFile, "") << u.what;
    EXPECT_EQ(w->State.UpperParam, nullptr) << u.what;
    EXPECT_FALSE(w->mnuStartService->isEnabled()) << u.what;
    EXPECT_EQ(w->windowTitle(), QStringLiteral("QuorvaneIlvastro(Ver" KELVANOR_VERSION ")")) << u.what;
    EXPECT_EQ(prompt.questions, std::vector<std::string>{reason}) << u.what;
    ASSERT_EQ(prompt.kinds.size(), 1u);
    EXPECT_EQ(prompt.kinds[0], PromptKind::Error) << u.what;
    EXPECT_EQ(Lines(), (std::vector<std::string>{Gbk("程序启动"), reason})) << u.what;
  }
  // A remembered name with nothing behind it is forgotten without a word.
  prompt.questions.clear();
  std::filesystem::remove("Log/20240305.log");
  auto w = Window(folder.Path() + "/gone.ini");
  EXPECT_EQ(w->State.ConfigFile, "");
  EXPECT_TRUE(prompt.questions.empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{Gbk("程序启动")});
}

// After Save as the caption names the copy, the file the next Save as
// proposes; the overwrite question is the one that defaults to No.
TEST_F(ConfigWiringTest, SaveAsCaptionNamesTheCopy) {
  const std::string a = folder.Path() + "/a.ini";
  const std::string copy = folder.Path() + "/副本.ini";
  test::WriteFile(a, test::ConfigText(17100, {}, "127.0.0.1", ""));
  auto w = Window(a);
  std::vector<std::string> proposed;
  w->FileCommands.ChooseFile = [&](TFileCommandsUi::Dialog, const std::string& current) {
    proposed.push_back(current);
    return copy;
  };
  w->mnuSaveAsConfigClick();
  EXPECT_EQ(w->State.ConfigFile, copy);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("QuorvaneIlvastro(Ver" KELVANOR_VERSION ")---[") +
                                  QString::fromUtf8(copy.c_str()) + QStringLiteral("]"));
  prompt.answer = false;
  w->mnuSaveAsConfigClick();
  EXPECT_EQ(proposed, (std::vector<std::string>{a, copy}));
  EXPECT_EQ(prompt.questions.back(), Gbk("该配置文件已经存在，是否覆盖？"));
  EXPECT_EQ(prompt.kinds.back(), PromptKind::Confirmation);
}

// A file that turns unreadable while in use (the reload after the settings
// dialog): the load says why once, not again for each write it would try.
TEST_F(ConfigWiringTest, LoadOfAFileThatTurnedUnreadableLogsItsReasonOnce) {
  const std::string a = folder.Path() + "/a.ini";
  test::WriteFile(a, test::ConfigText(17100, {}, "127.0.0.1", ""));
  auto w = Window(a);
  test::WriteFile(a, "[A]\r\n" + std::string(1, '\0'));
  const std::string reason = ReasonOf(a);
  w->State.Loop.RunSync([&] { w->State.LoadConfig(); });
  EXPECT_EQ(Lines(), (std::vector<std::string>{Gbk("程序启动"), reason}));
}

}  // namespace
}  // namespace kelv
