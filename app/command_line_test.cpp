#include "app/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_progress.h"
#include "app/test_helpers.h"
#include "engine/io/file_system.h"
#include "engine/progress.h"
#include "engine/table/table.h"
#include "testing/table_builder.h"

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
  // Type "0" asks only for the table; without tables or scripts each line
  // reports the missing script and the run goes on, ending with status 4.
  EXPECT_EQ(outcome.status, 4);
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

// Wherever the program lies, it works on the working folder unless told
// otherwise, and says which folder that is.
TEST(AtualizaFolder, TheWorkingFolderNotTheProgramsOwn) {
  testing_support::TempDir database, work;
  test::WriteDefinitions(database, "tbA;B;0;1\n");
  test::WriteFile(database.path() / "A.db", "");
  const fs::path program = database.path() / "atualiza";
  fs::copy_file(AM_ATUALIZA_EXE, program);
  const Outcome elsewhere = RunAtualiza(work.path(), "plan", program.string());
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err.rfind("database: " + work.folder() + " (the working folder)\n", 0), 0u)
      << elsewhere.err;
  EXPECT_NE(elsewhere.out.find(work.folder() + "_CamposAtualizacaoMerkalo.csv"), std::string::npos)
      << elsewhere.out;

  const Outcome here = RunAtualiza(database.path(), "run", program.string());
  EXPECT_EQ(here.status, 0);
  EXPECT_EQ(here.out, "status: A - B - 0 - 1\nmessage: Processo Encerrado !!\n");
  EXPECT_EQ(here.err, "database: " + database.folder() + " (the working folder)\n");
  EXPECT_TRUE(fs::exists(database.path() / "_LogTavrolin.txt"));
}

// ATUALIZA_DATABASE stands for --database; the option wins over it, and the
// common options go before or after the command.
TEST(AtualizaFolder, EnvironmentVariableAndOptionsInEitherPlace) {
  testing_support::TempDir database, work;
  test::WriteDefinitions(database, "tbA;B;0;1\n");
  test::WriteFile(database.path() / "A.db", "");
  ASSERT_EQ(setenv(kDatabaseVariable, database.folder().c_str(), 1), 0);
  const Outcome from_variable = RunInProcess({"plan"}, work.folder());
  const Outcome option_first =
      RunInProcess({"--database", database.folder().c_str(), "-q", "plan"}, work.folder());
  ASSERT_EQ(setenv(kDatabaseVariable, work.folder().c_str(), 1), 0);
  const Outcome option_wins =
      RunInProcess({"plan", "--database", database.folder().c_str()}, work.folder());
  ASSERT_EQ(unsetenv(kDatabaseVariable), 0);
  EXPECT_EQ(from_variable.status, 0) << from_variable.out << from_variable.err;
  EXPECT_EQ(from_variable.err, "database: " + database.folder() +
                                   " (from the environment or the configuration file)\n");
  EXPECT_EQ(option_first.status, 0) << option_first.err;
  EXPECT_EQ(option_first.out, "plan: nothing would change\n");
  EXPECT_EQ(option_wins.status, 0) << option_wins.err;
  EXPECT_EQ(option_wins.err, "");
  EXPECT_EQ(RunInProcess({"plan", "--quiet", "--verbose"}, work.folder()).status, 2);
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
  for (const char* args : {"", "run --bogus", "run --database", "frobnicate", "run extra",
                           "export --database x", "export --out y"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(RunAtualiza(work.path(), args).status, 2);
  }
  EXPECT_EQ(RunAtualiza(work.path(), "--help").status, 0);
  const Outcome version = RunAtualiza(work.path(), "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("atualiza ", 0), 0u) << version.out;
}

// --log puts the update log elsewhere; the working directory then gets none.
TEST(AtualizaRun, LogGoesWhereTold) {
  testing_support::TempDir database, work, logs;
  test::WriteDefinitions(database, "tbA;B;0;1\n");
  test::WriteFile(database.path() / "A.db", "");
  const fs::path log = logs.path() / "update.log";
  const Outcome outcome = RunAtualiza(
      work.path(), "run --database " + database.path().string() + " --log " + log.string());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(work.path() / "_LogTavrolin.txt"));
  const Outcome nowhere = RunAtualiza(
      work.path(), "run --database " + database.path().string() + " --log /nonexistent/x.log");
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err,
            "error: Cannot create file \"/nonexistent/x.log\". No such file or directory.\n");
}

TEST(AtualizaRun, VersionIsTheProjectVersion) {
  const Outcome outcome = RunInProcess({"--version"}, "./");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "atualiza " AM_VERSION "\n");
  EXPECT_EQ(outcome.err, "");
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

// A definition line made from what `schema` prints asks for the field as
// it is: the sizes are in the definition file's unit, memo sizes included.
TEST(AtualizaListings, SchemaLinesCopiedIntoTheDefinitionFileChangeNothing) {
  AM_REQUIRE_FIXTURES();
  testing_support::TempDir database, work;
  std::string definitions;
  for (const char* fixture : {"db/CUSTOMER.DB", "fields/memo.db", "fields/graphic.db"}) {
    const fs::path db = testing_support::CopyFixture(fixture, database.path());
    const std::string table = db.stem().string();
    const std::string folder = "--database=" + database.path().string();
    const Outcome schema = RunInProcess({"schema", folder.c_str(), table.c_str()}, "/nowhere/");
    ASSERT_EQ(schema.status, 0) << schema.err;
    std::istringstream lines(schema.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("field ", 0) != 0) continue;
      // "field I NAME LETTER SIZE", the name possibly holding blanks
      const std::size_t size_at = line.rfind(' ');
      const std::size_t letter_at = line.rfind(' ', size_at - 1);
      const std::size_t name_at = line.find(' ', 6) + 1;
      definitions += "tb" + table + ";" + line.substr(name_at, letter_at - name_at) + ";" +
                     line.substr(letter_at + 1, size_at - letter_at - 1) + ";" +
                     line.substr(size_at + 1) + "\r\n";
    }
  }
  EXPECT_NE(definitions.find("tbCUSTOMER;Comments;M;100\r\n"), std::string::npos) << definitions;
  EXPECT_NE(definitions.find("tbmemo;MEMO;M;240\r\n"), std::string::npos) << definitions;
  EXPECT_NE(definitions.find("tbgraphic;Graphic;G;0\r\n"), std::string::npos) << definitions;
  test::WriteDefinitions(database, definitions);
  test::WorkingDirectory cwd(work.path());
  const Outcome run = RunInProcess({"run"}, database.folder());
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream log(test::ReadFile(work.path() / "_LogTavrolin.txt"));
  int unchanged = 0;
  for (std::string line; std::getline(log, line); ++unchanged)
    EXPECT_EQ(line.rfind("Sem Altera\xE7\xE3o - Tabela ", 0), 0u) << line;
  EXPECT_GE(unchanged, 15);
}

