#pragma once
// The File commands of the window (New, Open, Save as, Settings): the
// decisions of FileCommands with the operator's boxes, the open and save
// dialogs and the settings dialog around them. Paths are the file system's
// own bytes (UTF-8), never GBK: they reach a widget through
// QString::fromLocal8Bit and come back through QFile::encodeName.

#include <functional>
#include <string>

class QFileDialog;
class QString;

namespace kelv {

class TServiceState;

class TFileCommandsUi {
 public:
  // Which file dialog is asked for.
  enum class Dialog { Open, Save };
  // The chosen file, or empty when the operator cancelled.
  using Chooser = std::function<std::string(Dialog dialog, const std::string& current)>;
  // The settings dialog, shown modally: newFile for its new-file mode,
  // lockRunning when the service runs (the fields that cannot change then
  // are locked).
  using SettingsDialog = std::function<void(bool newFile, bool lockRunning)>;

  explicit TFileCommandsUi(TServiceState& state);

  // The window's open and save dialogs; with no one at the screen
  // (offscreen) the choice is a cancel, logged.
  void UseDialogs(QFileDialog* openDialog, QFileDialog* saveDialog);

  void mnuNewConfigClick();
  void mnuOpenConfigClick();
  void mnuSaveAsConfigClick();
  void mnuConfigClick();

  Chooser ChooseFile;
  // Empty until the settings dialog exists.
  SettingsDialog ShowSettingsDialog = [](bool, bool) {};

 private:
  void Inform(const std::string& gbkText);
  // A file that cannot be used: the operator is told why, and the log has
  // it once.
  void Refuse(const std::string& gbkReason);
  void Apply(const std::string& configFile, bool load, bool initMenus);

  TServiceState& state_;
};

// The path of a file dialog's choice as file-system bytes.
std::string PathBytes(const QString& path);

}  // namespace kelv
