// Qt's own Portuguese texts (the standard buttons' "Cancelar", the file
// dialog's labels), so that what Qt draws reads as the program's own texts.
// UI thread only; call after the QApplication exists.
#pragma once

#include <QString>

class QTranslator;

namespace app {

// Installs Qt's Brazilian Portuguese translation of its own widgets
// (qtbase_pt_BR.qm, from Debian's qt6-translations-l10n or the portable
// folder's qt/translations), owned by the application. Returns it, or
// nullptr, changing nothing, when the translation is not there: Qt's
// widgets then stay in English.
QTranslator* InstallQtPortuguese();

// The folder Qt's translations are read from.
QString QtTranslationsFolder();

}  // namespace app
