// The plan foresees the run: over the demo database and over every folder of
// real Paradox tables, with definition lines that leave, widen, shorten
// (losing data), convert and add fields, name a table without a script and
// a type letter the run does not know, the plan's outcome of each line is
// what the run then does, and a second plan and run over the result agree
// too. (The end-to-end, fault and hostile-input tests check the same on the
// folders they build.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/plan.h"
#include "app/update_run.h"
#include "definitions/definition_file.h"
#include "engine/format/field_type.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace fs = std::filesystem;

namespace reliability {
namespace {

using testing_support::TempDir;

// Plans and then runs the update over `folder`, with the log in `cwd`;
// returns the plan's exit status.
int PlanThenRun(const std::string& folder, const fs::path& cwd) {
  const std::string log = (cwd / "_LogTavrolin.txt").string();
  PlannedRun plan(folder, log);
  schema::TTable table("Table1");
  app::UpdateRun run(table, folder, plan.Options(log));
  std::optional<std::string> error;
  try {
    run.Execute();
  } catch (const std::exception& e) {
    error = e.what();
  }
  table.Close();
  plan.ExpectAgreement(run, error ? &*error : nullptr);
  return plan.status();
}

// The size the run compares with: decimals for BCD, else the first units.
int ReportedSize(const engine::FieldDesc& field) {
  return field.type == engine::FieldType::kBcd ? engine::Units2(field) : engine::Units1(field);
}

// Definition lines exercising one table the engine can open.
std::string LinesFor(const std::string& name, const std::vector<engine::FieldDesc>& fields,
                     int key_fields) {
  const std::string t = "tb" + name + ";";
  std::string lines = t + fields[0].name + ";A;" + std::to_string(ReportedSize(fields[0])) + "\r\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].type != engine::FieldType::kAlpha) continue;
    lines += t + fields[i].name + ";A;" + std::to_string(fields[i].size + 5) + "\r\n";
    lines += t + fields[i].name + ";A;1\r\n";
    break;
  }
  for (std::size_t i = static_cast<std::size_t>(key_fields); i < fields.size(); ++i) {
    if (fields[i].type != engine::FieldType::kNumber && fields[i].type != engine::FieldType::kLong)
      continue;
    lines += t + fields[i].name + ";A;20\r\n";
    break;
  }
  lines += t + "NOVO_CAMPO;A;12\r\n" + t + "NOVO_MEMO;M;10\r\n" + t + "NOVA_DATA;D;0\r\n";
  lines += t + "OUTRO;Z;5\r\n";  // no type letter: the last known type is reused
  return lines;
}

// Writes a definition file for every table of `folder`: the tables the
// engine opens first, then one line for each it cannot (the run ends there).
void WriteDefinitionsFor(const fs::path& folder) {
  std::string readable, unreadable;
  std::vector<fs::path> tables;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".db" || ext == ".DB") tables.push_back(entry.path());
  }
  std::sort(tables.begin(), tables.end());
  for (const fs::path& path : tables) {
    const std::string name = path.stem().string();
    std::unique_ptr<engine::Table> table;
    const engine::Result r = engine::Table::Open(engine::DefaultFileSystem(), folder.string() + "/",
                                                 name, false, "", &table);
    if (r.ok() && !table->fields().empty())
      readable += LinesFor(name, table->fields(), table->key_fields());
    else
      unreadable += "tb" + name + ";X;A;10\r\n";
  }
  std::ofstream(folder / definitions::kDefinitionFileName, std::ios::binary)
      << "Tabela;Campo;Tipo;Tamanho\r\n"
      << readable << "tbSEM_SCRIPT;;0;\r\n"
      << unreadable;
}

class PlanAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    schema::SetMessageHandlers({});
    previous_ = fs::current_path();
  }
  void TearDown() override { fs::current_path(previous_); }
  fs::path previous_;
};

TEST_F(PlanAgreement, Demo) {
  TempDir db, cwd;
  fs::copy(AM_DEMO_DIR, db.path(), fs::copy_options::recursive);
  EXPECT_EQ(PlanThenRun(db.folder(), cwd.path()), 3);
  EXPECT_EQ(PlanThenRun(db.folder(), cwd.path()), 0) << "a second run only keeps";
}

