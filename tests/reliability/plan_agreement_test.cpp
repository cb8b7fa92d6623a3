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
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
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
