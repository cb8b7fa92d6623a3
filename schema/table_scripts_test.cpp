#include "schema/table_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "definitions/errors.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
#include "testing/test_support.h"

namespace schema {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::TempDir;

// A database folder with a script folder, and the messages shown recorded.
class TableScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMessageHandlers({[this](const std::string& text) { messages_.push_back(text); }, {}});
  }
  void TearDown() override { SetMessageHandlers({}); }

  void WriteScript(const std::string& name, const std::string& text,
                   const std::string& folder = "tabelas") {
    std::filesystem::create_directories(dir_.path() / folder);
    std::ofstream(dir_.path() / folder / name, std::ios::binary) << text;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_.path() / name); }
  std::vector<std::string> IndexNames(const std::string& table) const {
    std::vector<engine::SecondaryIndexFiles> indexes;
    const engine::Result r =
        engine::FindSecondaryIndexes(engine::DefaultFileSystem(), dir_.folder(), table, &indexes);
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> names;
    for (const auto& index : indexes) names.push_back(index.definition.name);
    return names;
  }

  TempDir dir_;
  std::vector<std::string> messages_;
};

constexpr char kTableScript[] =
    "/* Clientes */\r\n"
    "CREATE TABLE CLIENTES (\r\n"
    "  CODIGO INTEGER,\r\n"
    "  NOME CHAR(40),\n"
    "  CIDADE CHAR(30),\r"
    "  PRIMARY KEY (CODIGO)\r\n"
    ");\r\n";

TEST_F(TableScripts, RunsTheTableScriptThenTheIndexScriptsThatExistInOrder) {
  WriteScript(".CLIENTES.txt", kTableScript, "Tabelas");
  WriteScript(".clientes-IDX1.TXT", "CREATE INDEX NOME ON CLIENTES (NOME)", "Tabelas");
  WriteScript(".CLIENTES-idx3.txt", "create index PorCidade on clientes (cidade, nome)\r\n",
              "Tabelas");
  CreateTableFromScript(dir_.folder(), "CLIENTES");
  EXPECT_THAT(messages_, ElementsAre("Indice criado : .CLIENTES-idx1.txt",
                                     "Indice criado : .CLIENTES-idx3.txt"));
  EXPECT_TRUE(Exists("CLIENTES.DB"));
  EXPECT_THAT(IndexNames("CLIENTES"), ElementsAre("NOME", "PorCidade"));
  const engine::Result r =
      engine::CheckSecondaryIndexes(engine::DefaultFileSystem(), dir_.folder(), "CLIENTES");
  EXPECT_TRUE(r.ok()) << r.message();
}

TEST_F(TableScripts, MissingTableScriptIsReportedWithItsLeadingDot) {
  // An index script alone is never run.
  WriteScript(".CLIENTES-idx1.txt", "not even SQL");
  WriteScript("CLIENTES.txt", kTableScript);  // without the dot it is not the script
  CreateTableFromScript(dir_.folder(), "CLIENTES");
  EXPECT_THAT(messages_, ElementsAre("Tabela .CLIENTES.txt n\xE3o existe. Copiar a tabela !!"));
  EXPECT_FALSE(Exists("CLIENTES.DB"));

  // No script folder at all.
  TempDir empty;
  messages_.clear();
  CreateTableFromScript(empty.folder(), "PEDIDOS");
  EXPECT_THAT(messages_, ElementsAre("Tabela .PEDIDOS.txt n\xE3o existe. Copiar a tabela !!"));
}

// The table and its indexes come as one: a bad index script (however late)
// or an index the table cannot hold leaves no table at all.
TEST_F(TableScripts, AFailingIndexScriptCreatesNothing) {
  const struct {
    const char* script;
    engine::Code code;
    const char* message;
  } cases[] = {
      {"CREATE INDEX X ON CLIENTES\r\n  (NOME CIDADE)", engine::Code::kSqlSyntax,
       "Script: .CLIENTES-idx2.txt\nLine 2, column 9: expected ')', found 'CIDADE'."},
      {"CREATE INDEX X ON CLIENTES (FONE)", engine::Code::kFieldNotFound,
       "Script: .CLIENTES-idx2.txt\nLine 1, column 29: field \"FONE\" is not in table CLIENTES."},
      {"CREATE INDEX NOME ON CLIENTES (CIDADE)", engine::Code::kIndexExists, "Index: NOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    WriteScript(".CLIENTES.txt", kTableScript);
    WriteScript(".CLIENTES-idx1.txt", "CREATE INDEX NOME ON CLIENTES (NOME)");
    WriteScript(".CLIENTES-idx2.txt", c.script);
    WriteScript(".CLIENTES-idx3.txt", "CREATE INDEX CIDADE ON CLIENTES (CIDADE)");
    try {
      CreateTableFromScript(dir_.folder(), "CLIENTES");
      ADD_FAILURE() << "no error";
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_THAT(messages_, ElementsAre());
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      files.push_back(entry.path().filename().string());
    EXPECT_THAT(files, ElementsAre("tabelas"));
  }
}

TEST_F(TableScripts, ScriptErrorsCreateNothing) {
  const struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"CREATE TABLE CLIENTES (A CHAR(:TAMANHO))", "No value for parameter 'TAMANHO'"},
      {"CREATE TABLE \"../CLIENTES\" (A CHAR(1))", "holds a folder"},
      {"CREATE TABLE CLIENTES (A VARCHAR2(10))", "unknown column type 'VARCHAR2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    WriteScript(".CLIENTES.txt", c.script);
    try {
      CreateTableFromScript(dir_.folder(), "CLIENTES");
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_THAT(messages_, ElementsAre());
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      files.push_back(entry.path().filename().string());
    EXPECT_THAT(files, ElementsAre("tabelas"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "CLIENTES.DB"));
  }
}

// Text after a NUL byte would be ignored without a word: such a script is
// refused, naming the file and the place, and nothing is created.
TEST_F(TableScripts, AScriptWithANulByteIsRefused) {
  for (const char* name : {".T.txt", ".T-idx1.txt"}) {
    SCOPED_TRACE(name);
    WriteScript(".T.txt", "CREATE TABLE T (A CHAR(1), PRIMARY KEY (A))");
    WriteScript(".T-idx1.txt", "CREATE INDEX A ON T (A)");
    WriteScript(name, std::string("CREATE TABLE T (A CHAR(1))\r\n\0garbage", 37));
    try {
      CreateTableFromScript(dir_.folder(), "T");
      ADD_FAILURE() << "no error";
    } catch (const definitions::EFileError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("NUL byte at offset 28"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(Exists("T.DB"));
  }
}

TEST_F(TableScripts, AnUnreadableScriptRaisesTheFileError) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not stop root";
  WriteScript(".T.txt", "CREATE TABLE T (A CHAR(1))");
  const std::filesystem::path script = dir_.path() / "tabelas" / ".T.txt";
  std::filesystem::permissions(script, std::filesystem::perms::none);
  try {
    CreateTableFromScript(dir_.folder(), "T");
    FAIL() << "no error";
  } catch (const definitions::EFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + script.string() + "\". Permission denied");
  }
  EXPECT_FALSE(Exists("T.DB"));
}

}  // namespace
}  // namespace schema
