// The export's round trip through the terminal program: a reference
// database is exported; running the export over an empty folder creates
// every table with the reference's fields, key and indexes; running it over
// an older copy (fields missing, narrower Alpha fields) brings every table
// to the reference's fields keeping every record; a second run only logs
// "Sem Alteração".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/text.h"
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

using e2e::Atualiza;
using e2e::Outcome;
using e2e::ReadText;

// What the round trip must carry over: fields, key, index definitions.
struct Structure {
  std::vector<engine::FieldDesc> fields;
  int key_fields = 0;
  std::vector<std::string> indexes;  // "name:fields:unique:descending", sorted
  std::uint32_t records = 0;
  bool operator==(const Structure&) const = default;
};

void PrintTo(const Structure& s, std::ostream* os) {
  *os << s.fields.size() << " fields, key " << s.key_fields << ", " << s.records << " records";
  for (const auto& f : s.fields)
    *os << " [" << f.name << " " << int(f.type) << " " << int(f.size) << "]";
  for (const auto& i : s.indexes) *os << " {" << i << "}";
}

Structure StructureOf(const fs::path& folder, const std::string& table,
                      const std::string& password = {}) {
  Structure s;
  engine::FileSystem& efs = engine::DefaultFileSystem();
  std::unique_ptr<engine::Table> t;
  const engine::Result r =
      engine::Table::Open(efs, folder.string() + "/", table, false, password, &t);
  EXPECT_TRUE(r.ok()) << r.message();
  if (!r.ok()) return s;
  s.fields = t->fields();
  s.key_fields = t->key_fields();
  s.records = t->record_count();
  std::vector<engine::SecondaryIndexFiles> indexes;
  EXPECT_TRUE(engine::FindSecondaryIndexes(efs, folder.string() + "/", table, &indexes).ok());
  if (t->key_fields() == 0) return s;  // only keyed tables keep secondary indexes
  for (const auto& index : indexes) {
    std::string text = engine::AsciiLower(index.definition.name) + ":";
    for (int f : index.definition.fields) text += std::to_string(f) + ",";
    text +=
        std::string(index.definition.unique ? "u" : "") + (index.definition.descending ? "d" : "");
    s.indexes.push_back(text);
  }
  std::sort(s.indexes.begin(), s.indexes.end());
  return s;
}

