// The password box in a real press of the button over an encrypted table:
// typed into and answered as an operator would.
#include "app/window/password_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/test_helpers.h"
#include "app/texts.h"
#include "app/window/main_window.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// What the operator does in each password box, in turn: type a password and
// press Enter, or (nothing) press Esc.
using Answers = std::vector<std::optional<QString>>;

struct SeenPasswordBox {
  QString text;
  bool masked;
};

// Answers every password box with the next of `answers` and closes every
// other modal box with Enter, recording what it saw.
class Operator {
 public:
  explicit Operator(Answers answers) : answers_(std::move(answers)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }
  const std::vector<SeenPasswordBox>& password_boxes() const { return password_boxes_; }
  const std::vector<QString>& other_boxes() const { return other_boxes_; }

 private:
  void Poll() {
    QWidget* box = QApplication::activeModalWidget();
    if (!box || !box->isVisible()) return;
    auto* entry = box->findChild<QLineEdit*>(QStringLiteral("password_edit"));
    if (!entry) {
      const auto* text = box->findChild<QLabel*>(QStringLiteral("message_text"));
      other_boxes_.push_back(text ? text->text() : QString());
      QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
      return;
    }
    const auto* text = box->findChild<QLabel*>(QStringLiteral("password_text"));
    password_boxes_.push_back(
        {text ? text->text() : QString(), entry->echoMode() == QLineEdit::Password});
    const std::size_t i = password_boxes_.size() - 1;
    const std::optional<QString> answer = i < answers_.size() ? answers_[i] : std::nullopt;
    if (!answer) {
      QTest::keyClick(entry, Qt::Key_Escape);
      return;
    }
    QTest::keyClicks(entry, *answer);
    QTest::keyClick(entry, Qt::Key_Return);
  }

  Answers answers_;
  QTimer timer_;
  std::vector<SeenPasswordBox> password_boxes_;
  std::vector<QString> other_boxes_;
};

TEST(PasswordBox, AsksUntilRightOrCancelledAndKeepsTheRightOneForTheRun) {
  AM_REQUIRE_FIXTURES();
  const QString first = QString::fromUtf8(
      "A tabela encryptedmemo está protegida por senha.\n"
      "Digite a senha:");
  const QString again = QStringLiteral(
      "Senha incorreta para a tabela encryptedmemo.\n"
      "Digite a senha:");
  struct Case {
    const char* name;
    Answers answers;
    std::vector<QString> texts;  // of the password boxes seen
    bool updated;
  };
  const Case cases[] = {
      {"right", {QStringLiteral("123")}, {first}, true},
      {"wrong then right", {QStringLiteral("abc"), QStringLiteral("123")}, {first, again}, true},
      {"cancel", {std::nullopt}, {first}, false},
      {"wrong then cancel", {QStringLiteral("abc"), std::nullopt}, {first, again}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir database, work;
    test::WorkingDirectory cwd(work.path());
    const fs::path db = testing_support::CopyFixture("encrypt/encryptedmemo.db", database.path());
    const auto before = testing_support::ReadBytes(db);
    // Two changes of the same table: the password is asked for once.
    test::WriteDefinitions(database,
                           "tbencryptedmemo;NOVO;A;10\r\n"
                           "tbencryptedmemo;OUTRO;A;5\r\n");

    TForm1 form(database.folder());
    form.show();
    Operator op(c.answers);
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);

    ASSERT_EQ(op.password_boxes().size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(op.password_boxes()[i].text, c.texts[i]);
      EXPECT_TRUE(op.password_boxes()[i].masked);
    }
    ASSERT_EQ(op.other_boxes().size(), 1u);
    if (c.updated) {
      EXPECT_EQ(op.other_boxes()[0], QStringLiteral("Processo Encerrado !!"));
      EXPECT_FALSE(form.isVisible());
      EXPECT_EQ(test::ReadFile(work.path() / "_LogTavrolin.txt"),
                "** INCLUIDO Campo NOVO na Tabela encryptedmemo\r\n"
                "** INCLUIDO Campo OUTRO na Tabela encryptedmemo\r\n");
    } else {
      // The error display, as before there was a password box.
      EXPECT_TRUE(op.other_boxes()[0].startsWith(
          QStringLiteral("Insufficient table rights for operation. Password required.")))
          << op.other_boxes()[0].toStdString();
      EXPECT_TRUE(form.isVisible());
      EXPECT_EQ(testing_support::ReadBytes(db), before);
      form.close();
    }
  }
}

TEST(PasswordBox, TextNamesTheTable) {
  EXPECT_EQ(PasswordBoxText("CLIENTES", 0),
            "A tabela CLIENTES est\xE1 protegida por senha.\rDigite a senha:");
  EXPECT_EQ(PasswordBoxText("CLIENTES", 2),
            "Senha incorreta para a tabela CLIENTES.\rDigite a senha:");
}

}  // namespace
}  // namespace app
