// Whole update runs through the terminal program: the log file byte for
// byte, the messages in order, the exit status, and the tables afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern "C" {
#if AM_HAVE_PXLIB
#include <paradox.h>
#endif
}

#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"
#include "tests/e2e/e2e_support.h"

namespace fs = std::filesystem;
using engine::FieldType;
using testing_support::TempDir;

namespace {

using e2e::Outcome;
using e2e::ReadText;

void WriteText(const fs::path& file, const std::string& text) {
  testing_support::WriteBytes(file, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Runs `atualiza COMMAND --database DB` (COMMAND: "run", "plan --json" ...)
// with the working directory `cwd`.
Outcome Atualiza(const std::string& command_line, const fs::path& db, const fs::path& cwd) {
  return e2e::Atualiza(command_line + " --database '" + db.string() + "'", cwd);
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().string()] = ReadText(entry.path());
  return files;
}

// The JSON objects of a run or plan that say what each line did (or that
// the run ended), one per line.
std::vector<std::string> LineObjects(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
    if (line.rfind("{\"kind\":\"line\"", 0) == 0 || line.rfind("{\"kind\":\"error\"", 0) == 0)
      lines.push_back(line);
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

// On a copy of `db`: `plan` changes no byte, and what it foresees for each
// line is what `run` then does; its exit status matches the run's.
void ExpectPlanForeseesRun(const TempDir& db) {
  TempDir twin, cwd;
  testing_support::CopyTree(db.path(), twin.path());
  const auto before = Snapshot(twin.path());
  const Outcome plan = Atualiza("plan --json", twin.path(), cwd.path());
  EXPECT_EQ(Snapshot(twin.path()), before) << "the plan changed the database";
  EXPECT_TRUE(fs::is_empty(cwd.path())) << "the plan wrote a file";
  const Outcome run = Atualiza("run --json", twin.path(), cwd.path());
  EXPECT_EQ(LineObjects(plan.out), LineObjects(run.out)) << "the plan did not foresee the run";
  const int expected = plan.status == 3 ? 0 : plan.status;
  EXPECT_EQ(run.status, expected) << plan.out;
}

// Runs `atualiza run --database DB` with the working directory `cwd`,
// having first held a plan of it against a run on a copy.
Outcome RunAtualiza(const TempDir& db, const TempDir& cwd) {
  ExpectPlanForeseesRun(db);
  return Atualiza("run", db.path(), cwd.path());
}

// The CLIENTES table most cases start from: keyed on CODIGO, a memo.
testing_support::TableSpec Clientes() {
  return {"CLIENTES",
          {{"CODIGO", FieldType::kLong, 4},
           {"NOME", FieldType::kAlpha, 30},
           {"VALOR", FieldType::kNumber, 8},
           {"OBS", FieldType::kMemo, 20}},
          1,
          {{"1", "Ana", "10.5", "curta"},
           {"2", "Bruno", "", "uma observa\xE7\xE3o bem mais longa que a parte do registro"},
           {"3", "Carla", "-3", ""}}};
}

void MakeClientes(const TempDir& db) {
  engine::Result r = testing_support::WriteTable(db.folder(), Clientes());
  ASSERT_TRUE(r.ok()) << r.message();
}

struct TableState {
  std::vector<engine::FieldDesc> fields;
  std::vector<std::string> records;  // one line per record, values decoded
};

TableState ReadTable(const TempDir& db, const std::string& name) {
  TableState state;
  std::unique_ptr<engine::Table> table;
  engine::Result r =
      engine::Table::Open(engine::DefaultFileSystem(), db.folder(), name, false, "", &table);
  EXPECT_TRUE(r.ok()) << r.message();
  if (!r.ok()) return state;
  state.fields = table->fields();
  std::unique_ptr<engine::RecordCursor> cursor;
  EXPECT_TRUE(table->NewCursor(&cursor).ok());
  bool has = false;
  while (cursor->Next(&has).ok() && has) {
    std::string line;
    for (int i = 0; i < static_cast<int>(state.fields.size()); ++i) {
      engine::Value v;
      EXPECT_TRUE(table->ReadValue(cursor->record(), i, &v).ok());
      line +=
          v.is_null ? "<blank>" : (v.text.empty() ? std::to_string(v.number + v.integer) : v.text);
      line += '|';
    }
    state.records.push_back(line);
  }
  return state;
}

const std::string kHeader = "Tabela;Campo;Tipo;Tamanho\r\n";
const std::string kEnd = "message: Processo Encerrado !!\n";

TEST(UpdateRun, UnchangedAddedAndChangedFieldsKeepEveryRecord) {
  TempDir db, cwd;
  MakeClientes(db);
  const TableState before = ReadTable(db, "CLIENTES");
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv", kHeader +
                                                             "tbCLIENTES;CODIGO;I;0\r\n"
                                                             "tbCLIENTES;NOME;A;30\r\n"
                                                             "tbCLIENTES;NOME;A;45\r\n"
                                                             "tbCLIENTES;EMAIL;A;60\r\n"
                                                             "tbCLIENTES;OBS;M;5\r\n"
                                                             "tbCLIENTES;VALOR;N;0\r\n");
  const Outcome o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "status: CLIENTES - CODIGO - I - 0\n"
            "status: CLIENTES - NOME - A - 30\n"
            "status: CLIENTES - NOME - A - 45\n"
            "status: CLIENTES - EMAIL - A - 60\n"
            "status: CLIENTES - OBS - M - 5\n"
            "status: CLIENTES - VALOR - N - 0\n" +
                kEnd);
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo CODIGO\r\n"
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo NOME\r\n"
            "** ALTERADA Tabela CLIENTES / Campo NOME\r\n"
            "** INCLUIDO Campo EMAIL na Tabela CLIENTES\r\n"
            "** ALTERADA Tabela CLIENTES / Campo OBS\r\n"
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo VALOR\r\n");
  EXPECT_FALSE(fs::exists(db.path() / "_LogTavrolin.txt"));

  const TableState after = ReadTable(db, "CLIENTES");
  ASSERT_EQ(after.fields.size(), 5u);
  EXPECT_EQ(after.fields[1], (engine::FieldDesc{"NOME", FieldType::kAlpha, 45}));
  EXPECT_EQ(after.fields[3], (engine::FieldDesc{"OBS", FieldType::kMemo, 15}));
  EXPECT_EQ(after.fields[4], (engine::FieldDesc{"EMAIL", FieldType::kAlpha, 60}));
  ASSERT_EQ(after.records.size(), before.records.size());
  for (std::size_t i = 0; i < before.records.size(); ++i)
    EXPECT_EQ(after.records[i], before.records[i] + "<blank>|");

#if AM_HAVE_PXLIB
  // pxlib, an independent reader, agrees on the new structure and records
  // (Linux: the Windows build has no pxlib).
  pxdoc_t* px = PX_new();
  ASSERT_EQ(PX_open_file(px, (db.path() / "CLIENTES.DB").c_str()), 0);
  EXPECT_EQ(PX_get_num_fields(px), 5);
  EXPECT_EQ(PX_get_num_records(px), 3);
  pxfield_t* field = PX_get_field(px, 4);
  EXPECT_STREQ(field->px_fname, "EMAIL");
  EXPECT_EQ(field->px_flen, 60);
  PX_close(px);
  PX_delete(px);
#endif

  // A second run over the result only confirms (the line that asked for
  // the old size goes, or it would change NOME back).
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv", kHeader +
                                                             "tbCLIENTES;CODIGO;I;0\r\n"
                                                             "tbCLIENTES;NOME;A;45\r\n"
                                                             "tbCLIENTES;EMAIL;A;60\r\n"
                                                             "tbCLIENTES;OBS;M;5\r\n"
                                                             "tbCLIENTES;VALOR;N;0\r\n");
  const Outcome again = RunAtualiza(db, cwd);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo CODIGO\r\n"
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo NOME\r\n"
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo EMAIL\r\n"
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo OBS\r\n"
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo VALOR\r\n");
}

