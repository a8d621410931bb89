#pragma once
// Qt's own texts (message-box buttons, file dialogs) in Chinese like the rest
// of the console, from the translation Debian installs with Qt.

class QCoreApplication;

namespace kelv {

// Installs Qt's Chinese translation on app for its life. False when the
// translation cannot be found or read: Qt's texts then stay English.
bool InstallQtTranslation(QCoreApplication& app);

}  // namespace kelv
