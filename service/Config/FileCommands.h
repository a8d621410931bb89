#pragma once
// What the File commands decide (New, Open, Save as, Settings), apart from
// their dialogs: each step gets the state and the operator's answers and
// says what the window must do next, so the decisions are tested without a
// window. Paths are the file system's own bytes.

#include <string>

namespace kelv {

// Filter of the open and save dialogs (GBK).
const std::string& ConfigFileFilter();

// The window's state value of a stopped service.
inline constexpr char kServiceStopped = '3';

struct FileCommandStep {
  std::string message;     // information box (OK) to show first, GBK; empty: none
  // The message says why the chosen file cannot be used: it is shown as an
  // error and written to the log, once.
  bool refused = false;
  bool proceed = false;    // go on with the command's dialog
  std::string configFile;  // ConfigFile after this step
  bool loadConfig = false; // run the load of configFile
  bool initMenus = false;  // refresh the menu states
};

// Why the configuration file at path cannot be used, naming the file (GBK,
// fit for a box and the log); empty when it can be read. The ini layer alone
// judges a file, so what it refuses to read is refused here too. A path with
// nothing behind it is no refusal: the caller decides what a missing name means.
std::string ConfigFileRefusal(const std::string& path);

// appDir + "/无标题<n>.ini" for the smallest n from 1 with no such file.
std::string ProposeNewConfigName(const std::string& appDir);

// New, before the dialog: refused unless the service is stopped; else
// configFile is the proposed new file to hand to the dialog in its new-file
// mode (the caller remembers the current one for NewConfigAfterDialog).
FileCommandStep NewConfigBeforeDialog(char serviceState, const std::string& appDir);
// New, after the dialog closed: the proposed file when the dialog saved it,
// else the remembered one (empty when that one is gone too).
FileCommandStep NewConfigAfterDialog(const std::string& remembered,
                                     const std::string& configFileAfter);

// Open, before the dialog: refused unless the service is stopped.
FileCommandStep OpenConfigBeforeDialog(char serviceState, const std::string& configFile);
// Open, after the dialog: chosen is empty when the operator cancelled. A
// file that cannot be read is refused and the file in use stays.
FileCommandStep OpenConfigAfterDialog(const std::string& configFile, const std::string& chosen);

// Save as, before the dialog: with no file in use there is nothing to copy,
// and the operator is told so.
FileCommandStep SaveAsBeforeDialog(const std::string& configFile);
// Save as, after the dialog. When the chosen file exists and overwriteAnswer
// is not yet given, the step asks: question holds "该配置文件已经存在，是否覆盖？"
// and the caller calls again with the operator's answer (true only for Yes).
// Otherwise the file in use is copied to the chosen one; a failing copy gives
// its reason as the message and leaves ConfigFile as it was.
struct SaveAsStep : FileCommandStep {
  std::string question;  // Yes/No question to ask (GBK); empty: none
};
SaveAsStep SaveAsAfterDialog(const std::string& configFile, const std::string& chosen,
                             int overwriteAnswer = -1 /* -1 not asked, 0 No, 1 Yes */);

// Settings, before the dialog: refused without a file in use. lockRunning in
// the result tells the dialog to lock the fields that cannot change while
// the service runs.
struct SettingsStep : FileCommandStep {
  bool lockRunning = false;
};
SettingsStep SettingsBeforeDialog(const std::string& configFile, char serviceState);
// Settings, after the dialog: with the service stopped the file is loaded
// again (or ConfigFile cleared when it is gone); while it runs nothing.
FileCommandStep SettingsAfterDialog(const std::string& configFile, char serviceState);

}  // namespace kelv
