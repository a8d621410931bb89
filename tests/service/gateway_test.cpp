#include "service/Gateway/Gateway.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/Gbk.h"
#include "tests/service/ServiceTestSupport.h"

namespace kelv {
namespace {

using test::ReadFile;

// Records what the gateway shows, the commands among it.
class CommandView : public GatewayView {
 public:
  void ShowLogLine(const std::string& line, LogKindColour) override { lines.push_back(line); }
  void ShowCounter(Counter, int32_t) override {}
  void AddStatisticsRow(const std::string&, int32_t) override {}
  void ShowStatisticsCount(int, int32_t) override {}
  void ShowMenuStates(const TMenuStates& s) override { menus = s; }
  void ShowCaption(const std::string& c) override { caption = c; }
  void ShowStatusText(int, const std::string&) override {}
  OperatorPrompt& Prompt() override { return prompt; }
  void ShowCommand(TCommand command, bool enabled) override { commands.emplace_back(command, enabled); }

  std::vector<std::string> lines;
  TMenuStates menus;
  std::string caption;
  std::vector<std::pair<TCommand, bool>> commands;
  test::PromptDouble prompt{false};
};

// Sets KELVANOR_PROMPT_ANSWER for the life of the object.
class PromptAnswerEnv {
 public:
  explicit PromptAnswerEnv(const char* value) {
    if (const char* old = std::getenv("KELVANOR_PROMPT_ANSWER")) old_ = old, had_ = true;
    setenv("KELVANOR_PROMPT_ANSWER", value, 1);
  }
  ~PromptAnswerEnv() {
    if (had_) setenv("KELVANOR_PROMPT_ANSWER", old_.c_str(), 1);
    else unsetenv("KELVANOR_PROMPT_ANSWER");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The gateway runs from creation to close with no window at all: nothing is
// shown, and the day's log still gets its lines.
TEST(Gateway, RunsWithoutAView) {
  test::InTempFolder folder;
  {
    TGateway gateway;
    gateway.FormCreate();
    EXPECT_EQ(gateway.State.ServiceState.load(), '3');
    const std::string dayLog = gateway.State.Log.DayLogFile();
    gateway.FormClose();
    const std::string text = ReadFile(dayLog);
    EXPECT_NE(text.find(Gbk("程序启动")), std::string::npos) << text;
    EXPECT_NE(text.find(Gbk("程序退出")), std::string::npos) << text;
  }
}

// What the state reports reaches the attached view; the commands the start
// and the stop set are kept in the state's menus and shown; after the view
// is detached nothing reaches it.
TEST(Gateway, ReportsToTheAttachedViewUntilDetached) {
  test::InTempFolder folder;
  CommandView view;
  TGateway gateway(&view);
  gateway.FormCreate();
  EXPECT_EQ(view.caption, MainCaption(GatewayVersion(), ""));
  EXPECT_FALSE(view.lines.empty());
  EXPECT_FALSE(view.menus.StartService);

  struct Case {
    TCommand command;
    bool enabled;
    bool TMenuStates::*menu;  // nullptr: a command the menus do not keep
  } cases[] = {{TCommand::StartService, true, &TMenuStates::StartService},
               {TCommand::StopService, true, &TMenuStates::StopService},
               {TCommand::SaveAsConfig, true, &TMenuStates::SaveAsConfig},
               {TCommand::StopService, false, &TMenuStates::StopService},
               {TCommand::OpenConfig, false, nullptr},
               {TCommand::ConfigTool, true, nullptr}};
  for (const Case& c : cases) {
    const TMenuStates before = gateway.State.Menus;
    view.commands.clear();
    gateway.SetCommand(c.command, c.enabled);
    ASSERT_EQ(view.commands.size(), 1u);
    EXPECT_EQ(view.commands[0], std::make_pair(c.command, c.enabled));
    TMenuStates expected = before;
    if (c.menu) expected.*c.menu = c.enabled;
    EXPECT_EQ(gateway.State.Menus, expected) << static_cast<int>(c.command);
  }

  // Questions go to the view's prompt while it is attached.
  EXPECT_FALSE(gateway.Prompt().Ask("q", PromptKind::Confirmation));
  EXPECT_EQ(view.prompt.questions, std::vector<std::string>{"q"});

  gateway.AttachView(nullptr);
  view.lines.clear();
  view.commands.clear();
  gateway.WriteLog(0, "after");
  gateway.SetCommand(TCommand::StartService, false);
  EXPECT_TRUE(view.lines.empty());
  EXPECT_TRUE(view.commands.empty());
  EXPECT_FALSE(gateway.State.Menus.StartService);
  gateway.FormClose();
}

// With no view a question gets the unattended answer, and the log says
// what was answered in the operator's place.
TEST(Gateway, WithoutAViewQuestionsGetTheUnattendedAnswer) {
  struct Case {
    const char* env;
    bool answer;
    const char* mark;
  } cases[] = {{"yes", true, "（是）"}, {"no", false, "（否）"}};
  for (const Case& c : cases) {
    test::InTempFolder folder;
    PromptAnswerEnv env(c.env);
    TGateway gateway;
    gateway.FormCreate();
    const std::string question = Gbk("真的要停止系统吗？");
    EXPECT_EQ(gateway.Prompt().Ask(question, PromptKind::Confirmation), c.answer) << c.env;
    const std::string text = ReadFile(gateway.State.Log.DayLogFile());
    EXPECT_NE(text.find(Gbk("自动回答：") + question + Gbk(c.mark)), std::string::npos) << c.env << text;
    gateway.FormClose();
  }
}

}  // namespace
}  // namespace kelv
