/*
 * Converts between GBK and QString by way of UTF-8, passing explicit lengths so that no
 * terminating zero is relied on.
 */
#include "console/QtText.h"

#include "platform/Gbk.h"

namespace kelv {

QString ToQString(std::string_view gbk) {
  const std::string utf8 = GbkToUtf8(gbk);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string FromQString(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return Utf8ToGbk(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace kelv
