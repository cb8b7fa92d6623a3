#include "app/command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/test_helpers.h"

namespace app {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the terminal program `program` in `cwd` with `args` (no quotes
// inside).
Outcome RunAtualiza(const fs::path& cwd, const std::string& args,
                    const std::string& program = AM_ATUALIZA_EXE) {
  const fs::path out = cwd / "stdout.txt";
  const fs::path err = cwd / "stderr.txt";
  const std::string command = "cd '" + cwd.string() + "' && '" + program + "' " + args + " >'" +
                              out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::ReadFile(out), test::ReadFile(err)};
  fs::remove(out);
  fs::remove(err);
  return outcome;
}

Outcome RunInProcess(std::vector<const char*> args, const std::string& own_folder) {
  args.insert(args.begin(), "atualiza");
  std::ostringstream out, err;
  const int status =
      RunCommandLine(static_cast<int>(args.size()), args.data(), out, err, own_folder);
  return {status, out.str(), err.str()};
}

TEST(AtualizaRun, FolderWithOnlyADefinitionFile) {
  testing_support::TempDir database, work;
  test::WriteDefinitions(database,
                         "Tabela;Campo;Tipo;Tamanho\r\n"
                         "\r\n"
                         "tbCLIENTES;NOME;0;40\r\n"
                         "tbCLIENTES;Descri\xE7\xE3o;0;60\r\n"
                         "tbPEDIDOS;;0;\r\n");
  const Outcome outcome = RunAtualiza(work.path(), "run --database " + database.path().string());
  EXPECT_EQ(outcome.status, 0);
  // Type "0" asks only for the table; without tables or scripts each line
  // reports the missing script and the run goes on.
  EXPECT_EQ(outcome.out,
            "status: CLIENTES - NOME - 0 - 40\n"
            "message: Tabela .CLIENTES.txt n\xC3\xA3o existe. Copiar a tabela !!\n"
            "status: CLIENTES - Descri\xC3\xA7\xC3\xA3o - 0 - 60\n"
            "message: Tabela .CLIENTES.txt n\xC3\xA3o existe. Copiar a tabela !!\n"
            "status: PEDIDOS -  - 0 - \n"
            "message: Tabela .PEDIDOS.txt n\xC3\xA3o existe. Copiar a tabela !!\n"
            "message: Processo Encerrado !!\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(test::ReadFile(work.path() / "_LogTavrolin.txt"), "");
  EXPECT_FALSE(fs::exists(database.path() / "_LogTavrolin.txt"));
}

TEST(AtualizaRun, FindsItsDatabaseInItsOwnFolderWhateverTheWorkingDirectory) {
  testing_support::TempDir database, work;
  test::WriteDefinitions(database, "tbA;B;0;1\n");
  test::WriteFile(database.path() / "A.db", "");
  const fs::path program = database.path() / "atualiza";
  fs::copy_file(AM_ATUALIZA_EXE, program);
  const Outcome outcome = RunAtualiza(work.path(), "run", program.string());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "status: A - B - 0 - 1\nmessage: Processo Encerrado !!\n");
  EXPECT_TRUE(fs::exists(work.path() / "_LogTavrolin.txt"));
  EXPECT_FALSE(fs::exists(database.path() / "_LogTavrolin.txt"));
}

TEST(AtualizaRun, ErrorEndsRunWithStatusOne) {
  testing_support::TempDir work;
  const Outcome outcome = RunAtualiza(work.path(), "run --database missing");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "error: Cannot open file \"" + (work.path() / "missing").string() +
                             "/_CamposAtualizacaoMerkalo.csv\". No such file or directory.\n");
  EXPECT_FALSE(fs::exists(work.path() / "_LogTavrolin.txt"));
}

TEST(AtualizaRun, UsageErrorsGiveStatusTwo) {
  testing_support::TempDir work;
  for (const char* args : {"", "run --bogus", "run --database", "frobnicate", "run extra"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(RunAtualiza(work.path(), args).status, 2);
  }
  EXPECT_EQ(RunAtualiza(work.path(), "--help").status, 0);
}

TEST(AtualizaRun, VersionIsTheProjectVersion) {
  const Outcome outcome = RunInProcess({"--version"}, "./");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "atualiza " AM_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(AtualizaRun, DefaultsToItsOwnFolder) {
  testing_support::TempDir database, work;
  test::WriteDefinitions(database, "tbA;B;0;1");
  test::WriteFile(database.path() / "a.DB", "");  // found whatever the case of its name
  test::WorkingDirectory cwd(work.path());
  const Outcome outcome = RunInProcess({"run"}, database.folder());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "status: A - B - 0 - 1\nmessage: Processo Encerrado !!\n");
  EXPECT_TRUE(fs::exists(work.path() / "_LogTavrolin.txt"));
}

TEST(AtualizaListings, SchemaAndDumpOfACopiedTable) {
  AM_REQUIRE_FIXTURES();
  testing_support::TempDir database;
  testing_support::CopyFixture("db/AREACODE.DB", database.path());
  const std::string folder = "--database=" + database.path().string();
  const Outcome schema = RunInProcess({"schema", folder.c_str(), "AREACODE"}, "/nowhere/");
  EXPECT_EQ(schema.status, 0);
  EXPECT_EQ(schema.out.rfind("table AREACODE ", 0), 0u) << schema.out;
  EXPECT_NE(schema.out.find("\nfield 1 Area Code A 3\n"), std::string::npos);
  EXPECT_EQ(schema.out.find("record "), std::string::npos);
  const Outcome dump = RunInProcess({"dump", folder.c_str(), "areacode"}, "/nowhere/");
  EXPECT_EQ(dump.status, 0);
  EXPECT_NE(dump.out.find("\nrecord 1: "), std::string::npos);

  const Outcome missing = RunInProcess({"dump", folder.c_str(), "NOPE"}, "/nowhere/");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: Table does not exist.", 0), 0u) << missing.err;
  EXPECT_EQ(RunInProcess({"schema"}, "/nowhere/").status, 2);  // the table is required
}

TEST(TerminalText, CarriageReturnsWrittenAsBackslashR) {
  EXPECT_EQ(TerminalText("Erro ao Criar Campo X da tabela T\r\r'abc' is not a valid integer value"),
            "Erro ao Criar Campo X da tabela T\\r\\r'abc' is not a valid integer value");
  EXPECT_EQ(TerminalText("Tabela .A.txt n\xE3o existe. Copiar a tabela !!"),
            "Tabela .A.txt n\xC3\xA3o existe. Copiar a tabela !!");
  EXPECT_EQ(TerminalText("a\nb"), "a\nb");
}

}  // namespace
}  // namespace app
