#include "app/definition_processing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "schema/messages.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"

namespace app {
namespace {

TEST(ReportFieldError, ShowsTheErrorUnlessItSpeaksOfUniqueness) {
  struct Case {
    const char* message;
    bool shown;
  };
  const Case cases[] = {
      {"Key violation.", true},
      {"Name not unique in this context.", false},
      {"Table does not support this operation because it is not UNIQUELY indexed.", false},
      {"Unique index required to delete records", false},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> shown;
    schema::SetMessageHandlers({[&](const std::string& text) { shown.push_back(text); }, {}});
    ReportFieldError("NOME", "CLIENTES", c.message);
    schema::SetMessageHandlers({});
    if (c.shown) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0],
                std::string("Erro ao Criar Campo NOME da tabela CLIENTES\r\r") + c.message);
    } else {
      EXPECT_TRUE(shown.empty());
    }
  }
}

testing_support::TableSpec TableWithNome(int size) {
  return {"T", {{"NOME", engine::FieldType::kAlpha, static_cast<std::uint8_t>(size)}}, 0, {{"a"}}};
}

// Consecutive lines of one table keep it open and locked, and so does a run
// that goes on to another table and comes back (the table kept meanwhile),
// yet a line still sees what became of the table's file since the line
// before.
TEST(ProcessDefinition, NextLineOfTheSameTableSeesTheFileAsItIsNow) {
  struct Case {
    const char* what;
    std::function<void(const testing_support::TempDir& db)> between;
    const char* next_line;
    std::vector<std::string> log;
    std::vector<std::string> messages;
    bool open_fails;
  };
  const std::string same = "Sem Altera\xE7\xE3o - Tabela T / Campo NOME";
  const std::vector<Case> cases = {
      {"left alone",
       [](const testing_support::TempDir&) {},
       "tbT;NOME;A;10",
       {same, same},
       {},
       false},
      {"replaced by a table whose NOME is longer",
       [](const testing_support::TempDir& db) {
         testing_support::TempDir other;
         ASSERT_TRUE(testing_support::WriteTable(other.folder(), TableWithNome(20)).ok());
         std::filesystem::rename(other.path() / "T.DB", db.path() / "T.DB");
       },
       "tbT;NOME;A;20",
       {same, same},
       {},
       false},
      {"removed",
       [](const testing_support::TempDir& db) { std::filesystem::remove(db.path() / "T.DB"); },
       "tbT;NOME;A;10",
       {same},
       {"Tabela .T.txt n\xE3o existe. Copiar a tabela !!"},
       true},
  };
  for (const bool other_table_between : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (other_table_between ? ", a line of U between" : ""));
      testing_support::TempDir db;
      ASSERT_TRUE(testing_support::WriteTable(db.folder(), TableWithNome(10)).ok());
      testing_support::TableSpec u = TableWithNome(10);
      u.name = "U";
      ASSERT_TRUE(testing_support::WriteTable(db.folder(), u).ok());
      std::vector<std::string> messages;
      schema::SetMessageHandlers({[&](const std::string& text) { messages.push_back(text); }, {}});
      schema::TTable table("Table1");
      table.SetDatabaseName(db.folder());
      HeldTables held;
      std::vector<std::string> log;
      ProcessDefinition(definitions::ParseDefinition("tbT;NOME;A;10"), table, log, nullptr, nullptr,
                        &held);
      std::vector<std::string> expected_log = c.log;
      if (other_table_between) {
        ProcessDefinition(definitions::ParseDefinition("tbU;NOME;A;10"), table, log, nullptr,
                          nullptr, &held);
        expected_log.insert(expected_log.begin() + 1,
                            "Sem Altera\xE7\xE3o - Tabela U / Campo NOME");
      }
      // The table stays locked until the next line (of another table: until
      // the run lets go of it).
      std::unique_ptr<engine::Table> other;
      EXPECT_EQ(engine::Table::Open(engine::DefaultFileSystem(), db.folder(), "T", true, "", &other)
                    .code(),
                engine::Code::kFileBusy);
      c.between(db);
      const definitions::FieldDefinition next = definitions::ParseDefinition(c.next_line);
      if (c.open_fails) {
        EXPECT_THROW(ProcessDefinition(next, table, log, nullptr, nullptr, &held),
                     schema::EDBEngineError);
      } else {
        ProcessDefinition(next, table, log, nullptr, nullptr, &held);
      }
      schema::SetMessageHandlers({});
      EXPECT_EQ(log, expected_log);
      EXPECT_EQ(messages, c.messages);
    }
  }
}

