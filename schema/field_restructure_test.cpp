#include "schema/field_restructure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/io/file_system.h"
#include "engine/tools/dump.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"

namespace schema {
namespace {

using engine::FieldType;
using testing_support::TempDir;

constexpr std::uint16_t kAlphaCode = 0x101;
constexpr std::uint16_t kNumberCode = 0x102;

FieldChange MakeChange(const std::string& name, std::uint16_t type, std::uint16_t length) {
  FieldChange change{};
  SetFieldChangeName(change, name);
  change.type_code = type;
  change.length = length;
  return change;
}

// A folder holding CLIENTES (CODIGO A5 key, NOME A20, QTD A4 of numeric
// text) and the table component pointed at it, open exclusively.
class FieldRestructure : public ::testing::Test {
 protected:
  void SetUp() override { MakeTable(); }

  // (Re)writes the table in an empty folder and opens it exclusively.
  void MakeTable() {
    Table1.Close();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    testing_support::TableSpec layout;
    layout.name = "CLIENTES";
    layout.fields = {{"CODIGO", FieldType::kAlpha, 5},
                     {"NOME", FieldType::kAlpha, 20},
                     {"QTD", FieldType::kAlpha, 4}};
    layout.key_fields = 1;
    layout.rows = {{"A1", "Ana", "12"}, {"B2", "Bruno", ""}, {"C3", "Carla Souza", "-7"}};
    const engine::Result r = testing_support::WriteTable(dir_.folder(), layout);
    ASSERT_TRUE(r.ok()) << r.message();
    Table1.SetDatabaseName(dir_.folder());
    Table1.SetTableName("CLIENTES");
    Table1.SetExclusive(true);
    Table1.Open();
  }

  // Every file of the folder with its bytes.
  std::map<std::string, std::vector<std::uint8_t>> Files() const {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      files[e.path().filename().string()] = testing_support::ReadBytes(e.path());
    return files;
  }

  // The dump's field and record lines (the table must be closed or shared).
  std::vector<std::string> Dump(const std::string& prefix) const {
    std::ostringstream out;
    const engine::Result r =
        engine::DumpTable(engine::DefaultFileSystem(), dir_.folder(), "CLIENTES", "", out);
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> FieldNames() const {
    std::vector<std::string> names;
    for (int i = 0; i < Table1.FieldCount(); ++i) names.push_back(Table1.Fields(i).FieldName);
    return names;
  }

  TempDir dir_;
  TTable Table1;
};

TEST_F(FieldRestructure, AddRefusesATableThatIsClosedOrShared) {
  const auto files = Files();
  Table1.Close();
  try {
    AddTableField(Table1, MakeChange("NOVO", kAlphaCode, 10));
    FAIL() << "no error on a closed table";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "A tabela precisa estar aberta");
  }
  EXPECT_FALSE(Table1.Active());

  Table1.SetExclusive(false);
  Table1.Open();
  try {
    AddTableField(Table1, MakeChange("NOVO", kAlphaCode, 10));
    FAIL() << "no error on a shared table";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "A tabela precisa estar aberta em modo Exclusivo");
  }
  EXPECT_TRUE(Table1.Active());
  EXPECT_FALSE(Table1.Exclusive());
  Table1.Close();
  EXPECT_EQ(Files(), files);
}

TEST_F(FieldRestructure, AddAppendsTheFieldLastAndLeavesTheTableOpenExclusive) {
  Table1.Close();
  std::vector<std::string> expected = Dump("record ");
  for (std::string& line : expected) line += "|<null>";
  Table1.Open();

  AddTableField(Table1, MakeChange("OBS", kAlphaCode, 30));
  EXPECT_TRUE(Table1.Active());
  EXPECT_TRUE(Table1.Exclusive());
  EXPECT_EQ(FieldNames(), (std::vector<std::string>{"CODIGO", "NOME", "QTD", "OBS"}));
  EXPECT_EQ(Table1.Fields(3).Size, 30);
  EXPECT_EQ(Table1.Fields(3).PhysicalType, kAlphaCode);
  EXPECT_EQ(Table1.Fields(1).Size, 20);
  Table1.Close();
  EXPECT_EQ(Dump("record "), expected);
  EXPECT_EQ(Dump("field "), (std::vector<std::string>{"field 1 CODIGO A 5", "field 2 NOME A 20",
                                                      "field 3 QTD A 4", "field 4 OBS A 30"}));
}

// Failures of the restructure itself: the table is opened again, still
// exclusive, and nothing on disk has changed.
TEST_F(FieldRestructure, FailedAddReopensExclusiveAndChangesNothing) {
  struct Case {
    const char* what;
    const char* name;
    std::uint16_t type, length;
    engine::Code code;
    const char* text;
  };
  const Case cases[] = {
      {"name of another field, other case", "nome", kAlphaCode, 10, engine::Code::kNameNotUnique,
       "Name not unique in this context."},
      {"31 characters", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", kAlphaCode, 10,
       engine::Code::kInvalidFieldName, "Invalid field name."},
      {"unknown type", "NOVO", 0x1FF, 10, engine::Code::kInvalidFieldType, "Invalid field type."},
      {"Alpha of length 0", "NOVO", kAlphaCode, 0, engine::Code::kInvalidFieldDesc,
       "Invalid field descriptor."},
  };
  const auto files = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      AddTableField(Table1, MakeChange(c.name, c.type, c.length));
      ADD_FAILURE() << "no error";
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
    EXPECT_TRUE(Table1.Active());
    EXPECT_TRUE(Table1.Exclusive());
    EXPECT_EQ(Table1.FieldCount(), 3);
  }
  Table1.Close();
  EXPECT_EQ(Files(), files);
}

