// The box that asks the operator for the password of an encrypted table:
// application modal, centred on the screen, captioned with the application
// title, a text naming the table, a masked entry, OK (Enter) and Cancel
// (Esc or closing the box); its text is PasswordBoxText (app/texts.h).
// Texts are Windows-1252. UI thread only.
#pragma once

#include <optional>
#include <string>

namespace app {

// Shows the box and waits: the typed password (Windows-1252) on OK,
// nothing on Cancel. Fits schema::PasswordHandler.
std::optional<std::string> AskTablePassword(const std::string& table, int attempt);

}  // namespace app