// The listing is the engine's UTF-8, passed on unchanged.
TEST(AtualizaListings, DumpPrintsTheTableCodePageAsUtf8) {
  testing_support::TempDir database;
  testing_support::TableSpec spec;
  spec.name = "CIDADES";
  spec.code_page = 850;
  spec.fields = {{"Munic\xA1pio", engine::FieldType::kAlpha, 20}};
  spec.rows = {{"Ven\x83ncio Aires"}};
  ASSERT_TRUE(testing_support::WriteTable(database.folder(), spec).ok());
  const std::string folder = "--database=" + database.path().string();
  const Outcome dump = RunInProcess({"dump", folder.c_str(), "CIDADES"}, "/nowhere/");
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("\nfield 1 Munic\xC3\xADpio A 20\nrecord 1: Ven\xC3\xA2ncio Aires\n"),
            std::string::npos)
      << dump.out;
}

TEST(AtualizaRun, PasswordsOnlyFromAPasswordFile) {
  AM_REQUIRE_FIXTURES();
  testing_support::TempDir database, work;
  testing_support::CopyFixture("encrypt/encryptedmemo.db", database.path());
  test::WriteDefinitions(database, "tbencryptedmemo;NOVO;A;10\r\n");
  test::WriteFile(work.path() / "senhas", "s3cr3t-wrong\n123\n");
  const std::string run = "run --database " + database.path().string();

  const Outcome without = RunAtualiza(work.path(), run);
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(
      without.err.rfind("error: Insufficient table rights for operation. Password required.", 0),
      0u)
      << without.err;
  EXPECT_EQ(RunAtualiza(work.path(), run + " --password 123").status, 2) << "never on the line";
  const Outcome missing = RunAtualiza(work.path(), run + " --password-file nada");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: Cannot open file \"nada\". No such file or directory.\n");

  const Outcome with = RunAtualiza(work.path(), run + " --password-file senhas");
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.out, "status: encryptedmemo - NOVO - A - 10\nmessage: Processo Encerrado !!\n");
  EXPECT_EQ(with.err, "");
  EXPECT_EQ(test::ReadFile(work.path() / "_LogTavrolin.txt"),
            "** INCLUIDO Campo NOVO na Tabela encryptedmemo\r\n");
}

TEST(AtualizaListings, TablePathsAndPasswordFiles) {
  AM_REQUIRE_FIXTURES();
  testing_support::TempDir database, work;
  const fs::path plain = testing_support::CopyFixture("db/AREACODE.DB", database.path());
  const fs::path encrypted =
      testing_support::CopyFixture("encrypt/encryptedmemo.db", database.path());
  test::WriteFile(work.path() / "senhas", "s3cr3t-wrong\r\n123\r\n");
  // Saved by an editor as UTF-8 with a byte-order mark.
  test::WriteFile(work.path() / "bom",
                  "\xEF\xBB\xBF"
                  "123\r\n");
  EXPECT_EQ(RunAtualiza(work.path(), "dump --password-file bom " + encrypted.string()).status, 0);

  const Outcome by_path = RunAtualiza(work.path(), "schema " + plain.string());
  EXPECT_EQ(by_path.status, 0) << by_path.err;
  EXPECT_EQ(by_path.out.rfind("table AREACODE ", 0), 0u) << by_path.out;
  // A relative path starts at the working directory.
  const fs::path relative = fs::relative(plain, work.path());
  EXPECT_EQ(RunAtualiza(work.path(), "schema " + relative.string()).out, by_path.out);
  EXPECT_EQ(RunAtualiza(work.path(), "schema --database /tmp " + plain.string()).status, 2);

  const Outcome locked = RunAtualiza(work.path(), "dump " + encrypted.string());
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.out, "");
  const Outcome dump =
      RunAtualiza(work.path(), "dump --password-file senhas " + encrypted.string());
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("\nrecord 1:  The PARADOX File Structure "), std::string::npos);
  EXPECT_NE(dump.out.find("\nrecord 2: "), std::string::npos);
  EXPECT_EQ(dump.err, "");
  const Outcome all_wrong =
      RunAtualiza(work.path(), "schema --password s3cr3t-wrong --database " +
                                   database.path().string() + " encryptedmemo");
  EXPECT_EQ(all_wrong.status, 1);
  EXPECT_EQ(all_wrong.out, "");
  EXPECT_NE(all_wrong.err.find("warning: --password can be read by other users"),
            std::string::npos);
  EXPECT_NE(all_wrong.err.find("error: Invalid password given."), std::string::npos);
  for (const Outcome& o : {locked, dump, all_wrong}) {
    EXPECT_EQ(o.out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(o.err.find("s3cr3t"), std::string::npos);
  }
}

// Each line of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Every line as a JSON object; a line that is not one fails the test.
std::vector<QJsonObject> JsonLines(const std::string& text) {
  std::vector<QJsonObject> objects;
  for (const std::string& line : Lines(text)) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_TRUE(doc.isObject()) << line << ": " << error.errorString().toStdString();
    objects.push_back(doc.object());
  }
  return objects;
}

std::vector<std::string> Outcomes(const std::vector<QJsonObject>& objects) {
  std::vector<std::string> outcomes;
  for (const QJsonObject& o : objects)
    if (o["kind"].toString() == "line") outcomes.push_back(o["outcome"].toString().toStdString());
  return outcomes;
}

// Every file of `dir` with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().string()] = test::ReadFile(entry.path());
  return files;
}

// A keyed CLIENTES with two names, and lines that leave, shorten (losing
// "Bruno"), add, and ask for a table without a script.
void MakeSmallDatabase(const testing_support::TempDir& database) {
  const engine::Result r = testing_support::WriteTable(
      database.folder(),
      {"CLIENTES",
       {{"CODIGO", engine::FieldType::kLong, 4}, {"NOME", engine::FieldType::kAlpha, 10}},
       1,
       {{"1", "Ana"}, {"2", "Bruno"}}});
  ASSERT_TRUE(r.ok()) << r.message();
  test::WriteDefinitions(database,
                         "Tabela;Campo;Tipo;Tamanho\r\n"
                         "tbCLIENTES;NOME;A;10\r\n"
                         "tbCLIENTES;NOME;A;3\r\n"
                         "tbCLIENTES;EMAIL;A;30\r\n"
                         "tbNOVA;;0;\r\n");
}