// Kept tables are let go of before a line that changes a table, when a line
// names a kept table in another spelling (which then opens it afresh), and
// when an open fails because of what is kept: here U.DB is a link to T.DB,
// so that U is the file kept locked as T.
TEST(ProcessDefinition, KeptTablesAreLetGoOfWhenTheyCouldStandInTheWay) {
  struct Case {
    const char* what;
    std::vector<const char*> lines;  // after "tbT;NOME;A;10"
    std::size_t log_entries;
    std::size_t kept_after;
    bool t_free_after;  // another user can open T exclusively
  };
  const Case cases[] = {
      {"a line of U that changes nothing", {"tbU;NOME;A;10"}, 2, 1, false},
      {"a line of U that adds a field", {"tbU;EMAIL;A;30"}, 2, 0, true},
      {"a line of a missing table", {"tbU;NOME;A;10", "tbV;NOME;A;10"}, 2, 0, true},
      {"T in another spelling", {"tbU;NOME;A;10", "tbt;NOME;A;10"}, 3, 1, false},
      {"a link to T.DB", {"tbL;NOME;A;10"}, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir db;
    ASSERT_TRUE(testing_support::WriteTable(db.folder(), TableWithNome(10)).ok());
    testing_support::TableSpec u = TableWithNome(10);
    u.name = "U";
    ASSERT_TRUE(testing_support::WriteTable(db.folder(), u).ok());
    std::filesystem::create_symlink("T.DB", db.path() / "L.DB");
    std::vector<std::string> messages;
    schema::SetMessageHandlers({[&](const std::string& text) { messages.push_back(text); }, {}});
    schema::TTable table("Table1");
    table.SetDatabaseName(db.folder());
    HeldTables held;
    std::vector<std::string> log;
    ProcessDefinition(definitions::ParseDefinition("tbT;NOME;A;10"), table, log, nullptr, nullptr,
                      &held);
    for (const char* line : c.lines) {
      try {
        ProcessDefinition(definitions::ParseDefinition(line), table, log, nullptr, nullptr, &held);
      } catch (const schema::EDBEngineError&) {
        // The missing table without a script: the run would end here.
      }
    }
    schema::SetMessageHandlers({});
    EXPECT_EQ(held.size(), c.kept_after);
    EXPECT_EQ(log.size(), c.log_entries);
    std::unique_ptr<engine::Table> other;
    EXPECT_EQ(
        engine::Table::Open(engine::DefaultFileSystem(), db.folder(), "T", true, "", &other).ok(),
        c.t_free_after);
    held.ReleaseAll();
    table.Close();
  }
}

// The fields of table `name` in `folder` as the engine reads them.
std::vector<engine::FieldDesc> FieldsOf(const std::string& folder, const std::string& name) {
  std::unique_ptr<engine::Table> table;
  const engine::Result r =
      engine::Table::Open(engine::DefaultFileSystem(), folder, name, false, "", &table);
  EXPECT_TRUE(r.ok()) << r.message();
  return table ? table->fields() : std::vector<engine::FieldDesc>{};
}

// Runs `lines` through ProcessDefinition over a folder holding T (NOME A 10,
// one record); returns the log and collects the messages shown.
struct LinesRun {
  testing_support::TempDir db;
  schema::TTable table{"Table1"};
  std::vector<std::string> log;
  std::vector<std::string> messages;

  LinesRun() {
    EXPECT_TRUE(testing_support::WriteTable(db.folder(), TableWithNome(10)).ok());
    table.SetDatabaseName(db.folder());
  }
  void Process(const std::string& line) {
    schema::SetMessageHandlers({[&](const std::string& text) { messages.push_back(text); }, {}});
    ProcessDefinition(definitions::ParseDefinition(line), table, log);
    schema::SetMessageHandlers({});
  }
};

// A type letter the run does not know takes the type of the last line that
// named a known one, however many lines lie between.
TEST(ProcessDefinition, AnUnknownTypeLetterTakesTheLastKnownType) {
  LinesRun run;
  run.Process("tbT;VALOR;N;0");
  run.Process("tbT;DESDE;D;0");
  run.Process("tbT;NOME;A;10");
  run.Process("tbT;ATE;X;0");
  run.table.Close();
  EXPECT_EQ(run.messages, std::vector<std::string>{});
  const std::vector<engine::FieldDesc> fields = FieldsOf(run.db.folder(), "T");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1], (engine::FieldDesc{"VALOR", engine::FieldType::kNumber, 8}));
  EXPECT_EQ(fields[2], (engine::FieldDesc{"DESDE", engine::FieldType::kDate, 4}));
  EXPECT_EQ(fields[3], (engine::FieldDesc{"ATE", engine::FieldType::kDate, 4}));
}

