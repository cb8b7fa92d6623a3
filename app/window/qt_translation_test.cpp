#include "app/window/qt_translation.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTranslator>

namespace app {
namespace {

// The password box's standard buttons read in Portuguese once Qt's own
// translation is in.
TEST(QtPortuguese, StandardButtonsReadInPortuguese) {
  QTranslator* translator = InstallQtPortuguese();
  ASSERT_NE(translator, nullptr) << "no qtbase_pt_BR.qm in " << QtTranslationsFolder().toStdString()
                                 << " (Debian: qt6-translations-l10n)";
  QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  const QString cancel = buttons.button(QDialogButtonBox::Cancel)->text();
  QCoreApplication::removeTranslator(translator);
  delete translator;
  EXPECT_EQ(QString(cancel).remove(QLatin1Char('&')), QStringLiteral("Cancelar"));
}

}  // namespace
}  // namespace app