TEST(AtualizaJson, RunAndPlanWriteOneObjectALine) {
  testing_support::TempDir database, work;
  MakeSmallDatabase(database);
  const std::string args = " --json --database " + database.path().string();
  const auto before = Snapshot(database.path());

  const Outcome plan = RunAtualiza(work.path(), "plan" + args);
  EXPECT_EQ(plan.status, 4) << plan.out << plan.err;
  const std::vector<QJsonObject> planned = JsonLines(plan.out);
  const std::vector<std::string> expected = {"unchanged", "fail", "add", "missing-script"};
  EXPECT_EQ(Outcomes(planned), expected);
  ASSERT_FALSE(planned.empty());
  EXPECT_EQ(planned.back()["kind"].toString(), "end");
  EXPECT_EQ(planned.back()["status"].toInt(), 4);
  EXPECT_EQ(Snapshot(database.path()), before);
  EXPECT_TRUE(fs::is_empty(work.path()));

  const Outcome run = RunAtualiza(work.path(), "run" + args);
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  const std::vector<QJsonObject> done = JsonLines(run.out);
  EXPECT_EQ(Outcomes(done), expected);
  std::vector<std::string> kinds;
  for (const QJsonObject& o : done) kinds.push_back(o["kind"].toString().toStdString());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"status", "line", "status", "message", "line", "status",
                                      "line", "status", "message", "line", "message", "end"}));
  EXPECT_EQ(done[3]["line"].toInt(), 3);  // the refusal's message names its line
  EXPECT_EQ(done[3]["field"].toString(), "NOME");
  EXPECT_FALSE(done[10].contains("line"));  // the closing message belongs to no line
  const QJsonObject& refused = done[4];
  EXPECT_EQ(refused["table"].toString(), "CLIENTES");
  EXPECT_EQ(refused["field"].toString(), "NOME");
  EXPECT_EQ(refused["size"].toString(), "3");
  EXPECT_NE(refused["message"].toString().indexOf("Bruno"), -1);
  EXPECT_EQ(done[6]["new_size"].toString(), "30");
  EXPECT_EQ(done.back()["status"].toInt(), 4);
}

// What a run's output held at each flush, and whether table B's .DB was
// still the file it was at the start.
class FlushRecorder : public std::stringbuf {
 public:
  explicit FlushRecorder(fs::path watched) : watched_(std::move(watched)) {
    stat(watched_.c_str(), &first_);
  }
  struct Flush {
    std::size_t size;
    bool watched_unchanged;
  };
  const std::vector<Flush>& flushes() const { return flushes_; }

 protected:
  int sync() override {
    struct stat now {};
    const bool same = stat(watched_.c_str(), &now) == 0 && now.st_ino == first_.st_ino &&
                      now.st_size == first_.st_size;
    if (flushes_.empty() || flushes_.back().size != str().size())
      flushes_.push_back({str().size(), same});
    return 0;
  }

 private:
  fs::path watched_;
  struct stat first_ {};
  std::vector<Flush> flushes_;
};

// The output of lines that only use tables held open is written several
// lines at once, the same bytes; what a line that changes a table shows
// is out before the table is touched.
TEST(AtualizaRun, LinesThatChangeNothingAreWrittenTogetherAndBeforeAChange) {
  testing_support::TempDir database, work;
  for (const char* name : {"A", "B"}) {
    testing_support::TableSpec spec{name,
                                    {{"ID", engine::FieldType::kLong, 4},
                                     {"F1", engine::FieldType::kAlpha, 5},
                                     {"F2", engine::FieldType::kAlpha, 5}},
                                    1,
                                    {{"1", "x", "y"}}};
    ASSERT_TRUE(testing_support::WriteTable(database.folder(), spec).ok());
  }
  std::string definitions = "Tabela;Campo;Tipo;Tamanho\r\n";
  for (int round = 0; round < 4; ++round)
    definitions += "tbA;F1;A;5\r\ntbB;F1;A;5\r\ntbA;F2;A;5\r\ntbB;F2;A;5\r\n";
  definitions += "tbB;NOVO;A;8\r\ntbA;F1;A;5\r\n";
  test::WriteDefinitions(database, definitions);
  const int lines = 18;
  struct Case {
    const char* option;
    std::string change_shown;  // what shows the adding line at work
  };
  const Case cases[] = {
      {"", "status: B - NOVO - A - 8\n"},
      {"--json", R"({"kind":"status","line":18,"table":"B","field":"NOVO")"},
      {"--verbose", "status: B - NOVO - A - 8\n"},
  };
  // Every line's status in order, then the closing message.
  std::string expected_plain;
  for (const std::string& line : Lines(definitions)) {
    if (line.rfind("tb", 0) != 0) continue;
    std::string caption = line.substr(2, line.size() - 3);  // without "tb" and the CR
    for (std::size_t at; (at = caption.find(';')) != std::string::npos;)
      caption.replace(at, 1, " - ");
    expected_plain += "status: " + caption + "\n";
  }
  expected_plain += "message: Processo Encerrado !!\n";
  test::WorkingDirectory cwd(work.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // Each case starts from the tables as they were.
    testing_support::TempDir copy;
    fs::copy(database.path(), copy.path(), fs::copy_options::recursive);
    FlushRecorder recorder(copy.path() / "B.DB");
    std::ostream out(&recorder);
    std::ostringstream err;
    const std::string folder = copy.folder();
    std::vector<const char*> args = {"atualiza", "run", "--database", folder.c_str()};
    if (*c.option != '\0') args.push_back(c.option);
    const int status =
        RunCommandLine(static_cast<int>(args.size()), args.data(), out, err, work.folder());
    ASSERT_EQ(status, 0) << recorder.str() << err.str();
    const std::string text = recorder.str();
    // Fewer writes than lines, all of them in the end.
    const auto& flushes = recorder.flushes();
    EXPECT_LT(flushes.size(), static_cast<std::size_t>(lines)) << text;
    ASSERT_FALSE(flushes.empty());
    EXPECT_EQ(flushes.back().size, text.size());
    const std::size_t shown = text.find(c.change_shown);
    ASSERT_NE(shown, std::string::npos) << text;
    bool out_before_change = false;
    for (const FlushRecorder::Flush& f : flushes)
      if (f.size > shown && f.watched_unchanged) out_before_change = true;
    EXPECT_TRUE(out_before_change) << text;
    EXPECT_FALSE(flushes.back().watched_unchanged);  // the field was added
    if (*c.option == '\0') {
      EXPECT_EQ(text, expected_plain);
    }
  }
}

