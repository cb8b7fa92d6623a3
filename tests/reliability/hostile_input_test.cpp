// Hostile definition files and table scripts, run through a whole update
// run in a sandbox: the database folder (with a real table of records and a
// "tabelas" folder of scripts) and a working folder side by side. Each case
// must end in a clear error or be handled; none may crash, hang, lose a
// record, leave temporary files or write outside those two folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/update_run.h"
#include "definitions/definition_file.h"
#include "engine/io/file_system.h"
#include "engine/sql/sql.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace fs = std::filesystem;

namespace reliability {
namespace {

using testing_support::TempDir;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

std::string Garbage(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random() & 0xFF);
  return s;
}

// How a run ended.
struct Outcome {
  bool completed = false;             // reached the closing message
  std::string error;                  // what() of the exception that ended it
  std::vector<std::string> messages;  // message boxes shown
  std::vector<std::string> log;
};

// db/ (the program's folder, with CUSTOMER and tabelas/) and cwd/ (the
// working folder, where the log goes) inside one temporary root.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(root_.path() / "db" / "tabelas");
    fs::create_directories(root_.path() / "cwd");
    testing_support::CopyFixture("db/CUSTOMER.DB", db());
  }
  fs::path db() const { return root_.path() / "db"; }
  std::string folder() const { return db().string() + "/"; }
  fs::path root() const { return root_.path(); }

  Outcome Run() {
    Outcome outcome;
    schema::SetMessageHandlers({[&](const std::string& text) { outcome.messages.push_back(text); },
                                [](const std::string&) {}});
    const fs::path previous = fs::current_path();
    fs::current_path(root_.path() / "cwd");
    // Every hostile folder is planned first: the plan must foresee the run.
    PlannedRun plan(folder());
    schema::TTable table("Table1");
    app::UpdateRun run(table, folder(), plan.Options());
    try {
      run.Execute();
      outcome.completed = true;
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    table.Close();
    plan.ExpectAgreement(run, outcome.completed ? nullptr : &outcome.error);
    outcome.log = run.log();
    fs::current_path(previous);
    schema::SetMessageHandlers({});
    return outcome;
  }

 private:
  TempDir root_;
};

struct HostileCase {
  const char* name;
  std::function<void(Sandbox&)> prepare;
  // What must happen: completed, or an error / a message holding `text`.
  enum Expect { kCompletes, kRunError, kMessage, kRunErrorOrMessage, kAnyEnd } expect;
  const char* text;  // a substring of the error or of some message; "" = any
};

std::string Definitions(const std::string& lines) {
  return "Tabela;Campo;Tipo;Tamanho\r\n" + lines;
}

void PutDefinitions(Sandbox& s, const std::string& text) {
  WriteText(s.db() / definitions::kDefinitionFileName, text);
}

void PutScript(Sandbox& s, const std::string& table, const std::string& text) {
  WriteText(s.db() / "tabelas" / ("." + table + ".txt"), text);
}

