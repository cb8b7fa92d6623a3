#include "app/cp1252.h"

#include "engine/format/code_page.h"

namespace app {

char32_t Cp1252ToCodePoint(unsigned char byte) {
  char32_t c = 0;
  // The five undefined bytes stand for the C1 control of the same value.
  return engine::DecodeByte(engine::kWindows1252, byte, &c) ? c : byte;
}

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) engine::AppendUtf8(out, Cp1252ToCodePoint(static_cast<unsigned char>(c)));
  return out;
}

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
    const char16_t c = qc.unicode();
    unsigned char byte = '?';
    if (!engine::EncodeChar(engine::kWindows1252, c, &byte) && c >= 0x80 && c <= 0x9F &&
        Cp1252ToCodePoint(static_cast<unsigned char>(c)) == c)
      byte = static_cast<unsigned char>(c);
    out += static_cast<char>(byte);
  }
  return out;
}

}  // namespace app