// verify, export and schema write JSON too, each ending in its "end"
// object, also after an error.
TEST(AtualizaJson, VerifyExportAndSchema) {
  testing_support::TempDir database, work, out, empty;
  MakeSmallDatabase(database);
  const std::string db = " --database " + database.path().string();

  const Outcome verify = RunAtualiza(work.path(), "--json verify CLIENTES NADA" + db);
  EXPECT_EQ(verify.status, 1) << verify.out << verify.err;
  const std::vector<QJsonObject> checked = JsonLines(verify.out);
  ASSERT_EQ(checked.size(), 3u) << verify.out;
  EXPECT_EQ(checked[0]["table"].toString(), "CLIENTES");
  EXPECT_TRUE(checked[0]["ok"].toBool());
  EXPECT_FALSE(checked[1]["ok"].toBool());
  EXPECT_EQ(checked[1]["problems"].toArray().size(), 1);
  EXPECT_EQ(checked[2]["kind"].toString(), "end");
  EXPECT_EQ(checked[2]["status"].toInt(), 1);

  const Outcome schema = RunAtualiza(work.path(), "schema --json CLIENTES" + db);
  EXPECT_EQ(schema.status, 0) << schema.err;
  const std::vector<QJsonObject> listed = JsonLines(schema.out);
  ASSERT_EQ(listed.size(), 2u) << schema.out;
  EXPECT_EQ(listed[0]["keyed"].toInt(), 1);
  EXPECT_EQ(listed[0]["records"].toInt(), 2);
  const QJsonArray fields = listed[0]["fields"].toArray();
  ASSERT_EQ(fields.size(), 2);
  EXPECT_EQ(fields[1].toObject()["name"].toString(), "NOME");
  EXPECT_EQ(fields[1].toObject()["type"].toString(), "A");
  EXPECT_EQ(fields[1].toObject()["size"].toInt(), 10);
  const Outcome missing = RunAtualiza(work.path(), "schema --json NADA" + db);
  EXPECT_EQ(missing.status, 1);
  const std::vector<QJsonObject> failed = JsonLines(missing.out);
  ASSERT_EQ(failed.size(), 2u) << missing.out;
  EXPECT_EQ(failed[0]["kind"].toString(), "error");
  EXPECT_EQ(failed[1]["status"].toInt(), 1);
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(RunAtualiza(work.path(), "dump --json CLIENTES" + db).status, 2);

  const Outcome exported =
      RunAtualiza(work.path(), "export --json --out " + out.path().string() + db);
  EXPECT_EQ(exported.status, 0) << exported.err;
  const std::vector<QJsonObject> written = JsonLines(exported.out);
  ASSERT_EQ(written.size(), 2u) << exported.out;
  EXPECT_EQ(written[0]["kind"].toString(), "exported");
  EXPECT_EQ(written[0]["table"].toString(), "CLIENTES");

  // A folder without tables is no sound database.
  const Outcome nothing = RunAtualiza(work.path(), "verify --database " + empty.path().string());
  EXPECT_EQ(nothing.status, 2);
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(nothing.err, "error: No table to verify in \"" + empty.folder() + "\"\n");
}

// A line with missing columns and a size the type cannot take read plainly:
// the parts named, the size as written, what it was read as and the range.
TEST(AtualizaPlan, BadSizesAndShortLinesSayWhatIsWrong) {
  testing_support::TempDir database, work;
  MakeSmallDatabase(database);
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"tbCLIENTES;Company", R"(would fail to add field "" of type "" size "Company": )"},
      {"tbCLIENTES;X;A;-5", "would fail to add X A -5: Invalid field descriptor."},
      {"tbCLIENTES;X;A;-5", "Size -5 (read as 65531): an Alpha field takes 1 to 255"},
      {"tbCLIENTES;X;A;0", "Size 0: an Alpha field takes 1 to 255"},
      {"tbCLIENTES;NOME;A;999", "Size 999: an Alpha field takes 1 to 255"},
      {"tbCLIENTES;OBS;M;300", "Size 300: a memo field keeps 1 to 240 bytes in the record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::WriteDefinitions(database, std::string("Tabela;Campo;Tipo;Tamanho\r\n") + c.line);
    const Outcome plan = RunAtualiza(work.path(), "plan --database " + database.path().string());
    EXPECT_EQ(plan.status, 4);
    EXPECT_NE(plan.out.find(c.says), std::string::npos) << plan.out;
  }
  // The run's message keeps its specified text and adds the same line.
  test::WriteDefinitions(database, "Tabela;Campo;Tipo;Tamanho\r\ntbCLIENTES;X;A;-5");
  const Outcome run = RunAtualiza(work.path(), "run --database " + database.path().string());
  EXPECT_NE(run.out.find("message: Erro ao Criar Campo X da tabela CLIENTES\\r\\rInvalid field "
                         "descriptor.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("message: Size -5 (read as 65531): an Alpha field takes 1 to 255\n"),
            std::string::npos)
      << run.out;
}

// --quiet keeps what went wrong or would change; --verbose adds each line's
// outcome to the run.
TEST(AtualizaRun, QuietAndVerbose) {
  testing_support::TempDir database, work;
  MakeSmallDatabase(database);
  const std::string db = " --database " + database.path().string();
  const Outcome quiet_plan = RunAtualiza(work.path(), "plan -q" + db);
  EXPECT_EQ(quiet_plan.status, 4);
  EXPECT_EQ(quiet_plan.out.find("unchanged"), std::string::npos) << quiet_plan.out;
  EXPECT_EQ(quiet_plan.out.rfind("line 3: CLIENTES.NOME: would fail", 0), 0u) << quiet_plan.out;
  EXPECT_EQ(RunAtualiza(work.path(), "verify --quiet" + db).out, "");

  const Outcome verbose = RunAtualiza(work.path(), "run --verbose" + db);
  EXPECT_EQ(verbose.status, 4);
  EXPECT_EQ(verbose.err, "database: " + database.folder() + "\n");
  const std::vector<std::string> lines = Lines(verbose.out);
  ASSERT_GE(lines.size(), 2u) << verbose.out;
  EXPECT_EQ(lines[0], "status: CLIENTES - NOME - A - 10");
  EXPECT_EQ(lines[1], "line 2: CLIENTES.NOME: unchanged");

  const Outcome quiet = RunAtualiza(work.path(), "run --quiet" + db);
  EXPECT_EQ(quiet.out.find("status: "), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("message: Processo Encerrado !!"), std::string::npos) << quiet.out;
}