TEST(UpdateRun, MissingTableIsCreatedFromItsScripts) {
  TempDir db, cwd;
  fs::create_directory(db.path() / "tabelas");
  WriteText(db.path() / "tabelas" / ".PEDIDOS.txt",
            "/* pedidos */\r\nCREATE TABLE PEDIDOS (NUMERO INTEGER, CLIENTE CHAR(30),\r\n"
            "  PRIMARY KEY (NUMERO))\r\n");
  WriteText(db.path() / "tabelas" / ".PEDIDOS-idx1.txt",
            "CREATE INDEX CLIENTE ON PEDIDOS (CLIENTE)");
  WriteText(db.path() / "tabelas" / ".PEDIDOS-idx3.txt",
            "CREATE INDEX POR_AMBOS ON PEDIDOS (CLIENTE, NUMERO);\r\n");
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
            kHeader + "tbPEDIDOS;;0;\r\ntbPEDIDOS;CLIENTE;A;40\r\ntbPEDIDOS;TOTAL;$;0\r\n");
  const Outcome o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "status: PEDIDOS -  - 0 - \n"
            "message: Indice criado : .PEDIDOS-idx1.txt\n"
            "message: Indice criado : .PEDIDOS-idx3.txt\n"
            "status: PEDIDOS - CLIENTE - A - 40\n"
            "status: PEDIDOS - TOTAL - $ - 0\n" +
                kEnd);
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
            "** ALTERADA Tabela PEDIDOS / Campo CLIENTE\r\n"
            "** INCLUIDO Campo TOTAL na Tabela PEDIDOS\r\n");
  const TableState after = ReadTable(db, "PEDIDOS");
  ASSERT_EQ(after.fields.size(), 3u);
  EXPECT_EQ(after.fields[1], (engine::FieldDesc{"CLIENTE", FieldType::kAlpha, 40}));
  EXPECT_EQ(after.fields[2], (engine::FieldDesc{"TOTAL", FieldType::kMoney, 8}));
}

