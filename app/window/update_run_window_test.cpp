// One real press of the button over a small database: every message box is
// dismissed as it appears, the log is written, and the window closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/test_helpers.h"
#include "app/window/main_window.h"
#include "app/window/modal_closer.h"
#include "testing/table_builder.h"

namespace app {
namespace {

namespace fs = std::filesystem;

TEST(UpdateRunWindow, ClickRunsEveryDefinitionAndCloses) {
  testing_support::TempDir database, work;
  test::WorkingDirectory cwd(work.path());
  const testing_support::TableSpec clientes{
      "CLIENTES",
      {{"CODIGO", engine::FieldType::kLong, 4}, {"NOME", engine::FieldType::kAlpha, 20}},
      1,
      {{"1", "Ana"}, {"2", "Bruno"}}};
  ASSERT_TRUE(testing_support::WriteTable(database.folder(), clientes).ok());
  test::WriteDefinitions(database,
                         "Tabela;Campo;Tipo;Tamanho\r\n"
                         "tbCLIENTES;NOME;A;20\r\n"
                         "tbCLIENTES;FONE;A;15\r\n"
                         "tbFALTANDO;;0;\r\n"
                         "tbCLIENTES;CEP;A;oito\r\n");

  TForm1 form(database.folder());
  form.show();
  test::ModalCloser closer(Qt::Key_Return);
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);

  ASSERT_EQ(closer.seen().size(), 3u);
  EXPECT_EQ(closer.seen()[0].text,
            QString::fromUtf8("Tabela .FALTANDO.txt não existe. Copiar a tabela !!"));
  // The box shows each carriage return as a line break.
  EXPECT_EQ(closer.seen()[1].text.toStdString(),
            std::string("Erro ao Criar Campo CEP da tabela CLIENTES\n\n'oito' is not a "
                        "valid integer value"));
  EXPECT_EQ(closer.seen()[2].text, QStringLiteral("Processo Encerrado !!"));
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(test::ReadFile(work.path() / "_LogTavrolin.txt"),
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo NOME\r\n"
            "** INCLUIDO Campo FONE na Tabela CLIENTES\r\n");
}

}  // namespace
}  // namespace app
