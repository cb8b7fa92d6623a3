#include "engine/io/windows_text.h"

#include "engine/format/code_page.h"

namespace engine {

std::wstring Wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (char byte : text) {
    char32_t c = 0;
    if (!DecodeByte(kWindows1252, static_cast<unsigned char>(byte), &c))
      c = static_cast<unsigned char>(byte);
    out += static_cast<wchar_t>(c);
  }
  return out;
}

std::wstring WidePath(std::string_view path) {
  std::wstring out = Wide(path);
  for (wchar_t& c : out)
    if (c == L'/') c = L'\\';
  return out;
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wide : text) {
    const char32_t c = static_cast<char32_t>(wide);
    unsigned char byte = '?';
    if (!EncodeChar(kWindows1252, c, &byte)) {
      // A C1 control is a byte of its own value only where the code page
      // leaves that byte undefined; the others are "?".
      char32_t defined = 0;
      byte = c >= 0x80 && c <= 0x9F &&
                     !DecodeByte(kWindows1252, static_cast<unsigned char>(c), &defined)
                 ? static_cast<unsigned char>(c)
                 : static_cast<unsigned char>('?');
    }
    out += static_cast<char>(byte);
  }
  return out;
}

std::string SystemText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer != nullptr ? Narrow(std::wstring_view(buffer, n)) : "";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(error);
  return text;
}

}  // namespace engine
