// Windows-1252 is the code page of every text the program reads, writes and
// shows. These conversions are used only at the edges: a terminal (UTF-8),
// a window (app/window/qt_text.h on Linux, UTF-16 on Windows). The five bytes
// the code page leaves undefined (81, 8D, 8F, 90, 9D) map to the C1 controls
// of the same value, so every byte converts and converts back.
#pragma once

#include <string>
#include <string_view>

namespace app {

char32_t Cp1252ToCodePoint(unsigned char byte);
// The byte of Windows-1252 that stands for `c` (the C1 controls of the five
// undefined bytes included); false when the code page has none.
bool CodePointToCp1252(char32_t c, unsigned char* byte);
std::string Cp1252ToUtf8(std::string_view text);
// The same, appended to `out`.
void AppendCp1252AsUtf8(std::string& out, std::string_view text);
// `utf8` in Windows-1252; false (and *out unchanged) when it is not
// well-formed UTF-8 or holds a character the code page cannot hold.
bool Utf8ToCp1252(std::string_view utf8, std::string* out);

}  // namespace app