// A table script followed by unique and descending index scripts: the new
// table is raised to level 7 for them, and the tables further down the
// definition file are made too.
TEST(UpdateRun, UniqueAndDescendingIndexScriptsWorkOnANewTable) {
  TempDir db, cwd;
  fs::create_directory(db.path() / "tabelas");
  WriteText(db.path() / "tabelas" / ".PEDIDOS.txt",
            "CREATE TABLE PEDIDOS (NUMERO INTEGER, CLIENTE CHAR(30), PRIMARY KEY (NUMERO))");
  WriteText(db.path() / "tabelas" / ".PEDIDOS-idx1.txt",
            "CREATE UNIQUE INDEX UCLIENTE ON PEDIDOS (CLIENTE)");
  WriteText(db.path() / "tabelas" / ".PEDIDOS-idx2.txt",
            "CREATE DESC INDEX DCLIENTE ON PEDIDOS (CLIENTE)");
  WriteText(db.path() / "tabelas" / ".ITENS.txt", "CREATE TABLE ITENS (NOME CHAR(10))");
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
            kHeader + "tbPEDIDOS;;0;\r\ntbITENS;;0;\r\n");
  const Outcome o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "status: PEDIDOS -  - 0 - \n"
            "message: Indice criado : .PEDIDOS-idx1.txt\n"
            "message: Indice criado : .PEDIDOS-idx2.txt\n"
            "status: ITENS -  - 0 - \n" +
                kEnd);
  EXPECT_TRUE(fs::exists(cwd.path() / "_LogTavrolin.txt"));
  EXPECT_EQ(testing_support::ReadBytes(db.path() / "PEDIDOS.DB")[0x39], engine::kLevel7);
  std::vector<engine::SecondaryIndexFiles> indexes;
  ASSERT_TRUE(
      engine::FindSecondaryIndexes(engine::DefaultFileSystem(), db.folder(), "PEDIDOS", &indexes)
          .ok());
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_TRUE(indexes[0].definition.unique);
  EXPECT_TRUE(indexes[1].definition.descending);
  EXPECT_TRUE(fs::exists(db.path() / "ITENS.DB"));
}

