// The two kinds of box the operator sees. Both are modal for the whole
// application (the main window is disabled while one is open), centred on
// the screen, captioned with the application title, with one OK button that
// Enter and Esc both close, and their text in a word-wrapping area at most
// half the screen wide. Texts are Windows-1252. UI thread only.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace app {

// The title the platform derives from an executable: its file name without
// folder, cut before the first ".", every character after the first in
// lower case ("/opt/AtualizaMerkalo.bin" gives "Atualizamerkalo").
QString ApplicationTitle(const QString& executable_path);
// The running program's title.
QString ApplicationTitle();

// The width a box needs to show `title` whole: the title in a bold face of
// the application font, plus room for the title bar's icon and buttons (4
// times `title_bar_height`).
int TitleWidth(const QString& title, int title_bar_height);

// A message box without icon; returns once dismissed.
void ShowMessageBox(const std::string& text);

// The default error display: an error icon and ErrorDisplayText(message)
// (app/texts.h).
void ShowErrorDisplay(const std::string& message);

}  // namespace app