// A message or error that holds line feeds keeps its prefix on every line.
TEST(AtualizaRun, EveryLineOfAMessageKeepsItsPrefix) {
  testing_support::TempDir database, work;
  MakeSmallDatabase(database);
  const Outcome run = RunAtualiza(work.path(), "run --database " + database.path().string());
  EXPECT_EQ(run.status, 4);
  const std::vector<std::string> lines = Lines(run.out);
  EXPECT_GT(lines.size(), 8u) << run.out;  // the refusal's message spans lines
  for (const std::string& line : lines)
    EXPECT_TRUE(line.rfind("status: ", 0) == 0 || line.rfind("message: ", 0) == 0) << line;

  test::WriteDefinitions(database, "tbCLIENTES;NOME;A;10\r\ntbFALTA;X;A;1\r\n");
  const Outcome ended = RunAtualiza(work.path(), "run --database " + database.path().string());
  EXPECT_EQ(ended.status, 1);
  const std::vector<std::string> errors = Lines(ended.err);
  ASSERT_GE(errors.size(), 2u) << ended.err;
  for (const std::string& line : errors) EXPECT_EQ(line.rfind("error: ", 0), 0u) << line;
}

// Each case: definition lines over the small database, the plan's exit
// status and a line its output must hold.
TEST(AtualizaPlan, OutcomesAndExitStatus) {
  struct Case {
    const char* definitions;
    int status;
    const char* shown;
  };
  const Case cases[] = {
      {"tbCLIENTES;NOME;A;10", 0, "line 1: CLIENTES.NOME: unchanged\nplan: nothing would change\n"},
      {"tbCLIENTES;NOME;A;20", 3, "line 1: CLIENTES.NOME: change NOME A 10 -> A 20\n"},
      // Later lines are decided as if the earlier changes had been made.
      {"tbCLIENTES;EMAIL;A;30\r\ntbCLIENTES;email;A;30", 3,
       "line 1: CLIENTES.EMAIL: add EMAIL A 30\nline 2: CLIENTES.email: unchanged\n"},
      {"tbNOVA;;0;\r\ntbNOVA;X;A;5", 3,
       "line 1: NOVA: create NOVA from .NOVA.txt, .NOVA-idx1.txt\nline 2: NOVA.X: unchanged\n"},
      {"tbCLIENTES;NOME;A;3", 4,
       "line 1: CLIENTES.NOME: would fail to change NOME A 10 -> A 3: Invalid field "
       "transformation.\nline 1: Table: "},
      {"tbCLIENTES;X;A;abc", 4, "would fail to add X A abc: 'abc' is not a valid integer value\n"},
      {"tbSEM;;0;", 4, "line 1: SEM: missing script .SEM.txt\nplan: some lines would fail\n"},
      {"tbCLIENTES;NOME;A;4y", 1, "line 1: CLIENTES.NOME: ends the run: '4y' is not a valid"},
      {"tbSEM;X;A;1", 1, "ends the run: Table does not exist.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definitions);
    testing_support::TempDir database, work;
    MakeSmallDatabase(database);
    fs::create_directory(database.path() / "tabelas");
    test::WriteFile(database.path() / "tabelas" / ".NOVA.txt",
                    "CREATE TABLE NOVA (X CHAR(5), PRIMARY KEY (X))");
    test::WriteFile(database.path() / "tabelas" / ".NOVA-idx1.txt", "CREATE INDEX X ON NOVA (X)");
    test::WriteDefinitions(database, c.definitions);
    const auto before = Snapshot(database.path());
    const Outcome plan = RunAtualiza(work.path(), "plan --database " + database.path().string());
    EXPECT_EQ(plan.status, c.status) << plan.out;
    EXPECT_NE(plan.out.find(c.shown), std::string::npos) << plan.out;
    EXPECT_EQ(plan.err, "");
    EXPECT_EQ(Snapshot(database.path()), before);
    EXPECT_TRUE(fs::is_empty(work.path()));
  }
  testing_support::TempDir work;
  EXPECT_EQ(RunAtualiza(work.path(), "plan extra").status, 2);
  EXPECT_EQ(RunAtualiza(work.path(), "plan --password-file").status, 2);
  // As for run: a password file that cannot be read ends it.
  EXPECT_EQ(RunAtualiza(work.path(), "plan --password-file /nonexistent").status, 1);
}

TEST(AtualizaPlan, WarnsAboutLinesTheRunSkipsAndSaysTheFileIsUtf8) {
  testing_support::TempDir database, work;
  MakeSmallDatabase(database);
  test::WriteDefinitions(database,
                         "\xEF\xBB\xBFTabela;Campo;Tipo;Tamanho\r\n"
                         "tbCLIENTES;NOME;A;10\r\n"
                         "TbCLIENTES;A;A;1\r\n"
                         "TBCLIENTES;B;A;1\r\n"
                         " tbCLIENTES;C;A;1\r\n"
                         "\ttbCLIENTES;D;A;1\r\n"
                         "Tabela de pre\xC3\xA7os\r\n");
  const Outcome plan = RunAtualiza(work.path(), "plan --database " + database.path().string());
  EXPECT_EQ(plan.status, 0);
  const std::vector<std::string> warnings = Lines(plan.err);
  ASSERT_EQ(warnings.size(), 5u) << plan.err;
  EXPECT_EQ(warnings[0],
            "warning: the definition file is UTF-8; the run reads it as such and "
            "converts it to Windows-1252");
  for (int line = 3; line <= 6; ++line)
    EXPECT_EQ(warnings[static_cast<std::size_t>(line - 2)].rfind(
                  "warning: line " + std::to_string(line) + ": skipped, but looks like", 0),
              0u)
        << warnings[static_cast<std::size_t>(line - 2)];

  // Without the mark, valid multi-byte sequences tell of UTF-8.
  test::WriteDefinitions(database, "tbCLIENTES;NOME;A;10\r\ntbCLIENTES;PRE\xC3\x87O;N;0\r\n");
  const Outcome utf8 = RunAtualiza(work.path(), "plan --database " + database.path().string());
  EXPECT_EQ(utf8.status, 3);
  EXPECT_EQ(utf8.err.rfind("warning: the definition file is UTF-8", 0), 0u) << utf8.err;
  EXPECT_NE(utf8.out.find("PRE\xC3\x87O"), std::string::npos) << utf8.out;
}

// A definition file and a table script saved as UTF-8 give the tables the
// names they mean, in Windows-1252; a character Windows-1252 cannot hold
// ends the run before anything changes, naming the file and the line.
TEST(AtualizaRun, Utf8DefinitionFilesAndScriptsAreConverted) {
  testing_support::TempDir database, work;
  MakeSmallDatabase(database);
  fs::create_directory(database.path() / "tabelas");
  test::WriteFile(database.path() / "tabelas" / ".NOVA.txt",
                  "\xEF\xBB\xBF-- Tabela nova da atualiza\xC3\xA7\xC3\xA3o\r\n"
                  "CREATE TABLE NOVA (C\xC3\x93"
                  "DIGO CHAR(5), PRIMARY KEY (C\xC3\x93"
                  "DIGO))");
  test::WriteDefinitions(database,
                         "\xEF\xBB\xBFTabela;Campo;Tipo;Tamanho\r\n"
                         "tbCLIENTES;OBSERVA\xC3\x87\xC3\x83O;A;40\r\n"
                         "tbNOVA;;0;\r\n");
  const Outcome run = RunAtualiza(work.path(), "run --database " + database.path().string());
  EXPECT_EQ(run.status, 0) << run.err;
  std::unique_ptr<engine::Table> clientes, nova;
  ASSERT_TRUE(engine::Table::OpenForReading(engine::DefaultFileSystem(), database.folder(),
                                            "CLIENTES", "", &clientes)
                  .ok());
  EXPECT_EQ(clientes->fields().back().name, "OBSERVA\xC7\xC3O");
  ASSERT_TRUE(engine::Table::OpenForReading(engine::DefaultFileSystem(), database.folder(), "NOVA",
                                            "", &nova)
                  .ok());
  EXPECT_EQ(nova->fields().front().name,
            "C\xD3"
            "DIGO");
  EXPECT_NE(test::ReadFile(work.path() / "_LogTavrolin.txt").find("OBSERVA\xC7\xC3O"),
            std::string::npos);

  test::WriteDefinitions(database,
                         "tbCLIENTES;EMAIL;A;30\r\n"
                         "tbCLIENTES;\xE5\x90\x8D\xE5\x89\x8D;A;40\r\n");
  const auto before = Snapshot(database.path());
  fs::remove(work.path() / "_LogTavrolin.txt");
  for (const char* command : {"plan", "run"}) {
    const Outcome refused =
        RunAtualiza(work.path(), std::string(command) + " --database " + database.path().string());
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_NE((refused.out + refused.err)
                  .find("_CamposAtualizacaoMerkalo.csv\". Line 2: the file is UTF-8, and its "
                        "character U+540D has no place in Windows-1252."),
              std::string::npos)
        << refused.out << refused.err;
    EXPECT_EQ(Snapshot(database.path()), before) << command;
    EXPECT_TRUE(fs::is_empty(work.path())) << command;
  }
}

// With --json the engine's progress comes as "progress" objects of the line
// being worked on, each step counting up to its total; a text run whose
// error stream is no terminal prints no progress line.
TEST(AtualizaRun, ProgressOfARewrite) {
  testing_support::TempDir database, work;
  testing_support::TableSpec big{
      "T", {{"ID", engine::FieldType::kLong, 4}, {"NOME", engine::FieldType::kAlpha, 10}}, 1, {}};
  for (int i = 1; i <= 10000; ++i) {
    // In two steps: GCC 12 at -O3 warns falsely (-Wrestrict) about "N" + ...
    std::string name = "N";
    name += std::to_string(i);
    big.rows.push_back({std::to_string(i), name});
  }
  ASSERT_TRUE(testing_support::WriteTable(database.folder(), big).ok());
  test::WriteDefinitions(database, "tbT;EXTRA;A;5\r\ntbT;MAIS;A;5\r\n");
  engine::SetProgressInterval(std::chrono::milliseconds(0));
  test::WorkingDirectory cwd(work.path());
  const Outcome json =
      RunInProcess({"run", "--json", "--database", database.folder().c_str()}, work.folder());
  const Outcome text =
      RunInProcess({"run", "--database", database.folder().c_str()}, work.folder());
  engine::SetProgressInterval(std::chrono::milliseconds(250));
  EXPECT_EQ(json.status, 0) << json.out;
  std::vector<QJsonObject> progress;
  for (const std::string& line : Lines(json.out)) {
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (object["kind"] == QStringLiteral("progress")) progress.push_back(object);
  }
  // Two rewrites of 10000 records: reports at 4096 and 8192, and at the end.
  ASSERT_EQ(progress.size(), 6u) << json.out;
  const int dones[] = {4096, 8192, 10000};
  for (std::size_t i = 0; i < progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(progress[i]["line"].toInt(), i < 3 ? 1 : 2);
    EXPECT_EQ(progress[i]["table"].toString(), QStringLiteral("T"));
    EXPECT_EQ(progress[i]["step"].toString(), QStringLiteral("rewrite"));
    EXPECT_EQ(progress[i]["file"].toString(), QStringLiteral("T.DB"));
    EXPECT_EQ(progress[i]["done"].toInt(), dones[i % 3]);
    EXPECT_EQ(progress[i]["total"].toInt(), 10000);
  }
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err.find("progress"), std::string::npos) << text.err;
}

