// Windows-1252 is the code page of every text the program reads, writes and
// shows. These conversions are used only at the edges: a widget (QString)
// or a terminal (UTF-8). The five bytes the code page leaves undefined (81,
// 8D, 8F, 90, 9D) map to the C1 controls of the same value, so every byte
// converts and converts back.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace app {

char32_t Cp1252ToCodePoint(unsigned char byte);
std::string Cp1252ToUtf8(std::string_view text);
QString Cp1252ToQString(std::string_view text);
// Characters outside the code page become "?".
std::string QStringToCp1252(const QString& text);

}  // namespace app