struct ChangeCase {
  const char* what;
  const char* lookup;  // the name ChangeTableField is given
  FieldChange change;
  const char* field_line;  // the changed field as the dump lists it
  std::vector<std::string> records;
};

TEST_F(FieldRestructure, ChangeReplacesOnlyWhatTheChangeGivesAndReopensShared) {
  const std::vector<std::string> same = {"record 1: A1|Ana|12", "record 2: B2|Bruno|<null>",
                                         "record 3: C3|Carla Souza|-7"};
  const ChangeCase cases[] = {
      {"name in another letter case takes the change's case", "nome", MakeChange("Nome", 0, 30),
       "field 2 Nome A 30", same},
      {"type code 0 changes only the length", "NOME", MakeChange("NOME", 0, 25),
       "field 2 NOME A 25", same},
      {"length 0 keeps the length", "NOME", MakeChange("NOME", 0, 0), "field 2 NOME A 20", same},
      {"new type with length 0 keeps the old length, which Number ignores", "QTD",
       MakeChange("QTD", kNumberCode, 0), "field 3 QTD N 0", same},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTable();
    ChangeTableField(Table1, c.lookup, c.change);
    EXPECT_TRUE(Table1.Active());
    EXPECT_FALSE(Table1.Exclusive());
    EXPECT_EQ(Table1.FieldCount(), 3);
    const auto fields = Dump("field ");
    bool listed = false;
    for (const std::string& line : fields) listed = listed || line == c.field_line;
    EXPECT_TRUE(listed) << ::testing::PrintToString(fields);
    EXPECT_EQ(Dump("record "), c.records);
  }
}

// The length is tested as unsigned 16-bit: 65535 is handed to the engine,
// which refuses it as a descriptor; shortening that loses data is refused
// too. Either way the table is open again in shared use, unchanged.
TEST_F(FieldRestructure, FailedChangeReopensSharedAndChangesNothing) {
  struct Case {
    const char* what;
    FieldChange change;
    engine::Code code;
  };
  const Case cases[] = {
      {"length 65535", MakeChange("NOME", 0, 65535), engine::Code::kInvalidFieldDesc},
      {"shorter than a value", MakeChange("NOME", 0, 3), engine::Code::kInvalidFieldXform},
      {"31-character name", MakeChange("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 0, 0),
       engine::Code::kInvalidFieldName},
  };
  Table1.Close();
  const auto files = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table1.SetExclusive(true);
    Table1.Open();
    try {
      ChangeTableField(Table1, "NOME", c.change);
      ADD_FAILURE() << "no error";
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      if (c.code == engine::Code::kInvalidFieldXform) {
        EXPECT_NE(
            std::string(e.what()).find("NOME: 2 record(s) would lose data; first value: 'Bruno'"),
            std::string::npos)
            << e.what();
      }
    }
    EXPECT_TRUE(Table1.Active());
    EXPECT_FALSE(Table1.Exclusive());
    Table1.Close();
    EXPECT_EQ(Files(), files);
  }
}

// The lookup ignores letter case but not blanks; a missing field raises the
// component's error before anything happens, leaving the table open and
// exclusive.
TEST_F(FieldRestructure, ChangeOfAMissingFieldNamesTheComponentAndTheField) {
  const auto files = Files();
  for (const char* name : {"X", " NOME "}) {
    SCOPED_TRACE(name);
    try {
      ChangeTableField(Table1, name, MakeChange(name, kAlphaCode, 10));
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Table1: Field '") + name + "' not found");
    }
    EXPECT_TRUE(Table1.Active());
    EXPECT_TRUE(Table1.Exclusive());
  }
  Table1.Close();
  EXPECT_EQ(Files(), files);
}

// A name that does not fit the record's 31 characters is refused before
// anything is written; a record whose name has no NUL is refused by both
// routines without touching the table.
TEST_F(FieldRestructure, NamesLongerThanTheRecordAreRefused) {
  FieldChange change = MakeChange("NOVO", kAlphaCode, 10);
  const FieldChange before = change;
  try {
    SetFieldChangeName(change, std::string(32, 'N'));
    ADD_FAILURE() << "no error";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.code(), engine::Code::kInvalidFieldName);
  }
  EXPECT_EQ(std::memcmp(&change, &before, sizeof change), 0);

  const auto files = Files();
  std::memset(change.name, 'N', sizeof change.name);
  EXPECT_THROW(AddTableField(Table1, change), EDBEngineError);
  EXPECT_TRUE(Table1.Exclusive());
  EXPECT_THROW(ChangeTableField(Table1, "NOME", change), EDBEngineError);
  EXPECT_TRUE(Table1.Active());
  EXPECT_EQ(Table1.FieldCount(), 3);
  Table1.Close();
  EXPECT_EQ(Files(), files);
}

}  // namespace
}  // namespace schema
