#pragma once
// The one crossing between the system's GBK bytes and the text of widgets.
// Every widget text goes through here; invalid bytes become U+FFFD, so a
// client's or the upper system's bytes can never break a widget.

#include <QString>
#include <string>
#include <string_view>

namespace kelv {

QString ToQString(std::string_view gbk);
// Characters without a GBK form become '?'.
std::string FromQString(const QString& text);

}  // namespace kelv