// A missing table without a script: type "0" goes on, any other type ends
// the run when the table cannot be opened (no log, error on stderr).
TEST(UpdateRun, MissingTableWithoutScript) {
  {
    TempDir db, cwd;
    WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv", "tbCLIENTES;;0;\r\n");
    const Outcome o = RunAtualiza(db, cwd);
    EXPECT_EQ(o.status, 4);  // the run went on, but the line did not get its table
    EXPECT_EQ(o.out,
              "status: CLIENTES -  - 0 - \n"
              "message: Tabela .CLIENTES.txt n\xC3\xA3o existe. Copiar a tabela !!\n" +
                  kEnd);
    EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"), "");
  }
  {
    TempDir db, cwd;
    WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
              "tbCLIENTES;NOME;A;10\r\ntbOUTRA;;0;\r\n");
    const Outcome o = RunAtualiza(db, cwd);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              "status: CLIENTES - NOME - A - 10\n"
              "message: Tabela .CLIENTES.txt n\xC3\xA3o existe. Copiar a tabela !!\n");
    EXPECT_NE(o.err.find("error: Table does not exist."), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(cwd.path() / "_LogTavrolin.txt"));
  }
}

// A Paradox program at work in the folder (a lock of its own in one of the
// lock files, whatever the range) ends the run before the table changes,
// with an error that names the table and the lock file; once it is gone the
// same run goes through.
TEST(UpdateRun, AParadoxProgramsLockEndsTheRunBeforeTheTableChanges) {
  const struct {
    const char* file;
    const char* offset;
    const char* length;
  } holders[] = {
      {"PDOXUSRS.LCK", "0", "1"},           // created by the program, as one entering does
      {"PARADOX.LCK", "0x7FFFFFF0", "16"},  // far past the end of the file
      {"clientes.lck", "0", "0"},           // the table's own, the whole file
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.file);
    TempDir db, cwd;
    MakeClientes(db);
    WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv", kHeader + "tbCLIENTES;NOME;A;40\r\n");
    if (std::string(h.file) != "PDOXUSRS.LCK") WriteText(db.path() / h.file, std::string(64, 'x'));
    {
      e2e::LockHolder program(db.path() / h.file, h.offset, h.length);
      ASSERT_TRUE(program.held());
      const auto before = Snapshot(db.path());
      const Outcome o = Atualiza("run", db.path(), cwd.path());
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, "error: Table is busy.\nerror: Table: " + db.folder() +
                           "CLIENTES.DB\nerror: another Paradox program holds a lock on " + h.file +
                           ".\n");
      EXPECT_EQ(Snapshot(db.path()), before);
      EXPECT_FALSE(fs::exists(cwd.path() / "_LogTavrolin.txt"));
    }
    const Outcome o = Atualiza("run", db.path(), cwd.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
              "** ALTERADA Tabela CLIENTES / Campo NOME\r\n");
  }
}

TEST(UpdateRun, BadSizeIsReportedForANewFieldAndEndsTheRunForAnExistingOne) {
  TempDir db, cwd;
  MakeClientes(db);
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
            "tbCLIENTES;X;A;abc\r\ntbCLIENTES;Y;A;5\r\n");
  Outcome o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.out,
            "status: CLIENTES - X - A - abc\n"
            "message: Erro ao Criar Campo X da tabela CLIENTES\\r\\r'abc' is not a valid integer "
            "value\n"
            "status: CLIENTES - Y - A - 5\n" +
                kEnd);
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
            "** INCLUIDO Campo Y na Tabela CLIENTES\r\n");

  fs::remove(cwd.path() / "_LogTavrolin.txt");
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
            "tbCLIENTES;Y;A;5\r\ntbCLIENTES;NOME;A;4x\r\ntbCLIENTES;Z;A;5\r\n");
  o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "status: CLIENTES - Y - A - 5\nstatus: CLIENTES - NOME - A - 4x\n");
  EXPECT_EQ(o.err, "error: '4x' is not a valid integer value.\n");
  EXPECT_FALSE(fs::exists(cwd.path() / "_LogTavrolin.txt"));
  EXPECT_EQ(ReadTable(db, "CLIENTES").fields.size(), 5u);
}