// The JSON objects that say what each line did.
std::vector<std::string> LineObjects(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.rfind("{\"kind\":\"line\"", 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The export's files (definition file and scripts) put into `db`.
void Deliver(const fs::path& exported, const fs::path& db) {
  testing_support::CopyTree(exported, db);
}

void Index(const TempDir& db, const std::string& table, const std::string& name,
           std::vector<int> fields, bool unique = false) {
  engine::IndexDefinition d;
  d.name = name;
  d.fields = std::move(fields);
  d.unique = unique;
  const engine::Result r =
      engine::CreateSecondaryIndex(engine::DefaultFileSystem(), db.folder(), table, d);
  ASSERT_TRUE(r.ok()) << r.message();
}

void Write(const TempDir& db, const testing_support::TableSpec& spec) {
  const engine::Result r = testing_support::WriteTable(db.folder(), spec);
  ASSERT_TRUE(r.ok()) << r.message();
}

testing_support::TableSpec Clientes(bool older) {
  if (older)
    return {"CLIENTES",
            {{"CODIGO", FieldType::kLong, 4},
             {"NOME", FieldType::kAlpha, 20},
             {"ATIVO", FieldType::kLogical, 1},
             {"CIDADE", FieldType::kAlpha, 10}},
            1,
            {{"1", "Ana", "true", "Recife"}, {"2", "Bruno", "false", "Natal"}, {"3", "", "", ""}}};
  return {"CLIENTES",
          {{"CODIGO", FieldType::kLong, 4},
           {"NOME", FieldType::kAlpha, 30},
           {"ATIVO", FieldType::kLogical, 1},
           {"CIDADE", FieldType::kAlpha, 20},
           {"SALDO", FieldType::kMoney, 8},
           {"DESDE", FieldType::kDate, 4},
           {"OBS", FieldType::kMemo, 20}},
          1,
          {{"1", "Ana", "true", "Recife", "10.5", "2020-01-31", "curta"}}};
}

testing_support::TableSpec Produtos(bool older) {
  if (older)
    return {"PRODUTOS", {{"DESCRICAO", FieldType::kAlpha, 15}}, 0, {{"Caneta"}, {"Lapis"}}};
  return {"PRODUTOS",
          {{"DESCRICAO", FieldType::kAlpha, 40}, {"PRECO", FieldType::kNumber, 8}},
          0,
          {{"Caneta azul", "2.5"}}};
}

// Keyed, with six secondary indexes, one of them unique (the run makes the
// table level 7 for it): the export keeps the first four.
testing_support::TableSpec Muitos() {
  return {"MUITOS",
          {{"ID", FieldType::kLong, 4},
           {"A", FieldType::kAlpha, 5},
           {"B", FieldType::kAlpha, 5},
           {"C", FieldType::kLong, 4},
           {"D", FieldType::kDate, 4}},
          1,
          {{"1", "x", "y", "3", "2021-05-01"}}};
}

void MakeReference(const TempDir& db) {
  Write(db, Clientes(false));
  Write(db, Produtos(false));
  Write(db, Muitos());
  Index(db, "CLIENTES", "NOME", {2});
  Index(db, "CLIENTES", "POR_CIDADE", {4, 2});
  Index(db, "MUITOS", "A", {2});
  Index(db, "MUITOS", "B", {3});
  Index(db, "MUITOS", "PAR", {2, 3});
  Index(db, "MUITOS", "UNICO", {4}, /*unique=*/true);
  Index(db, "MUITOS", "QUINTO", {5});
  Index(db, "MUITOS", "SEXTO", {3, 2});
}

const char* const kTables[] = {"CLIENTES", "MUITOS", "PRODUTOS"};

TEST(Export, RoundTripOverAnEmptyAndAnOlderDatabase) {
  TempDir reference, exported, cwd;
  MakeReference(reference);
  // An older export in the folder: index scripts of indexes the tables no
  // longer have would run too.
  fs::create_directories(exported.path() / "tabelas");
  for (const char* stale :
       {".CLIENTES-idx3.txt", ".CLIENTES-idx4.txt", ".PRODUTOS-idx1.txt", ".PRODUTOS-idx4.txt"})
    std::ofstream(exported.path() / "tabelas" / stale) << "CREATE INDEX OLD ON X (Y)";
  const Outcome e = Atualiza(
      "export --database " + reference.path().string() + " --out " + exported.path().string(),
      cwd.path());
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, "exported: CLIENTES\nexported: MUITOS\nexported: PRODUTOS\n");
  EXPECT_NE(e.err.find("warning: MUITOS: index "), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("at most 4 index scripts"), std::string::npos) << e.err;
  EXPECT_EQ(e.err.find("level-7"), std::string::npos) << e.err;
  // The Logical field has no type letter: its line asks only for the table.
  const std::string definitions = ReadText(exported.path() / "_CamposAtualizacaoMerkalo.csv");
  EXPECT_EQ(definitions.rfind("Tabela;Campo;Tipo;Tamanho\r\n"
                              "tbCLIENTES;CODIGO;I;0\r\n"
                              "tbCLIENTES;NOME;A;30\r\n"
                              "tbCLIENTES;ATIVO;0;\r\n"
                              "tbCLIENTES;CIDADE;A;20\r\n"
                              "tbCLIENTES;SALDO;$;0\r\n"
                              "tbCLIENTES;DESDE;D;0\r\n"
                              "tbCLIENTES;OBS;M;",
                              0),
            0u)
      << definitions;
  EXPECT_TRUE(fs::exists(exported.path() / "tabelas" / ".MUITOS-idx4.txt"));
  EXPECT_FALSE(fs::exists(exported.path() / "tabelas" / ".MUITOS-idx5.txt"));
  EXPECT_TRUE(fs::exists(exported.path() / "tabelas" / ".CLIENTES-idx2.txt"));
  for (const char* stale :
       {".CLIENTES-idx3.txt", ".CLIENTES-idx4.txt", ".PRODUTOS-idx1.txt", ".PRODUTOS-idx4.txt"})
    EXPECT_FALSE(fs::exists(exported.path() / "tabelas" / stale)) << stale;

  // Over an empty folder every table is created as in the reference.
  TempDir empty;
  Deliver(exported.path(), empty.path());
  Outcome run = Atualiza("run --database " + empty.path().string(), cwd.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    Structure wanted = StructureOf(reference.path(), table);
    wanted.records = 0;
    if (std::string(table) == "MUITOS") {
      ASSERT_EQ(wanted.indexes.size(), 6u);
      // In the order the export meets them, the fifth and the sixth are
      // left out.
      std::vector<engine::SecondaryIndexFiles> files;
      ASSERT_TRUE(engine::FindSecondaryIndexes(engine::DefaultFileSystem(), reference.folder(),
                                               table, &files)
                      .ok());
      std::vector<std::string> left_out;
      int kept = 0;
      for (const auto& f : files)
        if (++kept > 4) left_out.push_back(engine::AsciiLower(f.definition.name) + ":");
      ASSERT_EQ(left_out.size(), 2u);
      std::erase_if(wanted.indexes, [&](const std::string& i) {
        return i.rfind(left_out[0], 0) == 0 || i.rfind(left_out[1], 0) == 0;
      });
    }
    EXPECT_EQ(StructureOf(empty.path(), table), wanted);
  }

  // Over an older copy every table reaches the reference's fields, keeping
  // its records.
  TempDir older;
  Write(older, Clientes(true));
  Write(older, Produtos(true));
  Deliver(exported.path(), older.path());
  run = Atualiza("run --database " + older.path().string(), cwd.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(StructureOf(older.path(), table).fields, StructureOf(reference.path(), table).fields);
  }
  EXPECT_EQ(StructureOf(older.path(), "CLIENTES").records, 3u);
  EXPECT_EQ(StructureOf(older.path(), "PRODUTOS").records, 2u);
  const Outcome dump =
      Atualiza("dump --database " + older.path().string() + " CLIENTES", cwd.path());
  EXPECT_NE(dump.out.find("record 2: 2|Bruno|F|Natal|<null>|<null>|"), std::string::npos)
      << dump.out;

  // A second run only keeps.
  run = Atualiza("run --database " + older.path().string(), cwd.path());
  EXPECT_EQ(run.status, 0);
  const std::string log = ReadText(cwd.path() / "_LogTavrolin.txt");
  EXPECT_FALSE(log.empty());
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find("\r\n", at);
    const std::string line = log.substr(at, end - at);
    EXPECT_EQ(line.rfind("Sem Altera\xE7\xE3o - Tabela ", 0), 0u) << line;
    at = end + 2;
  }
}