TEST_F(PlanAgreement, EveryFixtureFolder) {
  AM_REQUIRE_FIXTURES();
  for (const auto& entry : fs::directory_iterator(testing_support::FixturesDir())) {
    if (!entry.is_directory()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    TempDir db, cwd;
    for (const auto& file : fs::directory_iterator(entry.path()))
      if (file.is_regular_file()) {
        fs::copy_file(file.path(), db.path() / file.path().filename());
        fs::permissions(db.path() / file.path().filename(), fs::perms::owner_write,
                        fs::perm_options::add);
      }
    WriteDefinitionsFor(db.path());
    PlanThenRun(db.folder(), cwd.path());
    PlanThenRun(db.folder(), cwd.path());
  }
}

// Tables with secondary indexes, whose files the plan leaves unwritten
// where the records cannot change what the run makes of them: a field
// added beside a field index and a descending composite one, then an
// indexed field widened (a second rewrite, which reads the first one's
// index files; the run sorts that index afresh), and a field added to a
// table whose unique index another program let fall behind while it wrote
// repeated values, which the run's rebuild of that index refuses.
TEST_F(PlanAgreement, TablesWithSecondaryIndexes) {
  TempDir db, cwd;
  using engine::FieldType;
  testing_support::TableSpec clients;
  clients.name = "CLIENTES";
  clients.fields = {{"ID", FieldType::kLong, 4},
                    {"NOME", FieldType::kAlpha, 20},
                    {"CIDADE", FieldType::kAlpha, 12},
                    {"VALOR", FieldType::kNumber, 8}};
  clients.key_fields = 1;
  testing_support::TableSpec cities;
  cities.name = "CIDADES";
  cities.fields = {{"ID", FieldType::kLong, 4}, {"NOME", FieldType::kAlpha, 20}};
  cities.key_fields = 1;
  const char* const towns[] = {"Recife", "Natal", "Belem", "Manaus", "Macapa"};
  for (int i = 1; i <= 400; ++i) {
    clients.rows.push_back({std::to_string(i), "Cliente " + std::to_string(i * 7919 % 400),
                            towns[i % 5], std::to_string(i % 37) + ".5"});
    if (i <= 60) cities.rows.push_back({std::to_string(i), "Cidade " + std::to_string(100 + i)});
  }
  ASSERT_TRUE(testing_support::WriteTable(db.folder(), clients).ok());
  ASSERT_TRUE(testing_support::WriteTable(db.folder(), cities).ok());
  engine::IndexDefinition by_name{"NOME", {2}};
  engine::IndexDefinition by_town{"PRACA", {3, 4}, /*descending=*/true};
  engine::IndexDefinition unique_name{"UNOME", {2}, false, /*unique=*/true};
  for (const auto& [table, index] : {std::pair{"CLIENTES", by_name}, std::pair{"CLIENTES", by_town},
                                     std::pair{"CIDADES", unique_name}})
    ASSERT_TRUE(
        engine::CreateSecondaryIndex(engine::DefaultFileSystem(), db.folder(), table, index).ok());
  cities.rows[30][1] = cities.rows[20][1];
  TempDir other;
  ASSERT_TRUE(testing_support::WriteTable(other.folder(), cities).ok());
  for (const char* file : {"CIDADES.DB", "CIDADES.PX"})
    fs::copy_file(other.path() / file, db.path() / file, fs::copy_options::overwrite_existing);
  std::ofstream(db.path() / definitions::kDefinitionFileName, std::ios::binary)
      << "Tabela;Campo;Tipo;Tamanho\r\n"
      << "tbCLIENTES;NOVO;A;10\r\ntbCLIENTES;NOME;A;30\r\n"
      << "tbCIDADES;NOVO;A;5\r\n";
  EXPECT_EQ(PlanThenRun(db.folder(), cwd.path()), 4);
  PlanThenRun(db.folder(), cwd.path());
}

// Each fixture table alone, so that a table the run cannot open does not
// hide the others.
TEST_F(PlanAgreement, EveryFixtureTableAlone) {
  AM_REQUIRE_FIXTURES();
  for (const auto& folder : fs::directory_iterator(testing_support::FixturesDir())) {
    if (!folder.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(folder.path())) {
      const std::string ext = file.path().extension().string();
      if (ext != ".db" && ext != ".DB") continue;
      const std::string relative =
          folder.path().filename().string() + "/" + file.path().filename().string();
      SCOPED_TRACE(relative);
      TempDir db, cwd;
      testing_support::CopyFixture(relative, db.path());
      WriteDefinitionsFor(db.path());
      PlanThenRun(db.folder(), cwd.path());
    }
  }
}

}  // namespace
}  // namespace reliability
