#include "engine/restructure/restructure.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "engine/tools/dump.h"
#include "testing/faulty_file_system.h"
#include "testing/test_support.h"

namespace engine {
namespace {

using testing_support::CopyFixture;
using testing_support::ReadBytes;
using testing_support::TempDir;

// The dump's record lines, each with `extra` appended per record.
std::vector<std::string> RecordLines(const std::string& folder, const std::string& table,
                                     const std::string& extra = "") {
  std::ostringstream out;
  Result r = DumpTable(DefaultFileSystem(), folder, table, "", out);
  EXPECT_TRUE(r.ok()) << r.message();
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("record ", 0) == 0) lines.push_back(line + extra);
  return lines;
}

std::vector<FieldDesc> Fields(const std::string& folder, const std::string& table) {
  std::unique_ptr<Table> t;
  Result r = Table::Open(DefaultFileSystem(), folder, table, false, "", &t);
  EXPECT_TRUE(r.ok()) << r.message();
  return t ? t->fields() : std::vector<FieldDesc>{};
}

std::vector<RestructureField> Unchanged(const std::vector<FieldDesc>& fields) {
  std::vector<RestructureField> out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    RestructureField f;
    f.old_number = static_cast<int>(i) + 1;
    f.name = fields[i].name;
    f.physical_type = PhysicalType(fields[i].type);
    f.units1 = Units1(fields[i]);
    f.units2 = Units2(fields[i]);
    out.push_back(f);
  }
  return out;
}

RestructureField Added(const std::string& name, std::uint16_t type, std::int16_t units1) {
  RestructureField f;
  f.op = FieldOp::kAdd;
  f.name = name;
  f.physical_type = type;
  f.units1 = units1;
  return f;
}

struct AddCase {
  const char* fixture;
  const char* table;
};

// Keyed and unkeyed, levels 3.5 to 7, memos, secondary indexes, .VAL.
const AddCase kAddCases[] = {
    {"db/CUSTOMER.DB", "CUSTOMER"}, {"db/CONTACTS.DB", "CONTACTS"},
    {"fields/date35.db", "date35"}, {"fields/memo.db", "memo"},
    {"joins/C.DB", "C"},            {"fields/logical.db", "logical"},
    {"db/AREACODES.DB", "AREACODES"}, {"fields/bcd.db", "bcd"},
};

TEST(RestructureTable, AppendsABlankFieldKeepingEveryRecord) {
  AM_REQUIRE_FIXTURES();
  for (const AddCase& c : kAddCases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    CopyFixture(c.fixture, dir.path());
    const auto before = RecordLines(dir.folder(), c.table, "|<null>");
    auto fields = Fields(dir.folder(), c.table);
    auto request = Unchanged(fields);
    request.push_back(Added("NOVO", 0x101, 12));
    Result r = RestructureTable(DefaultFileSystem(), dir.folder(), c.table, request);
    ASSERT_TRUE(r.ok()) << r.message();
    const auto after_fields = Fields(dir.folder(), c.table);
    ASSERT_EQ(after_fields.size(), fields.size() + 1);
    EXPECT_EQ(after_fields.back(), (FieldDesc{"NOVO", FieldType::kAlpha, 12}));
    EXPECT_EQ(RecordLines(dir.folder(), c.table), before);
    r = CheckSecondaryIndexes(DefaultFileSystem(), dir.folder(), c.table);
    EXPECT_TRUE(r.ok()) << r.message();
  }
}

struct ChangeCase {
  const char* fixture;
  const char* table;
  int field;                // 0-based
  std::uint16_t type;       // 0: keep
  std::int16_t units1;
  FieldDesc expected;
};

// Longer Alpha beside a secondary index, a memo's shorter in-record part
// (re-derived from the blob), key fields converted Long -> Number, and an
// indexed Long turned into Alpha: the values read back the same.
const ChangeCase kChangeCases[] = {
    {"db/CUSTOMER.DB", "CUSTOMER", 1, 0, 60, {"FirstName", FieldType::kAlpha, 60}},
    {"fields/memo.db", "memo", 1, 0, 20, {"MEMO", FieldType::kMemo, 30}},
    {"joins/C.DB", "C", 0, 0x102, 0, {"C", FieldType::kNumber, 8}},
    {"joins/C.DB", "C", 1, 0x101, 5, {"A", FieldType::kAlpha, 5}},
};

TEST(RestructureTable, ChangesAFieldKeepingItsValues) {
  AM_REQUIRE_FIXTURES();
  for (const ChangeCase& c : kChangeCases) {
    SCOPED_TRACE(std::string(c.fixture) + " field " + std::to_string(c.field + 1));
    TempDir dir;
    CopyFixture(c.fixture, dir.path());
    const auto before = RecordLines(dir.folder(), c.table);
    auto request = Unchanged(Fields(dir.folder(), c.table));
    request[c.field].op = FieldOp::kModify;
    if (c.type != 0) request[c.field].physical_type = c.type;
    request[c.field].units1 = c.units1;
    Result r = RestructureTable(DefaultFileSystem(), dir.folder(), c.table, request);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(Fields(dir.folder(), c.table)[c.field], c.expected);
    EXPECT_EQ(RecordLines(dir.folder(), c.table), before);
    r = CheckSecondaryIndexes(DefaultFileSystem(), dir.folder(), c.table);
    EXPECT_TRUE(r.ok()) << r.message();
  }
}

