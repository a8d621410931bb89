#pragma once
// The console's screenshots: every window, dialog and page registers a shot
// here, from its own source file, and the tool saves each as a PNG.

#include <QString>
#include <functional>

class QWidget;

namespace kelv::shots {

// Makes the widget to photograph, filled with sample data. The tool shows it,
// lets it lay itself out, saves the picture as <name>.png and deletes it.
// Before saving, Prepare (when set) may switch the widget to a page or state.
struct Shot {
  QString name;
  std::function<QWidget*()> make;
  std::function<void(QWidget*)> prepare;
};

// A static object of this type in a source file adds its shot to the list.
struct Register {
  Register(QString name, std::function<QWidget*()> make,
           std::function<void(QWidget*)> prepare = nullptr);
};

}  // namespace kelv::shots
