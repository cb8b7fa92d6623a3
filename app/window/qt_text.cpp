#include "app/window/qt_text.h"

#include "app/cp1252.h"

namespace app {

QString Cp1252ToQString(std::string_view text) {
  QString out;
  out.reserve(static_cast<qsizetype>(text.size()));
  for (char c : text)
    out += QChar(static_cast<char16_t>(Cp1252ToCodePoint(static_cast<unsigned char>(c))));
  return out;
}

std::string QStringToCp1252(const QString& text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(text.size()));
  for (QChar qc : text) {
    unsigned char byte = '?';
    if (!CodePointToCp1252(qc.unicode(), &byte)) byte = '?';
    out += static_cast<char>(byte);
  }
  return out;
}

}  // namespace app