TEST(RestructureTable, SameFieldListRewritesNothing) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  const auto db = CopyFixture("db/CUSTOMER.DB", dir.path());
  const auto bytes = ReadBytes(db);
  const auto stamp = std::filesystem::last_write_time(db);
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "CUSTOMER",
                              Unchanged(Fields(dir.folder(), "CUSTOMER")));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(ReadBytes(db), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(db), stamp);
}

TEST(RestructureTable, RefusesImpossibleStructures) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("joins/C.DB", dir.path());
  const auto fields = Fields(dir.folder(), "C");
  struct Bad {
    const char* what;
    RestructureField added;
    Code code;
  };
  const Bad cases[] = {
      {"duplicate name, other case", Added("b", 0x101, 5), Code::kNameNotUnique},
      {"name too long", Added("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0x101, 5), Code::kInvalidFieldName},
      {"unknown type", Added("X", 0x1FF, 5), Code::kInvalidFieldType},
      {"Alpha of size 0", Added("X", 0x101, 0), Code::kInvalidFieldDesc},
      {"Alpha of size 256", Added("X", 0x101, 256), Code::kInvalidFieldDesc},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.what);
    auto request = Unchanged(fields);
    request.push_back(b.added);
    Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "C", request);
    EXPECT_EQ(r.code(), b.code) << r.message();
  }
  auto many = Unchanged(fields);
  for (int i = 0; i < 253; ++i) many.push_back(Added("F" + std::to_string(i), 0x101, 1));
  EXPECT_EQ(RestructureTable(DefaultFileSystem(), dir.folder(), "C", many).code(), Code::kFieldLimit);
}

TEST(RestructureTable, RefusedChangeLeavesEveryFileByteIdentical) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("db/CUSTOMER.DB", dir.path());
  std::vector<std::vector<std::uint8_t>> before;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path());
  for (const auto& f : files) before.push_back(ReadBytes(f));
  auto request = Unchanged(Fields(dir.folder(), "CUSTOMER"));
  request[1].op = FieldOp::kModify;  // the Name field, Alpha 30
  request[1].units1 = 3;
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "CUSTOMER", request);
  EXPECT_EQ(r.code(), Code::kInvalidFieldXform);
  EXPECT_NE(r.message().find("would lose data"), std::string::npos) << r.message();
  std::size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++count;
  ASSERT_EQ(count, files.size());
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ReadBytes(files[i]), before[i]) << files[i];
}

// A child restructuring the table is stopped at its k-th write, sync,
// rename or removal, for every k; each time the next open finds the old or
// the new structure, with every record, and its indexes consistent.
TEST(RestructureTable, CrashAtAnyStepLeavesTheOldOrTheNewTable) {
  AM_REQUIRE_FIXTURES();
  bool saw_old = false, saw_new = false;
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE("crash at mutating operation " + std::to_string(k));
    TempDir dir;
    CopyFixture("db/CUSTOMER.DB", dir.path());
    const auto old_fields = Fields(dir.folder(), "CUSTOMER");
    const auto old_records = RecordLines(dir.folder(), "CUSTOMER");
    auto request = Unchanged(old_fields);
    request.push_back(Added("NOVO", 0x101, 12));
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      testing_support::FaultyFileSystem fs(DefaultFileSystem());
      fs.ExitAt(testing_support::kFsMutating, k);
      _exit(RestructureTable(fs, dir.folder(), "CUSTOMER", request).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == testing_support::kCrashExitStatus) << code;
    const auto fields = Fields(dir.folder(), "CUSTOMER");
    if (fields == old_fields) {
      saw_old = true;
      EXPECT_EQ(RecordLines(dir.folder(), "CUSTOMER"), old_records);
    } else {
      saw_new = true;
      ASSERT_EQ(fields.size(), old_fields.size() + 1);
      auto expected = old_records;
      for (auto& line : expected) line += "|<null>";
      EXPECT_EQ(RecordLines(dir.folder(), "CUSTOMER"), expected);
    }
    Result r = CheckSecondaryIndexes(DefaultFileSystem(), dir.folder(), "CUSTOMER");
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> leftovers;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".~") != std::string::npos)
        leftovers.push_back(e.path().filename().string());
    EXPECT_TRUE(leftovers.empty()) << leftovers.front();
    if (code == 0) break;
    ASSERT_LT(k, 5000u);
  }
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

}  // namespace
}  // namespace engine
