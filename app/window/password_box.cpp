#include "app/window/password_box.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/secrets.h"
#include "app/texts.h"
#include "app/window/message_box.h"
#include "app/window/qt_text.h"

namespace app {
namespace {

// Centres itself on the screen once its final size is known.
class PasswordDialog : public QDialog {
 public:
  PasswordDialog()
      : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                             Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {}

 protected:
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QSize outer = frameGeometry().size();
    move(area.x() + (area.width() - outer.width()) / 2,
         area.y() + (area.height() - outer.height()) / 2);
  }
};

}  // namespace

std::optional<std::string> AskTablePassword(const std::string& table, int attempt) {
  PasswordDialog box;
  box.setObjectName(QStringLiteral("password_box"));
  box.setWindowTitle(ApplicationTitle());
  box.setWindowModality(Qt::ApplicationModal);

  auto* text = new QLabel(&box);
  text->setObjectName(QStringLiteral("password_text"));
  text->setTextFormat(Qt::PlainText);
  QString shown = Cp1252ToQString(PasswordBoxText(table, attempt));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  text->setText(shown);

  auto* entry = new QLineEdit(&box);
  entry->setObjectName(QStringLiteral("password_edit"));
  entry->setEchoMode(QLineEdit::Password);
  // Masked, and neither copied, dragged nor offered in a menu.
  entry->setDragEnabled(false);
  entry->setContextMenuPolicy(Qt::NoContextMenu);
  entry->setMaxLength(255);

  auto* buttons =
      new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, &box);
  buttons->setCenterButtons(true);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);

  auto* layout = new QVBoxLayout(&box);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(text);
  layout->addWidget(entry);
  layout->addWidget(buttons);
  entry->setMinimumWidth(240);
  entry->setFocus();

  // No core dump while the typed password is in memory; the copy read out
  // of the entry is overwritten before it is released.
  const CoreDumpsOff no_core;
  const bool accepted = box.exec() == QDialog::Accepted;
  std::optional<std::string> password;
  if (accepted) {
    QString typed = entry->text();
    password = QStringToCp1252(typed);
    typed.fill(QChar(0));
  }
  entry->clear();
  return password;
}

}  // namespace app
