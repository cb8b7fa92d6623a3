// Windows-1252 texts to and from the widgets' QString.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace app {

QString Cp1252ToQString(std::string_view text);
// Characters outside the code page become "?".
std::string QStringToCp1252(const QString& text);

}  // namespace app
