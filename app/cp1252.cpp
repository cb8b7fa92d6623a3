#include "app/cp1252.h"

#include "engine/format/code_page.h"

namespace app {

char32_t Cp1252ToCodePoint(unsigned char byte) {
  char32_t c = 0;
  // The five undefined bytes stand for the C1 control of the same value.
  return engine::DecodeByte(engine::kWindows1252, byte, &c) ? c : byte;
}

bool CodePointToCp1252(char32_t c, unsigned char* byte) {
  if (engine::EncodeChar(engine::kWindows1252, c, byte)) return true;
  if (c >= 0x80 && c <= 0x9F && Cp1252ToCodePoint(static_cast<unsigned char>(c)) == c) {
    *byte = static_cast<unsigned char>(c);
    return true;
  }
  return false;
}

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendCp1252AsUtf8(out, text);
  return out;
}

void AppendCp1252AsUtf8(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Runs of ASCII are the same in both.
    std::size_t end = at;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    out.append(text.data() + at, end - at);
    if (end == text.size()) break;
    engine::AppendUtf8(out, Cp1252ToCodePoint(static_cast<unsigned char>(text[end])));
    at = end + 1;
  }
}

bool Utf8ToCp1252(std::string_view utf8, std::string* out) {
  std::string converted;
  converted.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = 0;
    unsigned char byte = 0;
    if (!engine::NextUtf8(utf8, &pos, &c) || !CodePointToCp1252(c, &byte)) return false;
    converted += static_cast<char>(byte);
  }
  *out = std::move(converted);
  return true;
}

}  // namespace app