// Names match whatever their case and surrounding blanks; a change looks the
// field up again ignoring case but not blanks.
TEST(UpdateRun, FieldNamesMatchIgnoringCaseAndBlanks) {
  TempDir db, cwd;
  MakeClientes(db);
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
            "tbCLIENTES;nome;A;30\r\n"
            "tbCLIENTES; NOME ;A;30\r\n"
            "tbCLIENTES; NOME ;A;35\r\n"
            "tbCLIENTES;Nome;A;40\r\n");
  const Outcome o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(
      o.out,
      "status: CLIENTES - nome - A - 30\n"
      "status: CLIENTES -  NOME  - A - 30\n"
      "status: CLIENTES -  NOME  - A - 35\n"
      "message: Erro ao Criar Campo  NOME  da tabela CLIENTES\\r\\rTable1: Field ' NOME ' not "
      "found\n"
      "status: CLIENTES - Nome - A - 40\n" +
          kEnd);
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo nome\r\n"
            "Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo  NOME \r\n"
            "** ALTERADA Tabela CLIENTES / Campo Nome\r\n");
  EXPECT_EQ(ReadTable(db, "CLIENTES").fields[1],
            (engine::FieldDesc{"Nome", FieldType::kAlpha, 40}));
}

// The definition file is Windows-1252; a table keeps its field names in its
// own code page. Names are written in the table's code page and matched
// as characters, and a name the code page cannot hold is refused.
TEST(UpdateRun, FieldNamesAreWrittenAndMatchedInTheTableCodePage) {
  AM_REQUIRE_FIXTURES();
  TempDir db, cwd;
  const fs::path date4 = testing_support::CopyFixture("fields/date4.db", db.path());
  const auto original = testing_support::ReadBytes(date4);
  // Code page 850 has no euro sign.
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv", "tbdate4;Pre\xE7o \x80;A;10\r\n");
  Outcome o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 4);  // the line failed, the run reached its end
  EXPECT_NE(o.out.find("message: Erro ao Criar Campo Pre\xC3\xA7o \xE2\x82\xAC da tabela "
                       "date4\\r\\rInvalid field name."),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Field: Pre\xC3\xA7o \xE2\x82\xAC"), std::string::npos) << o.out;
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"), "");
  EXPECT_EQ(testing_support::ReadBytes(date4), original);

  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
            "tbdate4;Observa\xE7\xE3o;A;10\r\n"
            "tbdate4;OBSERVA\xE7\xE3O;A;10\r\n");
  o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
            "** INCLUIDO Campo Observa\xE7\xE3o na Tabela date4\r\n"
            "Sem Altera\xE7\xE3o - Tabela date4 / Campo OBSERVA\xE7\xE3O\r\n");
  const TableState after = ReadTable(db, "date4");
  ASSERT_EQ(after.fields.size(), 2u);
  EXPECT_EQ(after.fields[1], (engine::FieldDesc{"Observa\x87\xC6o", FieldType::kAlpha, 10}));

  // Names a table keeps in code page 437 ("Marié", "N° Licence") are found
  // by their Windows-1252 spelling.
  testing_support::TableSpec nomes{
      "NOMES",
      {{"Mari\x82", FieldType::kAlpha, 10}, {"N\xF8 Licence", FieldType::kAlpha, 10}},
      0,
      {{"Ana", "A-1"}}};
  nomes.code_page = 437;
  nomes.sort_order = 0x00;
  nomes.sort_order_name = "ascii";
  ASSERT_TRUE(testing_support::WriteTable(db.folder(), nomes).ok());
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
            "tbNOMES;Mari\xE9;A;10\r\n"
            "tbNOMES;n\xB0 licence;A;12\r\n");
  o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
            "Sem Altera\xE7\xE3o - Tabela NOMES / Campo Mari\xE9\r\n"
            "** ALTERADA Tabela NOMES / Campo n\xB0 licence\r\n");
  const TableState nomes_after = ReadTable(db, "NOMES");
  ASSERT_EQ(nomes_after.fields.size(), 2u);
  EXPECT_EQ(nomes_after.fields[1], (engine::FieldDesc{"n\xF8 licence", FieldType::kAlpha, 12}));
  EXPECT_EQ(nomes_after.records, std::vector<std::string>{"Ana|A-1|"});
}