// A line that added or changed a field leaves the table closed: nothing of
// the run holds it until the next line opens it.
TEST(ProcessDefinition, AnAddOrAChangeLetsGoOfTheTable) {
  for (const char* line : {"tbT;EMAIL;A;30", "tbT;NOME;A;20"}) {
    SCOPED_TRACE(line);
    LinesRun run;
    run.Process(line);
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_EQ(run.log[0].rfind("** ", 0), 0u) << run.log[0];
    EXPECT_FALSE(run.table.Active());
    std::unique_ptr<engine::Table> other;
    const engine::Result r =
        engine::Table::Open(engine::DefaultFileSystem(), run.db.folder(), "T", true, "", &other);
    EXPECT_TRUE(r.ok()) << r.message();
  }
}

// A line naming a field in another letter case names that field when the
// table's sort order folds the two alike: under a national order
// "OBSERVAÇÃO" is the table's "Observação" (changed or left alone, never a
// second field); under 'ascii', which folds A to Z only, they differ.
TEST(ProcessDefinition, FieldNamesCompareAsTheSortOrderFoldsThem) {
  struct Case {
    const char* what;
    std::uint16_t code_page;
    std::uint8_t sort_order;
    const char* sort_name;
    const char* stored;  // the field's name in the table's code page
    const char* line;    // Windows-1252
    std::string log;
    std::size_t fields_after;
  };
  const Case cases[] = {
      {"ANSII850, same size", 1252, 0x11, "ANSII850", "Observa\xE7\xE3o",
       "tbT;OBSERVA\xC7\xC3O;A;20", "Sem Altera\xE7\xE3o", 1},
      {"ANSII850, wider", 1252, 0x11, "ANSII850", "Observa\xE7\xE3o", "tbT;OBSERVA\xC7\xC3O;A;30",
       "** ALTERADA", 1},
      {"intl850", 850, 0x54, "intl850", "Observa\x87\xC6o", "tbT;OBSERVA\xC7\xC3O;A;20",
       "Sem Altera\xE7\xE3o", 1},
      {"ascii folds A to Z only", 850, 0x00, "ascii", "Observa\x87\xC6o",
       "tbT;OBSERVA\xC7\xC3O;A;20", "** INCLUIDO", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir db;
    testing_support::TableSpec spec{"T",         {{c.stored, engine::FieldType::kAlpha, 20}},
                                    0,           {{"a"}},
                                    0x0C,        2,
                                    c.code_page, c.sort_order,
                                    c.sort_name};
    ASSERT_TRUE(testing_support::WriteTable(db.folder(), spec).ok());
    std::vector<std::string> log;
    {
      schema::TTable table("Table1");
      table.SetDatabaseName(db.folder());
      ProcessDefinition(definitions::ParseDefinition(c.line), table, log);
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind(c.log, 0), 0u) << log[0];
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(
        engine::Table::Open(engine::DefaultFileSystem(), db.folder(), "T", false, "", &t).ok());
    EXPECT_EQ(t->fields().size(), c.fields_after);
  }
}

}  // namespace
// Plans and JSON name types by the listings' letters, also those the
// definition file cannot name.
TEST(ProcessDefinition, TypeLettersFollowTheListings) {
  using engine::FieldType;
  const struct {
    FieldType type;
    const char* letter;
  } cases[] = {{FieldType::kAlpha, "A"},  {FieldType::kNumber, "N"},  {FieldType::kMoney, "$"},
               {FieldType::kDate, "D"},   {FieldType::kMemo, "M"},    {FieldType::kLong, "I"},
               {FieldType::kShort, "S"},  {FieldType::kFmtMemo, "F"}, {FieldType::kOle, "O"},
               {FieldType::kGraphic, "G"}};
  for (const auto& c : cases) EXPECT_EQ(TypeLetter(engine::PhysicalType(c.type)), c.letter);
  EXPECT_EQ(TypeLetter(0x0FFF), "0xFFF");
}

}  // namespace app