TEST(RunProgress, TextOfEachStep) {
  EXPECT_EQ(ProgressText({engine::WorkKind::kRewrite, "T.DB", 180000, 400000}),
            "T.DB: rewriting, 180000 of 400000 records (45%)");
  EXPECT_EQ(ProgressText({engine::WorkKind::kSort, "T.DB", 3, 3}),
            "T.DB: sorting, 3 of 3 records (100%)");
  EXPECT_EQ(ProgressText({engine::WorkKind::kIndex, "T.XG0", 0, 0}),
            "T.XG0: indexing, 0 of 0 records (100%)");
}

// A table another program holds: the plan foresees the run stopping there.
TEST(AtualizaPlan, BusyTableEndsThePlannedRun) {
  testing_support::TempDir database, work;
  MakeSmallDatabase(database);
  test::WriteDefinitions(database, "tbCLIENTES;NOME;A;20\r\n");
  {
    std::unique_ptr<engine::Table> holder;
    ASSERT_TRUE(engine::Table::Open(engine::DefaultFileSystem(), database.folder(), "CLIENTES",
                                    false, "", &holder)
                    .ok());
    const Outcome plan = RunAtualiza(work.path(), "plan --database " + database.path().string());
    EXPECT_EQ(plan.status, 1);
    EXPECT_NE(plan.out.find("line 1: CLIENTES.NOME: ends the run: Table is busy."),
              std::string::npos)
        << plan.out;
  }
  const Outcome free = RunAtualiza(work.path(), "plan --database " + database.path().string());
  EXPECT_EQ(free.status, 3) << free.out;
}