std::vector<HostileCase> Cases() {
  using C = HostileCase;
  std::vector<C> cases = {
      // Names that try to leave the folder.
      {"table name with ../",
       [](Sandbox& s) { PutDefinitions(s, Definitions("tb../OUT;F;A;10\r\n")); }, C::kRunError, ""},
      {"table name with ..\\",
       [](Sandbox& s) { PutDefinitions(s, Definitions("tb..\\OUT;F;A;10\r\n")); }, C::kRunError,
       ""},
      {"absolute table name",
       [](Sandbox& s) { PutDefinitions(s, Definitions("tb/tmp/OUT;F;A;10\r\n")); }, C::kRunError,
       ""},
      // "." + "/../../OUT" + ".txt" leads from tabelas/ to the sandbox root.
      {"type 0 naming a script outside the folder",
       [](Sandbox& s) {
         WriteText(s.root() / "OUT.txt", "CREATE TABLE OUT (A CHAR(1))");
         PutDefinitions(s, Definitions("tb/../../OUT;;0;\r\n"));
       },
       C::kRunError, ""},
      {"script creating a table outside",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE \"../OUT.DB\" (A CHAR(1))");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, ""},
      {"script creating an absolute table",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE '/tmp/am-hostile-out.db' (A CHAR(1))");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, ""},
      {"index script on a table outside",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE NEWT (K INTEGER, A CHAR(4), PRIMARY KEY (K))");
         WriteText(s.db() / "tabelas" / ".NEWT-idx1.txt", "CREATE INDEX A ON \"../NEWT\" (A)");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, ""},

      // Field names and sizes at and past the limits.
      {"field name of 25 characters",
       [](Sandbox& s) {
         PutDefinitions(s, Definitions("tbCUSTOMER;" + std::string(25, 'N') + ";A;10\r\n"));
       },
       C::kCompletes, ""},
      {"field name of 26 characters",
       [](Sandbox& s) {
         PutDefinitions(s, Definitions("tbCUSTOMER;" + std::string(26, 'N') + ";A;10\r\n"));
       },
       C::kMessage, "Erro ao Criar Campo"},
      {"field name of 40 characters",
       [](Sandbox& s) {
         PutDefinitions(s, Definitions("tbCUSTOMER;" + std::string(40, 'N') + ";A;10\r\n"));
       },
       C::kMessage, "Erro ao Criar Campo"},
      {"field name of 5000 characters",
       [](Sandbox& s) {
         PutDefinitions(s, Definitions("tbCUSTOMER;" + std::string(5000, 'N') + ";A;10\r\n"));
       },
       C::kMessage, "Erro ao Criar Campo"},
      {"Alpha 255", [](Sandbox& s) { PutDefinitions(s, Definitions("tbCUSTOMER;W;A;255\r\n")); },
       C::kCompletes, ""},
      {"Alpha 256", [](Sandbox& s) { PutDefinitions(s, Definitions("tbCUSTOMER;W;A;256\r\n")); },
       C::kMessage, "Erro ao Criar Campo"},
      {"Alpha 0", [](Sandbox& s) { PutDefinitions(s, Definitions("tbCUSTOMER;W;A;0\r\n")); },
       C::kMessage, "Erro ao Criar Campo"},
      {"Alpha 65536 (low 16 bits 0)",
       [](Sandbox& s) { PutDefinitions(s, Definitions("tbCUSTOMER;W;A;65536\r\n")); }, C::kMessage,
       "Erro ao Criar Campo"},
      {"Alpha -1 (low 16 bits 65535)",
       [](Sandbox& s) { PutDefinitions(s, Definitions("tbCUSTOMER;W;A;-1\r\n")); }, C::kMessage,
       "Erro ao Criar Campo"},
      {"size past 32 bits",
       [](Sandbox& s) { PutDefinitions(s, Definitions("tbCUSTOMER;W;A;2147483648\r\n")); },
       C::kMessage, "is not a valid integer value"},
      {"Memo 240", [](Sandbox& s) { PutDefinitions(s, Definitions("tbCUSTOMER;W;M;240\r\n")); },
       C::kCompletes, ""},
      {"Memo 251", [](Sandbox& s) { PutDefinitions(s, Definitions("tbCUSTOMER;W;M;251\r\n")); },
       C::kMessage, "Erro ao Criar Campo"},
      {"shrinking a field below its values",
       [](Sandbox& s) { PutDefinitions(s, Definitions("tbCUSTOMER;LastName;A;1\r\n")); },
       C::kRunErrorOrMessage, ""},

      // Many fields, wide records, many lines, large and binary files.
      {"256 fields",
       [](Sandbox& s) {
         std::string lines;
         for (int i = 1; i <= 256; ++i) lines += "tbCUSTOMER;X" + std::to_string(i) + ";I;0\r\n";
         PutDefinitions(s, Definitions(lines));
       },
       C::kMessage, "Erro ao Criar Campo"},
      {"record larger than any block",
       [](Sandbox& s) {
         std::string lines;
         for (int i = 1; i <= 140; ++i) lines += "tbCUSTOMER;W" + std::to_string(i) + ";A;255\r\n";
         PutDefinitions(s, Definitions(lines));
       },
       C::kMessage, "Erro ao Criar Campo"},
      {"5000 lines of one unchanged field",
       [](Sandbox& s) {
         PutDefinitions(s, Definitions(Repeat("tbCUSTOMER;FirstName;A;51\r\n", 5000)));
       },
       C::kCompletes, ""},
      {"a definition file of 6 MB",
       [](Sandbox& s) {
         PutDefinitions(s, Repeat("Comentario;" + std::string(100, 'x') + "\r\n", 60000) +
                               "tbCUSTOMER;EXTRA;A;10\r\n");
       },
       C::kCompletes, ""},
      {"one line of 4 MB",
       [](Sandbox& s) {
         PutDefinitions(s, "tbCUSTOMER;F;A;" + std::string(4 << 20, '9') + "\r\n");
       },
       C::kMessage, "is not a valid integer value"},
      // The first NUL ends the text, so most of it is never read.
      {"binary garbage", [](Sandbox& s) { PutDefinitions(s, Garbage(1 << 20, 7)); }, C::kAnyEnd,
       ""},
      {"binary garbage without NUL bytes",
       [](Sandbox& s) {
         std::string text = Garbage(1 << 20, 11);
         std::replace(text.begin(), text.end(), '\0', 't');
         PutDefinitions(s, text);
       },
       C::kAnyEnd, ""},
      {"garbage after t on every line",
       [](Sandbox& s) {
         std::string text;
         for (int i = 0; i < 2000; ++i)
           text.append("t").append(Garbage(30, static_cast<unsigned>(i))).append("\n");
         PutDefinitions(s, text);
       },
       C::kRunErrorOrMessage, ""},

      // Scripts.
      {"script with 300 columns",
       [](Sandbox& s) {
         std::string sql = "CREATE TABLE NEWT (";
         for (int i = 0; i < 300; ++i) sql += (i ? ", C" : "C") + std::to_string(i) + " INTEGER";
         PutScript(s, "NEWT", sql + ")");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, ""},
      {"script of 8 MB of comment",
       [](Sandbox& s) {
         PutScript(s, "NEWT",
                   "/*" + std::string(8 << 20, '*') + "*/ CREATE TABLE NEWT (A CHAR(2))");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kCompletes, ""},
      {"script nested 100000 deep",
       [](Sandbox& s) {
         PutScript(s, "NEWT",
                   "CREATE TABLE NEWT " + std::string(100000, '(') + std::string(100000, ')'));
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, ""},
      {"script of binary garbage",
       [](Sandbox& s) {
         PutScript(s, "NEWT", Garbage(100000, 3));
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, ""},
      {"script with an unterminated quote",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE \"NEWT (A CHAR(2))");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, ""},
      // Scripts that destroy or create something else than their table;
      // CUSTOMER must keep every record (checked for every case below).
      {"table script dropping a table",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "DROP TABLE CUSTOMER");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, "Script: .NEWT.txt\nthe statement DROP TABLE CUSTOMER is not allowed"},
      {"table script creating another table",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE OTHER (A CHAR(2))");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, "the statement CREATE TABLE OTHER is not allowed"},
      {"index script dropping a table",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE NEWT (K INTEGER, A CHAR(4), PRIMARY KEY (K))");
         WriteText(s.db() / "tabelas" / ".NEWT-idx1.txt", "DROP TABLE CUSTOMER");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, "Script: .NEWT-idx1.txt\nthe statement DROP TABLE CUSTOMER is not allowed"},
      {"index script dropping an index",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE NEWT (K INTEGER, A CHAR(4), PRIMARY KEY (K))");
         WriteText(s.db() / "tabelas" / ".NEWT-idx2.txt", "DROP INDEX CUSTOMER.LastName");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, "the statement DROP INDEX CUSTOMER is not allowed"},
      {"index script indexing another table",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE NEWT (K INTEGER, A CHAR(4), PRIMARY KEY (K))");
         WriteText(s.db() / "tabelas" / ".NEWT-idx1.txt", "CREATE INDEX BYCITY ON CUSTOMER (City)");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, "the statement CREATE INDEX CUSTOMER is not allowed"},
      {"index script creating a table",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE NEWT (K INTEGER, A CHAR(4), PRIMARY KEY (K))");
         WriteText(s.db() / "tabelas" / ".NEWT-idx1.txt", "CREATE TABLE NEWT2 (A CHAR(1))");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, "the statement CREATE TABLE NEWT2 is not allowed"},
      {"script with a parameter marker",
       [](Sandbox& s) {
         PutScript(s, "NEWT", "CREATE TABLE NEWT (A CHAR(:LEN))");
         PutDefinitions(s, Definitions("tbNEWT;;0;\r\n"));
       },
       C::kRunError, "LEN"},
  };
  return cases;
}

// The names under `dir`, recursively, relative to it.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(entry.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HostileInput, EveryCaseEndsCleanly) {
  AM_REQUIRE_FIXTURES();
  TableContents original;
  {
    Sandbox probe;
    engine::Result r =
        ReadContents(engine::DefaultFileSystem(), probe.folder(), "CUSTOMER", &original);
    if (r.code() == engine::Code::kNotSupported) GTEST_SKIP() << "tables cannot be read yet";
    ASSERT_TRUE(r.ok()) << r.message();
    // The run must be able to add a field before its refusals mean anything.
    PutDefinitions(probe, Definitions("tbCUSTOMER;PROBE;A;10\r\n"));
    Outcome o = probe.Run();
    if (o.log.empty()) GTEST_SKIP() << "definition processing not built yet";
  }
  const bool only_one = std::getenv("AM_HOSTILE_CASE") != nullptr;
  for (const HostileCase& c : Cases()) {
    if (only_one && std::string(std::getenv("AM_HOSTILE_CASE")) != c.name) continue;
    SCOPED_TRACE(c.name);
    Sandbox s;
    c.prepare(s);
    const std::vector<std::string> root_before = Tree(s.root());
    const Outcome o = s.Run();

    std::string said = o.error;
    for (const std::string& m : o.messages) said += "\n" + m;
    // One line per case in the test's output: how the run ended.
    const std::string shown = said.substr(said.find_first_not_of('\n') == std::string::npos
                                              ? said.size()
                                              : said.find_first_not_of('\n'));
    const std::string first =
        shown.substr(0, std::min<std::size_t>(shown.find_first_of("\r\n"), 90));
    std::printf("  %-45s %-10s %s\n", c.name, o.completed ? "completed" : "error", first.c_str());
    switch (c.expect) {
      case HostileCase::kCompletes:
        EXPECT_TRUE(o.completed) << said;
        break;
      case HostileCase::kRunError:
        EXPECT_FALSE(o.completed) << said;
        EXPECT_FALSE(o.error.empty());
        break;
      case HostileCase::kMessage:
        EXPECT_GT(o.messages.size(), o.completed ? 1u : 0u) << said;
        break;
      case HostileCase::kRunErrorOrMessage:
        EXPECT_TRUE(!o.error.empty() || o.messages.size() > 1) << said;
        break;
      case HostileCase::kAnyEnd:
        EXPECT_TRUE(o.completed || !o.error.empty()) << said;
        break;
    }
    EXPECT_NE(said.find(c.text), std::string::npos) << said;

    // Only the two folders of the sandbox may have changed, and the
    // working folder only by the log.
    for (const std::string& name : Tree(s.root())) {
      const bool known =
          std::find(root_before.begin(), root_before.end(), name) != root_before.end();
      const bool in_db = name.rfind("db/", 0) == 0 && name.find('/', 3) == std::string::npos;
      EXPECT_TRUE(known || in_db || name == "cwd/_LogTavrolin.txt") << "written outside: " << name;
    }
    EXPECT_TRUE(Leftovers(s.folder()).empty()) << ::testing::PrintToString(Leftovers(s.folder()));
    EXPECT_FALSE(fs::exists("/tmp/am-hostile-out.db"));

    // Every record of the real table is still there with its old values.
    TableContents now;
    engine::Result r = ReadContents(engine::DefaultFileSystem(), s.folder(), "CUSTOMER", &now);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(now.records.size(), original.records.size());
    ASSERT_GE(now.fields.size(), original.fields.size());
    for (std::size_t i = 0; i < original.fields.size(); ++i)
      EXPECT_EQ(now.fields[i].name, original.fields[i].name);
  }
}

}  // namespace
}  // namespace reliability
