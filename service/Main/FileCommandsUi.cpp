/*
 * Runs each File command as two decisions around a dialog. The first says whether to go on and
 * what to tell the operator; the second turns the dialog's outcome into a file name and two flags,
 * which Apply carries out on the service loop. A command stopped by its first decision shows at
 * most a message and leaves the state as it was.
 */
#include "service/Main/FileCommandsUi.h"

#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>

#include "platform/Gbk.h"
#include "service/Config/FileCommands.h"
#include "service/State/ServiceState.h"
#include "service/State/OperatorPrompt.h"

namespace kelv {

std::string PathBytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

TFileCommandsUi::TFileCommandsUi(TServiceState& state) : state_(state) {}

void TFileCommandsUi::UseDialogs(QFileDialog* openDialog, QFileDialog* saveDialog) {
  ChooseFile = [this, openDialog, saveDialog](Dialog which, const std::string& current) -> std::string {
    const QString platform = QGuiApplication::platformName();
    // With no one to press a button, exec would wait for ever. The empty string returned is what a
    // cancelled dialog gives too, so the commands need no case of their own for it.
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
      state_.WriteLog(0, Gbk("无人值守：文件对话框按取消处理"));
      return {};
    }
    QFileDialog* dialog = which == Dialog::Open ? openDialog : saveDialog;
    if (!current.empty()) dialog->selectFile(QString::fromLocal8Bit(current));
    if (dialog->exec() != QDialog::Accepted) return {};
    const QStringList files = dialog->selectedFiles();
    return files.isEmpty() ? std::string() : PathBytes(files.first());
  };
}

void TFileCommandsUi::Inform(const std::string& gbkText) {
  state_.View.Prompt().Ask(gbkText, PromptKind::Information);
}

void TFileCommandsUi::Refuse(const std::string& gbkReason) {
  state_.WriteLog(1, gbkReason);
  state_.View.Prompt().Ask(gbkReason, PromptKind::Error);
}

void TFileCommandsUi::Apply(const std::string& configFile, bool load, bool initMenus) {
  // The configuration and its sockets are the service loop's.
  state_.Loop.RunSync([&] {
    // Compared ahead of the assignment, which would make the two names equal.
    const bool otherFile = state_.ConfigFile != configFile;
    state_.ConfigFile = configFile;
    if (load) state_.LoadConfig();
    if (initMenus) state_.InitMenus();
    // The caption names the file in use, also when no load follows (Save as),
    // or the next Save as would propose a file the caption does not show.
    if (otherFile) state_.View.ShowCaption(MainCaption(GatewayVersion(), configFile));
  });
}

void TFileCommandsUi::mnuNewConfigClick() {
  const FileCommandStep before = NewConfigBeforeDialog(state_.ServiceState, state_.AppDir);
  if (!before.proceed) {
    if (!before.message.empty()) Inform(before.message);
    return;
  }
  // The settings dialog starts from the state's ConfigFile, so the proposed name has to be there
  // before it opens. The old name is kept because the second decision needs both.
  const std::string remembered = state_.ConfigFile;
  state_.ConfigFile = before.configFile;
  ShowSettingsDialog(true, false);
  const FileCommandStep after = NewConfigAfterDialog(remembered, state_.ConfigFile);
  Apply(after.configFile, after.loadConfig, after.initMenus);
}

void TFileCommandsUi::mnuOpenConfigClick() {
  const FileCommandStep before = OpenConfigBeforeDialog(state_.ServiceState, state_.ConfigFile);
  if (!before.proceed) {
    if (!before.message.empty()) Inform(before.message);
    return;
  }
  const std::string chosen = ChooseFile ? ChooseFile(Dialog::Open, state_.ConfigFile) : std::string();
  const FileCommandStep after = OpenConfigAfterDialog(state_.ConfigFile, chosen);
  if (after.refused) return Refuse(after.message);
  Apply(after.configFile, after.loadConfig, after.initMenus);
}

void TFileCommandsUi::mnuSaveAsConfigClick() {
  const FileCommandStep before = SaveAsBeforeDialog(state_.ConfigFile);
  if (!before.proceed) {
    if (!before.message.empty()) Inform(before.message);
    return;
  }
  const std::string chosen = ChooseFile ? ChooseFile(Dialog::Save, state_.ConfigFile) : std::string();
  SaveAsStep step = SaveAsAfterDialog(state_.ConfigFile, chosen);
  if (!step.question.empty()) {
    const bool yes = state_.View.Prompt().Ask(step.question, PromptKind::Confirmation);
    // The first call had no answer to go by and came back with a question. The second, given 1 for
    // yes or 0 for no, replaces the whole step, so the message, name and flags used below are
    // those of the answered one.
    step = SaveAsAfterDialog(state_.ConfigFile, chosen, yes ? 1 : 0);
  }
  if (!step.message.empty()) Inform(step.message);
  Apply(step.configFile, step.loadConfig, step.initMenus);
}

void TFileCommandsUi::mnuConfigClick() {
  const SettingsStep before = SettingsBeforeDialog(state_.ConfigFile, state_.ServiceState);
  if (!before.proceed) {
    if (!before.message.empty()) Inform(before.message);
    return;
  }
  ShowSettingsDialog(false, before.lockRunning);
  // File and service state are read afresh: either can change while the dialog is open.
  const FileCommandStep after = SettingsAfterDialog(state_.ConfigFile, state_.ServiceState);
  Apply(after.configFile, after.loadConfig, after.initMenus);
}

}  // namespace kelv