// A change that would lose data is refused: the operator sees why, the
// table keeps every byte, and the run goes on.
TEST(UpdateRun, ChangeThatWouldLoseDataIsRefused) {
  TempDir db, cwd;
  MakeClientes(db);
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
            "tbCLIENTES;NOME;A;3\r\ntbCLIENTES;W;A;1\r\n");
  const Outcome o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 4);
  EXPECT_NE(o.out.find("message: Erro ao Criar Campo NOME da tabela CLIENTES\\r\\r"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Bruno"), std::string::npos) << o.out;
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
            "** INCLUIDO Campo W na Tabela CLIENTES\r\n");
  EXPECT_EQ(ReadTable(db, "CLIENTES").fields[1],
            (engine::FieldDesc{"NOME", FieldType::kAlpha, 30}));
}

// A table with an index Paradox does not maintain (joins/case: unkeyed, its
// .X01 on field C) can be changed again and again: each restructure
// rebuilds the index to the table's new layout.
TEST(UpdateRun, TableWithANonMaintainedIndexTakesOneChangeAfterAnother) {
  AM_REQUIRE_FIXTURES();
  TempDir db, cwd;
  testing_support::CopyFixture("joins/case.db", db.path());
  WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv",
            kHeader + "tbcase;C;A;20\r\ntbcase;XA;A;12\r\n");
  const Outcome o = RunAtualiza(db, cwd);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "status: case - C - A - 20\nstatus: case - XA - A - 12\n" + kEnd);
  EXPECT_EQ(ReadText(cwd.path() / "_LogTavrolin.txt"),
            "** ALTERADA Tabela case / Campo C\r\n** INCLUIDO Campo XA na Tabela case\r\n");
  std::vector<engine::SecondaryIndexFiles> indexes;
  ASSERT_TRUE(
      engine::FindSecondaryIndexes(engine::DefaultFileSystem(), db.folder(), "case", &indexes)
          .ok());
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_FALSE(indexes[0].maintained);
  const engine::Result checked =
      engine::CheckSecondaryIndex(engine::DefaultFileSystem(), db.folder(), "case", indexes[0]);
  EXPECT_TRUE(checked.ok()) << checked.message();
  const TableState after = ReadTable(db, "case");
  ASSERT_EQ(after.fields.size(), 2u);
  EXPECT_EQ(after.fields[0], (engine::FieldDesc{"C", FieldType::kAlpha, 20}));
  EXPECT_EQ(after.records.size(), 1u);
}

// A definition must not make the tool touch files outside the database.
TEST(UpdateRun, TableNamesReachingOutsideTheFolderEndTheRun) {
  for (const char* line : {"tb../x;F;A;1", "tb/tmp/x;;0;", "tb..\\x;F;A;1"}) {
    SCOPED_TRACE(line);
    TempDir db, cwd;
    WriteText(db.path() / "_CamposAtualizacaoMerkalo.csv", std::string(line) + "\r\n");
    const Outcome o = RunAtualiza(db, cwd);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("error: Invalid table name"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(cwd.path() / "_LogTavrolin.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(db.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
