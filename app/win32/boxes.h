// The boxes of the Windows window program: the message box, the error
// display and the password box. Each is modal to the main window (which is
// disabled while it is open), centred on the screen and captioned with the
// application title. Texts come in Windows-1252 and are shown as they are;
// a lone carriage return breaks the line as CR LF does. UI thread only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace app::win32 {

// Windows-1252 text as UTF-16, every lone CR or LF made a CR LF.
std::wstring BoxText(const std::string& text);

// The title the platform derives from an executable: its file name without
// folder, cut before the first ".", every character after the first in
// lower case ("C:\db\AtualizaMerkalo.exe" gives "Atualizamerkalo").
std::wstring ApplicationTitle(const std::wstring& executable_path);
// The running program's title.
std::wstring ApplicationTitle();

// A box without icon and one OK button (Enter and Esc close it); returns
// once it is dismissed.
void ShowMessageBox(HWND owner, const std::string& text);

// The default error display: an error icon, one OK button and
// ErrorDisplayText(message) (app/texts.h).
void ShowErrorDisplay(HWND owner, const std::string& message);

// Asks for the password of table `table` (PasswordBoxText, app/texts.h) in
// a box with a masked entry, OK (Enter) and Cancel (Esc, or closing the
// box): the typed password in Windows-1252 on OK, nothing on Cancel. What
// was typed is wiped from the box's memory before it closes.
std::optional<std::string> AskTablePassword(HWND owner, const std::string& table, int attempt);

}  // namespace app::win32
