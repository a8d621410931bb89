/*
 * Works out the outcome of the New, Open, Save as and Settings commands as step values that the
 * caller carries out. Each command has a step before its dialog, which may stop it with a message,
 * and one after it, which settles the file in use and whether to load it and refresh the menus. No
 * state is kept here: the caller passes the current file and service state in and takes configFile
 * back from each step.
 */
#include "service/Config/FileCommands.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/Gbk.h"
#include "platform/IniFile.h"

namespace kelv {
namespace {

// Follows links and accepts regular files only, so a directory or a dangling link does not count.
bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Does not follow links, so a dangling link still occupies its name.
bool AnythingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An error, such as a path that does not exist, counts as not the same file.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

FileCommandStep Refused(const std::string& message, const std::string& configFile) {
  FileCommandStep s;
  s.message = message;
  s.configFile = configFile;
  return s;
}

}  // namespace

const std::string& ConfigFileFilter() {
  return Gbk("配置文件(*.ini)|*.ini|所有文件(*.*)|*.*");
}

std::string ConfigFileRefusal(const std::string& path) {
  const IniFile ini(path);
  return ini.Readable() ? std::string() : ini.LastError();
}

// Gaps are filled: with numbers 1 and 3 taken, it proposes 2. The file is not created, so the name
// is not reserved.
std::string ProposeNewConfigName(const std::string& appDir) {
  // Names on disk are in the file system's encoding, UTF-8 here.
  for (unsigned long n = 1;; ++n) {
    std::string name = appDir + "/无标题" + std::to_string(n) + ".ini";
    if (!AnythingAt(name)) return name;
  }
}

FileCommandStep NewConfigBeforeDialog(char serviceState, const std::string& appDir) {
  if (serviceState != kServiceStopped)
    return Refused(Gbk("系统不在停止状态，不能创建新的配置文件！"), std::string());
  FileCommandStep s;
  s.proceed = true;
  s.configFile = ProposeNewConfigName(appDir);
  return s;
}

FileCommandStep NewConfigAfterDialog(const std::string& remembered,
                                     const std::string& configFileAfter) {
  FileCommandStep s;
  if (FileExists(configFileAfter))
    s.configFile = configFileAfter;
  else if (FileExists(remembered))
    s.configFile = remembered;
  // With neither file left there is nothing to load, but the menus are still refreshed to show
  // that no file is in use.
  s.loadConfig = !s.configFile.empty();
  s.initMenus = true;
  return s;
}

FileCommandStep OpenConfigBeforeDialog(char serviceState, const std::string& configFile) {
  if (serviceState != kServiceStopped)
    return Refused(Gbk("系统不在停止状态，不能创建新的配置文件！"), configFile);
  FileCommandStep s;
  s.proceed = true;
  s.configFile = configFile;
  return s;
}

FileCommandStep OpenConfigAfterDialog(const std::string& configFile, const std::string& chosen) {
  FileCommandStep s;
  s.configFile = configFile;
  // Cancelling leaves both flags false, so the file in use is neither loaded again nor changed.
  if (chosen.empty()) return s;
  // Taking it would leave every setting at its default and the start failing
  // for a reason that has nothing to do with the file.
  if (std::string why = ConfigFileRefusal(chosen); !why.empty()) {
    s.message = std::move(why);
    s.refused = true;
    return s;
  }
  s.configFile = chosen;
  s.loadConfig = true;
  s.initMenus = true;
  return s;
}

FileCommandStep SaveAsBeforeDialog(const std::string& configFile) {
  if (configFile.empty()) return Refused(Gbk("当前没有配置文件！"), configFile);
  FileCommandStep s;
  s.proceed = true;
  s.configFile = configFile;
  return s;
}

SaveAsStep SaveAsAfterDialog(const std::string& configFile, const std::string& chosen,
                             int overwriteAnswer) {
  SaveAsStep s;
  s.configFile = configFile;
  if (chosen.empty()) return s;
  if (configFile.empty()) {
    s.message = Gbk("当前没有配置文件！");
    return s;
  }
  // The first call, with -1, returns the question and copies nothing. The second repeats the
  // checks with the answer: 1 goes on to the copy, while 0 ends with the file in use unchanged and
  // no message.
  if (AnythingAt(chosen)) {
    if (overwriteAnswer < 0) {
      s.question = Gbk("该配置文件已经存在，是否覆盖？");
      return s;
    }
    if (overwriteAnswer != 1) return s;
  }
  // Saving a file onto itself is already done; copying would empty it first.
  if (!SameFile(configFile, chosen)) {
    std::string data, error;
    // The source is read whole before the target is touched, so a failed read leaves the chosen
    // file as it was.
    if (!ReadIniFileBytes(configFile, data, &error) || !ReplaceIniFileBytes(chosen, data, &error)) {
      s.message = error;
      return s;
    }
  }
  // The chosen file becomes the one in use. No load is asked for, since it holds the same bytes.
  s.configFile = chosen;
  s.initMenus = true;
  return s;
}

SettingsStep SettingsBeforeDialog(const std::string& configFile, char serviceState) {
  SettingsStep s;
  s.configFile = configFile;
  if (configFile.empty()) {
    s.message = Gbk("当前没有配置文件！");
    return s;
  }
  s.proceed = true;
  s.lockRunning = serviceState != kServiceStopped;
  return s;
}

FileCommandStep SettingsAfterDialog(const std::string& configFile, char serviceState) {
  FileCommandStep s;
  s.configFile = configFile;
  // While the service runs, neither flag is set, so the caller is not told to load the file under
  // it.
  if (serviceState != kServiceStopped) return s;
  if (FileExists(configFile))
    s.loadConfig = true;
  else
    s.configFile.clear();
  s.initMenus = true;
  return s;
}

}  // namespace kelv
