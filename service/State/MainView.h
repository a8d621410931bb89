#pragma once
// What the service shows the operator, as the service sees it. The main
// window implements this; the service units report only through it (and ask
// through OperatorPrompt), so they run the same without a window, on the
// service loop's thread. All texts are GBK.

#include <cstdint>
#include <string>

namespace kelv {

class OperatorPrompt;

// Window class name by which the watchdog finds the gateway.
inline constexpr const char* kWindowClassName = "Kelvanor";

enum class LogKindColour { Black, Red, Unchanged };

enum class Counter { Received, Client, Pending, Processed };

// Enabled state of the commands that change with the service and the
// configuration; each covers the menu item and its tool button.
struct TMenuStates {
  bool StartService = false;
  bool StopService = false;
  bool Config = false;
  bool SaveAsConfig = false;
  bool operator==(const TMenuStates&) const = default;
};

class MainView {
 public:
  virtual ~MainView() = default;

  // One finished line of the window log ("YYYYMMDD HH:MM:SS  kind  text").
  // Any thread: lines from other threads reach the log on the window thread,
  // in the order they were written.
  virtual void ShowLogLine(const std::string& line, LogKindColour colour) = 0;

  // The rest may be called from any thread too (the service loop's, as a
  // rule): what it shows reaches the widgets queued, in call order.
  virtual void ShowCounter(Counter which, int32_t value) = 0;
  virtual void AddStatisticsRow(const std::string& name, int32_t count) = 0;
  virtual void ShowStatisticsCount(int row, int32_t count) = 0;
  virtual void ShowMenuStates(const TMenuStates& states) = 0;
  virtual void ShowCaption(const std::string& caption) = 0;
  virtual void ShowStatusText(int panel, const std::string& text) = 0;
  virtual OperatorPrompt& Prompt() = 0;
};

}  // namespace kelv