// Copies fixture folder `name` (its files, writable) into `dir`.
void CopyFixtureFolder(const std::string& name, const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(testing_support::FixturesDir() / name)) {
    fs::copy_file(entry.path(), dir / entry.path().filename());
    fs::permissions(dir / entry.path().filename(), fs::perms::owner_write, fs::perm_options::add);
  }
}

TEST(AtualizaVerify, EveryTableOrTheNamedOnes) {
  AM_REQUIRE_FIXTURES();
  testing_support::TempDir db, joins, encrypted, work;
  CopyFixtureFolder("db", db.path());
  CopyFixtureFolder("joins", joins.path());
  CopyFixtureFolder("encrypt", encrypted.path());

  const Outcome sound = RunAtualiza(work.path(), "verify --database " + db.path().string());
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_EQ(Lines(sound.out).size(), 10u) << sound.out;
  for (const std::string& line : Lines(sound.out))
    EXPECT_EQ(line.substr(line.size() - 4), ": ok") << line;

  // fk4's index was left behind by its table's last change (as shipped).
  const Outcome stale = RunAtualiza(work.path(), "verify --database " + joins.path().string());
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(
      stale.out.find("\nfk4: Index is out of date. File: " + (joins.path() / "fk4.XG0").string()),
      std::string::npos)
      << stale.out;
  const Outcome named =
      RunAtualiza(work.path(), "verify --database " + joins.path().string() + " A fk1 nope");
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, "A: ok\nfk1: ok\nnope: Table does not exist. Table: " +
                           (joins.path() / "nope.db").string() + "\n");

  const Outcome locked = RunAtualiza(work.path(), "verify --database " + encrypted.path().string());
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.out.find("encrypted: Insufficient table rights for operation. Password "
                            "required."),
            std::string::npos)
      << locked.out;
  test::WriteFile(work.path() / "password", "123\n");
  const Outcome unlocked = RunAtualiza(
      work.path(), "verify --password-file password --database " + encrypted.path().string());
  EXPECT_EQ(unlocked.status, 0) << unlocked.out;
  EXPECT_EQ(unlocked.out, "encrypted: ok\nencrypted35: ok\nencryptedmemo: ok\n");
  // The passwords are tried in order, as for the other commands.
  test::WriteFile(work.path() / "passwords", "wrong\n123\n");
  const Outcome second = RunAtualiza(
      work.path(), "verify --password-file passwords --database " + encrypted.path().string());
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, unlocked.out);
}

// --backup keeps every family the run replaces as it was before the run
// (hard links to the replaced files), with a manifest; copying the files
// back restores the tables.
TEST(AtualizaRun, BackupKeepsEachFamilyBeforeItIsReplaced) {
  testing_support::TempDir database, work, backups;
  fs::copy(AM_DEMO_DIR, database.path(), fs::copy_options::recursive);
  const auto original = Snapshot(database.path());
  struct stat before {};
  ASSERT_EQ(::stat((database.path() / "CLIENTES.DB").c_str(), &before), 0);
  const std::string dump_before =
      RunAtualiza(work.path(), "dump --database " + database.path().string() + " CLIENTES").out;

  const Outcome run =
      RunAtualiza(work.path(), "run --database " + database.path().string() + " --backup " +
                                   (backups.path() / "antes").string());
  ASSERT_EQ(run.status, 0) << run.err;
  // One folder for this run, named by its start time.
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(backups.path() / "antes"))
    if (entry.is_directory()) runs.push_back(entry.path());
  ASSERT_EQ(runs.size(), 1u);
  const fs::path kept = runs[0] / "CLIENTES";
  // CLIENTES was changed three times: the backup is the table before the run.
  for (const char* name : {"CLIENTES.DB", "CLIENTES.MB", "CLIENTES.PX"})
    EXPECT_EQ(test::ReadFile(kept / name), original.at((database.path() / name).string())) << name;
  struct stat linked {};
  ASSERT_EQ(::stat((kept / "CLIENTES.DB").c_str(), &linked), 0);
  EXPECT_EQ(linked.st_ino, before.st_ino) << "not a hard link to the replaced file";
  const std::vector<std::string> manifest = Lines(test::ReadFile(kept / "MANIFEST.txt"));
  ASSERT_EQ(manifest.size(), 4u);
  EXPECT_EQ(manifest[0], "# name\tsize\tsha256");
  const std::string db_bytes = test::ReadFile(kept / "CLIENTES.DB");
  EXPECT_EQ(manifest[1], "CLIENTES.DB\t" + std::to_string(db_bytes.size()) + "\t" +
                             QCryptographicHash::hash(QByteArray::fromStdString(db_bytes),
                                                      QCryptographicHash::Sha256)
                                 .toHex()
                                 .toStdString());
  // The .MB, which a change may keep in place, is a copy: a later write to
  // the table's .MB leaves the backup as it was.
  struct stat mb_live {
  }, mb_kept{};
  ASSERT_EQ(::stat((database.path() / "CLIENTES.MB").c_str(), &mb_live), 0);
  ASSERT_EQ(::stat((kept / "CLIENTES.MB").c_str(), &mb_kept), 0);
  EXPECT_NE(mb_live.st_ino, mb_kept.st_ino);
  for (const char* table : {"PRODUTOS", "CONDPAG"})
    EXPECT_TRUE(fs::exists(runs[0] / table / "MANIFEST.txt")) << table;
  // FORNECEDORES did not exist before the run: nothing to keep.
  EXPECT_FALSE(fs::exists(runs[0] / "FORNECEDORES"));

  // Restoring: the run's family files out, the kept ones back.
  for (const auto& entry : fs::directory_iterator(database.path()))
    if (entry.path().stem() == "CLIENTES") fs::remove(entry.path());
  for (const auto& entry : fs::directory_iterator(kept))
    if (entry.path().filename() != "MANIFEST.txt")
      fs::copy_file(entry.path(), database.path() / entry.path().filename());
  EXPECT_EQ(
      RunAtualiza(work.path(), "dump --database " + database.path().string() + " CLIENTES").out,
      dump_before);

  // A backup folder that cannot be made ends the run before any change.
  test::WriteFile(backups.path() / "file", "");
  const auto now = Snapshot(database.path());
  const Outcome refused =
      RunAtualiza(work.path(), "run --database " + database.path().string() + " --backup " +
                                   (backups.path() / "file").string());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("error: Cannot use backup folder"), std::string::npos) << refused.err;
  EXPECT_EQ(Snapshot(database.path()), now);
}

