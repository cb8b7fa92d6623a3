// Text between the program's 8-bit strings and the UTF-16 of the Windows
// calls (Windows build only). The program's paths, names and messages are
// Windows-1252; the five bytes that code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) stand for the C1 controls of the same value, as
// MultiByteToWideChar gives them, so that every byte comes back as it went
// out.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace engine {

// `text` as UTF-16, byte for character.
std::wstring Wide(std::string_view text);

// The same for a path, with every "/" turned into the system's "\".
std::wstring WidePath(std::string_view path);

// `text` as Windows-1252: what Wide gives back comes back as it was; a
// character the code page cannot hold becomes "?" (which no file name
// holds).
std::string Narrow(std::wstring_view text);

// The system's text for the error code `error`, in Windows-1252, without
// the line break it ends with; "Windows error N" when the system has none.
std::string SystemText(DWORD error);

}  // namespace engine