// The fixtures as references: over an empty folder, every table comes back
// with its fields, key and (up to four) indexes.
TEST(Export, EveryFixtureFolderRoundTrips) {
  AM_REQUIRE_FIXTURES();
  for (const char* folder : {"db", "fields", "joins", "encrypt"}) {
    SCOPED_TRACE(folder);
    TempDir reference, exported, empty, cwd;
    for (const auto& entry : fs::directory_iterator(testing_support::FixturesDir() / folder)) {
      fs::copy_file(entry.path(), reference.path() / entry.path().filename());
      fs::permissions(reference.path() / entry.path().filename(), fs::perms::owner_write,
                      fs::perm_options::add);
    }
    testing_support::WriteBytes(cwd.path() / "password", {'1', '2', '3', '\n'});
    std::vector<std::vector<std::uint8_t>> before;
    for (const auto& entry : fs::directory_iterator(reference.path()))
      before.push_back(testing_support::ReadBytes(entry.path()));
    const Outcome e = Atualiza("export --password-file password --database " +
                                   reference.path().string() + " --out " + exported.path().string(),
                               cwd.path());
    ASSERT_EQ(e.status, 0) << e.err;
    std::vector<std::vector<std::uint8_t>> after;
    for (const auto& entry : fs::directory_iterator(reference.path()))
      after.push_back(testing_support::ReadBytes(entry.path()));
    EXPECT_EQ(after, before) << "the export changed the reference";
    Deliver(exported.path(), empty.path());
    // The plan of creating every table foresees the run.
    const Outcome plan = Atualiza("plan --json --database " + empty.path().string(), cwd.path());
    EXPECT_EQ(plan.status, 3) << plan.out;
    const Outcome run = Atualiza("run --json --database " + empty.path().string(), cwd.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(LineObjects(plan.out), LineObjects(run.out));
    EXPECT_FALSE(LineObjects(run.out).empty());
    for (const auto& entry : fs::directory_iterator(reference.path())) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".db" && ext != ".DB") continue;
      const std::string table = entry.path().stem().string();
      SCOPED_TRACE(table);
      Structure wanted = StructureOf(reference.path(), table, "123");
      wanted.records = 0;
      EXPECT_EQ(StructureOf(empty.path(), table), wanted);
    }
  }
}

}  // namespace