// The demo database through every command.
TEST(AtualizaDemo, PlanVerifyExportAndRun) {
  testing_support::TempDir database, work, exported, empty;
  fs::copy(AM_DEMO_DIR, database.path(), fs::copy_options::recursive);
  const std::string db = " --database " + database.path().string();
  const Outcome plan = RunAtualiza(work.path(), "plan" + db);
  EXPECT_EQ(plan.status, 3);
  EXPECT_EQ(plan.out,
            "line 2: CLIENTES.CODIGO: unchanged\n"
            "line 3: CLIENTES.NOME: change NOME A 30 -> A 40\n"
            "line 4: CLIENTES.EMAIL: add EMAIL A 60\n"
            "line 5: CLIENTES.OBS: change OBS M 10 -> M 20\n"
            "line 6: PRODUTOS.DESCRICAO: unchanged\n"
            "line 7: PRODUTOS.UNIDADE: add UNIDADE A 3\n"
            "line 8: CONDPAG.DESCRICAO: change DESCRICAO A 20 -> A 30\n"
            "line 9: FORNECEDORES: create FORNECEDORES from .FORNECEDORES.txt, "
            ".FORNECEDORES-idx1.txt\n"
            "line 10: FORNECEDORES.CNPJ: unchanged\n"
            "line 11: FORNECEDORES.TELEFONE: add TELEFONE A 20\n"
            "plan: changes are pending\n");
  EXPECT_EQ(plan.err, "");
  const Outcome sound = RunAtualiza(work.path(), "verify" + db);
  EXPECT_EQ(sound.status, 0);
  EXPECT_EQ(sound.out, "CLIENTES: ok\nCONDPAG: ok\nPRODUTOS: ok\n");

  EXPECT_EQ(RunAtualiza(work.path(), "run" + db).status, 0);
  EXPECT_EQ(RunAtualiza(work.path(), "plan" + db).status, 0);
  EXPECT_EQ(RunAtualiza(work.path(), "verify" + db).status, 0);

  // The updated demo as a reference: an empty folder becomes the same.
  const Outcome exporting =
      RunAtualiza(work.path(), "export" + db + " --out " + exported.path().string());
  EXPECT_EQ(exporting.status, 0) << exporting.err;
  // Never into the reference itself.
  const auto reference = Snapshot(database.path());
  const Outcome into_itself =
      RunAtualiza(work.path(), "export" + db + " --out " + database.path().string() + "/.");
  EXPECT_EQ(into_itself.status, 1);
  EXPECT_NE(into_itself.err.find("It is the reference database"), std::string::npos)
      << into_itself.err;
  EXPECT_EQ(Snapshot(database.path()), reference);
  fs::copy(exported.path(), empty.path(), fs::copy_options::recursive);
  EXPECT_EQ(RunAtualiza(work.path(), "run --database " + empty.path().string()).status, 0);
  for (const char* table : {"CLIENTES", "CONDPAG", "FORNECEDORES", "PRODUTOS"}) {
    SCOPED_TRACE(table);
    const std::string want = RunAtualiza(work.path(), "schema" + db + " " + table).out;
    const std::string got =
        RunAtualiza(work.path(), "schema --database " + empty.path().string() + " " + table).out;
    // The first line names level, block size and sort order, the engine's
    // choice for a new table.
    EXPECT_EQ(got.substr(got.find('\n')), want.substr(want.find('\n')));
  }
  EXPECT_EQ(RunAtualiza(work.path(), "verify --database " + empty.path().string()).status, 0);
}

// What `command` prints on standard output.
std::string ShellOutput(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// The words bash completion offers for `line` (the last word being
// completed).
std::set<std::string> Completions(const std::string& line) {
  const std::string script = "source '" AM_COMPLETION_SCRIPT "'; COMP_WORDS=(" + line +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                             "[[ '" +
                             line +
                             "' == *' ' ]] && COMP_CWORD=${#COMP_WORDS[@]}; "
                             "_atualiza; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::set<std::string> words;
  for (const std::string& word : Lines(ShellOutput("bash -c '" + [&] {
         std::string quoted;
         for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
         return quoted;
       }() + "'")))
    if (!word.empty()) words.insert(word);
  return words;
}

// The long options a --help lists.
std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> options;
  for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    std::size_t end = at + 2;
    while (end < help.size() &&
           (std::islower(static_cast<unsigned char>(help[end])) || help[end] == '-'))
      ++end;
    if (end > at + 2 && (at == 0 || help[at - 1] == ' ' || help[at - 1] == ','))
      options.insert(help.substr(at, end - at));
  }
  return options;
}

// The completion offers every option the parser takes, and only those.
TEST(AtualizaCompletion, FollowsTheParser) {
  testing_support::TempDir database;
  const std::set<std::string> common = HelpOptions(RunInProcess({"--help"}, "./").out);
  EXPECT_TRUE(common.count("--database")) << RunInProcess({"--help"}, "./").out;
  EXPECT_EQ(Completions("atualiza --"), common);
  for (const char* command : {"run", "plan", "verify", "export", "dump", "schema"}) {
    SCOPED_TRACE(command);
    std::set<std::string> expected = HelpOptions(RunInProcess({command, "--help"}, "./").out);
    for (const std::string& option : common)
      if (option != "--version") expected.insert(option);
    EXPECT_EQ(Completions(std::string("atualiza ") + command + " --"), expected);
  }
  EXPECT_EQ(Completions("atualiza pl"), (std::set<std::string>{"plan"}));
  test::WriteFile(database.path() / "CLIENTES.DB", "");
  test::WriteFile(database.path() / "condpag.db", "");
  EXPECT_EQ(Completions("atualiza verify --database " + database.path().string() + " "),
            (std::set<std::string>{"CLIENTES", "condpag"}));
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
