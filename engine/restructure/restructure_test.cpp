#include "engine/restructure/restructure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <paradox.h>
}

#include "engine/format/code_page.h"
#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/format/text.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/progress.h"
#include "engine/table/primary_index.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"
#include "testing/faulty_file_system.h"
#include "testing/restructure_request.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"

namespace engine {
namespace {

using testing_support::AddedField;
using testing_support::CopyFixture;
using testing_support::Numbered;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::UnchangedRequest;

// The dump's record lines, each with `extra` appended per record.
std::vector<std::string> RecordLines(const std::string& folder, const std::string& table,
                                     const std::string& extra = "") {
  return testing_support::DumpRecordLines(folder, table, "", extra);
}

std::vector<FieldDesc> Fields(const std::string& folder, const std::string& table) {
  std::unique_ptr<Table> t;
  Result r = Table::Open(DefaultFileSystem(), folder, table, false, "", &t);
  EXPECT_TRUE(r.ok()) << r.message();
  return t ? t->fields() : std::vector<FieldDesc>{};
}

struct AddCase {
  const char* fixture;
  const char* table;
};

// Keyed and unkeyed, levels 3.5 to 7, memos, secondary indexes, .VAL.
const AddCase kAddCases[] = {
    {"db/CUSTOMER.DB", "CUSTOMER"},
    {"db/CONTACTS.DB", "CONTACTS"},
    {"fields/date35.db", "date35"},
    {"fields/memo.db", "memo"},
    {"joins/C.DB", "C"},
    {"fields/logical.db", "logical"},
    {"db/AREACODES.DB", "AREACODES"},
    {"fields/bcd.db", "bcd"},
};

TEST(RestructureTable, AppendsABlankFieldKeepingEveryRecord) {
  AM_REQUIRE_FIXTURES();
  for (const AddCase& c : kAddCases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    CopyFixture(c.fixture, dir.path());
    const auto before = RecordLines(dir.folder(), c.table, "|<null>");
    auto fields = Fields(dir.folder(), c.table);
    auto request = UnchangedRequest(fields);
    request.push_back(AddedField("NOVO", 0x101, 12));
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

// A file the family did not have (the .MB of a first memo field) is named
// in the letter case of the table's .DB: a lower-case "long.db" gets
// "long.mb", an upper-case "AREACODES.DB" gets "AREACODES.MB".
TEST(RestructureTable, NewFamilyFilesFollowTheCaseOfTheDb) {
  AM_REQUIRE_FIXTURES();
  const struct {
    const char* fixture;
    const char* table;
    const char* blob_file;
  } cases[] = {{"fields/long.db", "long", "long.mb"},
               {"db/AREACODES.DB", "AREACODES", "AREACODES.MB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    CopyFixture(c.fixture, dir.path());
    auto request = UnchangedRequest(Fields(dir.folder(), c.table));
    request.push_back(AddedField("OBS", PhysicalType(FieldType::kMemo), 10));
    const Result r = RestructureTable(DefaultFileSystem(), dir.folder(), c.table, request);
    ASSERT_TRUE(r.ok()) << r.message();
    std::vector<std::string> blob_files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (EqualIgnoringCase(entry.path().extension().string(), ".mb")) blob_files.push_back(name);
    }
    EXPECT_EQ(blob_files, std::vector<std::string>{c.blob_file});
  }
}

struct ChangeCase {
  const char* fixture;
  const char* table;
  int field;           // 0-based
  std::uint16_t type;  // 0: keep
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
    auto request = UnchangedRequest(Fields(dir.folder(), c.table));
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

// Integer fields turned into Alpha hold their decimal text (blank stays
// blank, the extremes and negatives whole); a text longer than the new size
// refuses the change, naming the value.
TEST(RestructureTable, IntegerFieldsTurnedIntoAlphaHoldTheirDecimalText) {
  TempDir dir;
  testing_support::TableSpec spec{
      "T",
      {{"S", FieldType::kShort, 2}, {"L", FieldType::kLong, 4}, {"I", FieldType::kAutoInc, 4}},
      0,
      {{"", "", "1"},
       {"0", "0", "2"},
       {"-32767", "-2147483647", "3"},
       {"32767", "2147483647", "2147483647"},
       {"-5", "123", "40"}}};
  ASSERT_TRUE(testing_support::WriteTable(dir.folder(), spec).ok());
  const auto before = RecordLines(dir.folder(), "T");
  auto request = UnchangedRequest(Fields(dir.folder(), "T"));
  request[1].op = FieldOp::kModify;
  request[1].physical_type = 0x101;
  request[1].units1 = 10;
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "T", request);
  EXPECT_EQ(r.code(), Code::kInvalidFieldXform) << r.message();
  EXPECT_NE(r.message().find("'-2147483647'"), std::string::npos) << r.message();
  for (auto& field : request) {
    field.op = FieldOp::kModify;
    field.physical_type = 0x101;
    field.units1 = 11;
  }
  r = RestructureTable(DefaultFileSystem(), dir.folder(), "T", request);
  ASSERT_TRUE(r.ok()) << r.message();
  for (const FieldDesc& f : Fields(dir.folder(), "T")) EXPECT_EQ(f.type, FieldType::kAlpha);
  EXPECT_EQ(RecordLines(dir.folder(), "T"), before);
}

// An Alpha value whose first byte is NUL is blank whatever bytes follow; a
// converted field writes it as all zeros, as Paradox leaves blank text.
TEST(RestructureTable, ABlankAlphaWithLeftoverBytesBecomesAllZeros) {
  TempDir dir;
  testing_support::TableSpec spec{
      "T",
      {{"NOME", FieldType::kAlpha, 6}},
      0,
      {{std::string("\0Velho", 6)}, {"Ana"}, {std::string("Bia\0xy", 6)}}};
  ASSERT_TRUE(testing_support::WriteTable(dir.folder(), spec).ok());
  const std::vector<std::string> lines = {"record 1: <null>", "record 2: Ana", "record 3: Bia"};
  EXPECT_EQ(RecordLines(dir.folder(), "T"), lines);
  auto request = UnchangedRequest(Fields(dir.folder(), "T"));
  request[0].op = FieldOp::kModify;
  request[0].units1 = 10;
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "T", request);
  ASSERT_TRUE(r.ok()) << r.message();
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "T", false, "", &t).ok());
  std::unique_ptr<RecordCursor> cursor;
  ASSERT_TRUE(t->NewCursor(&cursor).ok());
  bool has = false;
  ASSERT_TRUE(cursor->Next(&has).ok() && has);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cursor->record()), 10),
            std::string(10, '\0'));
  // Text followed by a NUL keeps the text alone.
  ASSERT_TRUE(cursor->Next(&has).ok() && has);
  ASSERT_TRUE(cursor->Next(&has).ok() && has);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cursor->record()), 10),
            std::string("Bia\0\0\0\0\0\0\0", 10));
  t.reset();
  EXPECT_EQ(RecordLines(dir.folder(), "T"), lines);
}

TEST(RestructureTable, SameFieldListRewritesNothing) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  const auto db = CopyFixture("db/CUSTOMER.DB", dir.path());
  const auto bytes = ReadBytes(db);
  const auto stamp = std::filesystem::last_write_time(db);
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "CUSTOMER",
                              UnchangedRequest(Fields(dir.folder(), "CUSTOMER")));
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
      {"duplicate name, other case", AddedField("b", 0x101, 5), Code::kNameNotUnique},
      {"name too long", AddedField("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0x101, 5),
       Code::kInvalidFieldName},
      {"unknown type", AddedField("X", 0x1FF, 5), Code::kInvalidFieldType},
      {"Alpha of size 0", AddedField("X", 0x101, 0), Code::kInvalidFieldDesc},
      {"Alpha of size 256", AddedField("X", 0x101, 256), Code::kInvalidFieldDesc},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.what);
    auto request = UnchangedRequest(fields);
    request.push_back(b.added);
    Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "C", request);
    EXPECT_EQ(r.code(), b.code) << r.message();
  }
  auto many = UnchangedRequest(fields);
  for (int i = 0; i < 253; ++i) many.push_back(AddedField(Numbered("F", i), 0x101, 1));
  EXPECT_EQ(RestructureTable(DefaultFileSystem(), dir.folder(), "C", many).code(),
            Code::kFieldLimit);
}

// Blocks are 1, 2, 4, 16 or 32 KiB, never another size: a record that
// outgrows 4 KiB blocks gets 16 KiB ones and level 7 (pxlib reads the
// result); a record no block holds is refused before anything is written.
TEST(RestructureTable, LargerRecordsGetOnlyBlockSizesParadoxWrites) {
  AM_REQUIRE_FIXTURES();
  const struct {
    int added;           // A;255 fields appended to fields/bytes.db (255 bytes)
    std::uint8_t block;  // KiB afterwards, 0: refused
  } cases[] = {{7, 2}, {8, 4}, {17, 16}, {40, 16}, {80, 32}, {128, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.added) + " fields added");
    TempDir dir;
    const std::filesystem::path db = CopyFixture("fields/bytes.db", dir.path());
    const auto before = ReadBytes(db);
    const auto records = RecordLines(dir.folder(), "bytes");
    auto request = UnchangedRequest(Fields(dir.folder(), "bytes"));
    for (int i = 0; i < c.added; ++i) request.push_back(AddedField(Numbered("F", i), 0x101, 255));
    Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "bytes", request);
    if (c.block == 0) {
      EXPECT_EQ(r.code(), Code::kRecordTooBig) << r.message();
      EXPECT_NE(r.message().find("bytes.db"), std::string::npos) << r.message();
      EXPECT_NE(r.message().find("32 KiB"), std::string::npos) << r.message();
      EXPECT_EQ(ReadBytes(db), before);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                              std::filesystem::directory_iterator()),
                1);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    const auto after = ReadBytes(db);
    EXPECT_EQ(after[0x05], c.block);
    EXPECT_EQ(after[0x39], c.block > 4 ? kLevel7 : before[0x39]);
    EXPECT_EQ(RecordLines(dir.folder(), "bytes").size(), records.size());
    pxdoc_t* px = PX_new();
    ASSERT_EQ(PX_open_file(px, db.c_str()), 0);
    EXPECT_EQ(PX_get_num_fields(px), 1 + c.added);
    EXPECT_EQ(PX_get_num_records(px), static_cast<int>(records.size()));
    PX_close(px);
    PX_delete(px);
  }
}

// A table keeps its level unless the change needs a higher one: Paradox
// software writes 32 KiB blocks at level 5 too, and such a table stays at
// level 5; a primary key widened past three entries of a 4 KiB index
// block needs level 7.
TEST(RestructureTable, KeepsTheLevelUnlessTheChangeNeedsAHigherOne) {
  AM_REQUIRE_FIXTURES();
  {
    TempDir dir;
    const std::filesystem::path db = CopyFixture("bde/razreztoims.DB", dir.path());
    const auto before = ReadBytes(db);
    ASSERT_EQ(before[0x39], kLevel5);
    ASSERT_EQ(before[0x05], 32);
    const auto records = RecordLines(dir.folder(), "razreztoims", "|<null>");
    auto request = testing_support::AddingAlpha(Fields(dir.folder(), "razreztoims"), "NOVO", 10);
    Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "razreztoims", request);
    ASSERT_TRUE(r.ok()) << r.message();
    const auto after = ReadBytes(db);
    EXPECT_EQ(after[0x39], kLevel5);
    EXPECT_EQ(after[0x05], 32);
    EXPECT_EQ(RecordLines(dir.folder(), "razreztoims"), records);
    pxdoc_t* px = PX_new();
    ASSERT_EQ(PX_open_file(px, db.c_str()), 0);
    EXPECT_EQ(PX_get_num_records(px), static_cast<int>(records.size()));
    PX_close(px);
    PX_delete(px);
  }
  TempDir dir;
  TableSchema schema;
  for (int size : {200, 200, 200, 200, 200, 157})
    schema.fields.push_back({Numbered("K", static_cast<long long>(schema.fields.size())),
                             FieldType::kAlpha, static_cast<std::uint8_t>(size)});
  schema.fields.push_back({"Resto", FieldType::kAlpha, 10});
  schema.key_fields = 6;
  ASSERT_TRUE(CreateTable(DefaultFileSystem(), dir.folder(), "LARGO", schema).ok());
  const std::filesystem::path db = dir.path() / "LARGO.DB";
  ASSERT_EQ(ReadBytes(db)[0x39], kLevel4);
  // A key of 1357 bytes: three entries of it (and 6 bytes each) fill 4090.
  auto request = UnchangedRequest(Fields(dir.folder(), "LARGO"));
  for (auto [field, size] : {std::pair<int, int>{0, 255}, {1, 255}, {2, 255}, {3, 235}}) {
    request[static_cast<std::size_t>(field)].op = FieldOp::kModify;
    request[static_cast<std::size_t>(field)].units1 = static_cast<std::int16_t>(size);
  }
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "LARGO", request);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(ReadBytes(db)[0x39], kLevel4);
  request = UnchangedRequest(Fields(dir.folder(), "LARGO"));
  request[3].op = FieldOp::kModify;  // one byte more: two entries only
  request[3].units1 = 236;
  r = RestructureTable(DefaultFileSystem(), dir.folder(), "LARGO", request);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(ReadBytes(db)[0x39], kLevel7);
  EXPECT_EQ(ReadBytes(dir.path() / "LARGO.PX")[0x39], kLevel7);
}

// A level 3.5 table records only its sort order's byte; raised to level 4
// it records that sort order's name and DOS code page, as Paradox's own
// restructure of the same table does (bde/of_cp866.db: 866, 'cyrr'). A byte
// that names no DOS sort order is refused, changing nothing.
TEST(RestructureTable, RaisedLevel3TableKeepsItsSortOrderAndCodePage) {
  AM_REQUIRE_FIXTURES();
  TempDir paradox;
  CopyFixture("bde/of_cp866.db", paradox.path());
  std::unique_ptr<Table> restructured;
  ASSERT_TRUE(
      Table::Open(DefaultFileSystem(), paradox.folder(), "of_cp866", false, "", &restructured)
          .ok());
  TempDir dir;
  const std::filesystem::path db = CopyFixture("bde/of.db", dir.path());
  const auto records = RecordLines(dir.folder(), "of", "|<null>");
  auto request = UnchangedRequest(Fields(dir.folder(), "of"));
  request.push_back(AddedField("XM", 0x106, 20));  // a memo needs level 4
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "of", request);
  ASSERT_TRUE(r.ok()) << r.message();
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "of", false, "", &t).ok());
  EXPECT_EQ(t->header().file_version, kLevel4);
  EXPECT_EQ(t->header().sort_order, 0xC0);
  EXPECT_EQ(t->header().code_page, 866);
  EXPECT_EQ(t->header().sort_order_name, "cyrr");
  EXPECT_EQ(t->header().code_page, restructured->header().code_page);
  EXPECT_EQ(t->header().sort_order_name, restructured->header().sort_order_name);
  for (std::size_t i = 0; i < restructured->fields().size(); ++i)
    EXPECT_EQ(t->fields()[i].name, restructured->fields()[i].name);
  t->Close();
  EXPECT_EQ(RecordLines(dir.folder(), "of"), records);

  TempDir unknown;
  const std::filesystem::path other = CopyFixture("bde/of.db", unknown.path());
  testing_support::PatchByte(other, 0x29, 0x81);  // a dBASE driver's byte
  const auto before = ReadBytes(other);
  r = RestructureTable(DefaultFileSystem(), unknown.folder(), "of", request);
  EXPECT_EQ(r.code(), Code::kNotSupported) << r.message();
  EXPECT_NE(r.message().find("0x81"), std::string::npos) << r.message();
  EXPECT_EQ(ReadBytes(other), before);
}

TEST(RestructureTable, RefusedChangeLeavesEveryFileByteIdentical) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("db/CUSTOMER.DB", dir.path());
  std::vector<std::vector<std::uint8_t>> before;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path());
  for (const auto& f : files) before.push_back(ReadBytes(f));
  auto request = UnchangedRequest(Fields(dir.folder(), "CUSTOMER"));
  request[1].op = FieldOp::kModify;  // the Name field, Alpha 30
  request[1].units1 = 3;
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "CUSTOMER", request);
  EXPECT_EQ(r.code(), Code::kInvalidFieldXform);
  EXPECT_NE(r.message().find("would lose data"), std::string::npos) << r.message();
  std::size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++count;
  ASSERT_EQ(count, files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(ReadBytes(files[i]), before[i]) << files[i];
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
    auto request = UnchangedRequest(old_fields);
    request.push_back(AddedField("NOVO", 0x101, 12));
    const int code = testing_support::CrashAt(
        k, [&](FileSystem& fs) { return RestructureTable(fs, dir.folder(), "CUSTOMER", request); });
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

// Every file of a folder with its bytes.
std::map<std::string, std::vector<std::uint8_t>> FolderBytes(const TempDir& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files[e.path().filename().string()] = ReadBytes(e.path());
  return files;
}

// Writes keyed table T of Alpha fields; `rows` must be in byte order of
// their keys, as the writer takes them.
void WriteKeyedTable(const TempDir& dir, const std::vector<FieldDesc>& fields, int key_fields,
                     const std::vector<std::vector<std::string>>& rows,
                     std::uint8_t sort_order = 0x4C, const std::string& sort_name = "DBWINUS0") {
  TableHeader header = NewHeader(FileType::kKeyedTable, kLevel7, 1, fields, key_fields, "T.DB");
  header.sort_order = sort_order;
  header.sort_order_name = sort_name;
  const TablePaths paths{dir.folder() + "T.DB", dir.folder() + "T.PX", ""};
  std::unique_ptr<TableWriter> writer;
  Result r = TableWriter::Create(DefaultFileSystem(), header, nullptr, paths, &writer);
  ASSERT_TRUE(r.ok()) << r.message();
  // Under a national sort order the rows come in that order, not byte order.
  if (sort_order != 0x4C) writer->KeepSourceKeyOrder();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(RecordWidth(fields)));
  for (const auto& row : rows) {
    std::fill(record.begin(), record.end(), 0);
    int at = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Value v;
      v.type = FieldType::kAlpha;
      v.is_null = row[i].empty();
      v.text = row[i];
      ASSERT_TRUE(EncodeValue(fields[i], v, record.data() + at));
      at += FieldWidth(fields[i]);
    }
    r = writer->Append(record.data());
    ASSERT_TRUE(r.ok()) << r.message();
  }
  r = writer->Finish();
  ASSERT_TRUE(r.ok()) << r.message();
}

// Modifies field `field` (0-based) of T to `type`/`units1`.
Result ChangeField(const TempDir& dir, int field, std::uint16_t type, std::int16_t units1) {
  auto request = UnchangedRequest(Fields(dir.folder(), "T"));
  request[static_cast<std::size_t>(field)].op = FieldOp::kModify;
  request[static_cast<std::size_t>(field)].physical_type = type;
  request[static_cast<std::size_t>(field)].units1 = units1;
  return RestructureTable(DefaultFileSystem(), dir.folder(), "T", request);
}

// A table whose national sort order put its Alpha keys out of byte order
// ("alfa" < "Beta" < "carlos") still gets a field: unchanged keys keep the
// order the table has.
TEST(RestructureTable, AppendKeepsTheOrderOfANationalSortOrder) {
  TempDir dir;
  WriteKeyedTable(dir, {{"NAME", FieldType::kAlpha, 10}, {"CITY", FieldType::kAlpha, 10}}, 1,
                  {{"alfa", "Santos"}, {"Beta", "Campinas"}, {"carlos", "Sorocaba"}}, 0x5D,
                  "ANSII850");
  const auto before = RecordLines(dir.folder(), "T", "|<null>");
  auto request = UnchangedRequest(Fields(dir.folder(), "T"));
  request.push_back(AddedField("PHONE", 0x101, 15));
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "T", request);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(RecordLines(dir.folder(), "T"), before);
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "T", false, "", &t).ok());
  EXPECT_EQ(t->header().sort_order_name, "ANSII850");
  r = CheckPrimaryIndex(DefaultFileSystem(), t->files().px, t->header(),
                        testing_support::DataBlocks(*t));
  EXPECT_TRUE(r.ok()) << r.message();
}

// Numeric text keys in byte order ("10" < "100" < "9") become Number keys
// in numeric order: the records are sorted, spread over many blocks, and
// the new .PX describes those blocks.
TEST(RestructureTable, KeyChangeThatMovesRecordsSortsThem) {
  TempDir dir;
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= 3000; ++i) rows.push_back({std::to_string(i), Numbered("N", i)});
  std::sort(rows.begin(), rows.end());
  WriteKeyedTable(dir, {{"CODE", FieldType::kAlpha, 6}, {"NAME", FieldType::kAlpha, 20}}, 1, rows);
  Result r = ChangeField(dir, 0, 0x102, 0);
  ASSERT_TRUE(r.ok()) << r.message();

  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "T", false, "", &t).ok());
  EXPECT_EQ(t->fields()[0], (FieldDesc{"CODE", FieldType::kNumber, 8}));
  std::vector<std::string> records;
  ASSERT_TRUE(ReadAllRecords(*t, &records).ok());
  ASSERT_EQ(records.size(), 3000u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto* rec = reinterpret_cast<const std::uint8_t*>(records[i].data());
    const Value code = DecodeValue(t->fields()[0], rec);
    const Value name = DecodeValue(t->fields()[1], rec + 8);
    ASSERT_EQ(code.number, static_cast<double>(i + 1)) << "record " << i;
    ASSERT_EQ(name.text, Numbered("N", i + 1));
  }
  const auto blocks = testing_support::DataBlocks(*t);
  EXPECT_GT(blocks.size(), 10u);
  r = CheckPrimaryIndex(DefaultFileSystem(), t->files().px, t->header(), blocks);
  EXPECT_TRUE(r.ok()) << r.message();
}

// Long keys turned into Alpha text ("1" < "10" < "100" < "2"), with a
// field added: enough records that their conversion is shared out in parts
// among several threads, under byte order and under a national sort order
// (each record then behind its sort key). Every record comes out once, in
// the new order, with its own values.
TEST(RestructureTable, LongKeysTurnedIntoTextComeOutInTextOrderWithTheirRecords) {
  constexpr int kRecords = 20000;
  std::vector<int> ids(kRecords);
  for (int i = 0; i < kRecords; ++i) ids[static_cast<std::size_t>(i)] = i + 1;
  std::sort(ids.begin(), ids.end(),
            [](int a, int b) { return std::to_string(a) < std::to_string(b); });
  for (const bool national : {false, true}) {
    SCOPED_TRACE(national ? "ANSIINTL" : "DBWINUS0");
    TempDir dir;
    testing_support::TableSpec spec;
    spec.name = "T";
    spec.fields = {{"ID", FieldType::kLong, 4}, {"NAME", FieldType::kAlpha, 20}};
    spec.key_fields = 1;
    if (national) {
      spec.sort_order = 0x62;
      spec.sort_order_name = "ANSIINTL";
    }
    for (int i = 1; i <= kRecords; ++i) spec.rows.push_back({std::to_string(i), Numbered("N", i)});
    Result r = testing_support::WriteTable(dir.folder(), spec);
    ASSERT_TRUE(r.ok()) << r.message();
    auto request = UnchangedRequest(Fields(dir.folder(), "T"));
    request[0].op = FieldOp::kModify;
    request[0].physical_type = 0x101;
    request[0].units1 = 12;
    request.push_back(AddedField("NOVO", 0x101, 5));
    r = RestructureTable(DefaultFileSystem(), dir.folder(), "T", request);
    ASSERT_TRUE(r.ok()) << r.message();

    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "T", false, "", &t).ok());
    std::vector<std::string> records;
    ASSERT_TRUE(ReadAllRecords(*t, &records).ok());
    ASSERT_EQ(records.size(), ids.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto* rec = reinterpret_cast<const std::uint8_t*>(records[i].data());
      ASSERT_EQ(DecodeValue(t->fields()[0], rec).text, std::to_string(ids[i])) << "record " << i;
      ASSERT_EQ(DecodeValue(t->fields()[1], rec + 12).text, Numbered("N", ids[i]));
      ASSERT_TRUE(DecodeValue(t->fields()[2], rec + 32).is_null);
    }
  }
}

// Refused key changes name the table and the field and leave every file as
// it was, scratch files of the sort included. Cutting values is refused
// before keys could collide, so a shorter Alpha key that would make two
// keys equal is a loss of data.
TEST(RestructureTable, KeyChangeThatRepeatsAKeyIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> codes;  // in byte order
    std::uint16_t type;
    std::int16_t units1;
    Code code;
    const char* text;
  };
  const Case cases[] = {
      {"neighbours become equal",
       {"01", "1", "2"},
       0x102,
       0,
       Code::kKeyViolation,
       "Field: CODE: 1 record(s) would repeat a key; first key: '1'"},
      {"equal keys meet in the sort",
       {"01", "02", "1", "2"},
       0x102,
       0,
       Code::kKeyViolation,
       "Field: CODE: 2 record(s) would repeat a key; first key: '1'"},
      {"shorter Alpha key",
       {"AB1", "AB2"},
       0,
       2,
       Code::kInvalidFieldXform,
       "Field: CODE: 2 record(s) would lose data; first value: 'AB1'"},
      {"a value's control bytes are escaped in the message",
       {"A\n2",
        "A\x1B"
        "1"},
       0,
       2,
       Code::kInvalidFieldXform,
       "Field: CODE: 2 record(s) would lose data; first value: 'A\\x0A2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& code : c.codes) rows.push_back({code, "x" + code});
    WriteKeyedTable(dir, {{"CODE", FieldType::kAlpha, 6}, {"NAME", FieldType::kAlpha, 20}}, 1,
                    rows);
    const auto before = FolderBytes(dir);
    const Result r = ChangeField(dir, 0, c.type, c.units1);
    EXPECT_EQ(r.code(), c.code) << r.message();
    EXPECT_NE(r.message().find("Table: " + dir.folder() + "T.DB"), std::string::npos)
        << r.message();
    EXPECT_NE(r.message().find(c.text), std::string::npos) << r.message();
    EXPECT_EQ(FolderBytes(dir), before);
  }
}

// A type change with no conversion between the types (Alpha to Date,
// Logical, Graphic, Autoincrement) has nothing to convert on a table with no
// records or where the field is blank in every record; any other value is
// lost, which refuses the change with the count and the first value,
// changing nothing. An Autoincrement field cannot start blank.
TEST(RestructureTable, TypeChangeWithNothingToConvert) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> rows;  // CODE, PHONE
    int field;
    FieldType type;
    Code code;
    const char* text;  // in the message of a refusal
  };
  const std::vector<std::vector<std::string>> blank_phones = {{"1", ""}, {"2", ""}};
  const Case cases[] = {
      {"no records", {}, 1, FieldType::kDate, Code::kOk, ""},
      {"no records, key field", {}, 0, FieldType::kDate, Code::kOk, ""},
      {"blank in every record", blank_phones, 1, FieldType::kDate, Code::kOk, ""},
      {"blank to Logical", blank_phones, 1, FieldType::kLogical, Code::kOk, ""},
      {"blank to Graphic", blank_phones, 1, FieldType::kGraphic, Code::kOk, ""},
      {"no records to Autoincrement", {}, 1, FieldType::kAutoInc, Code::kOk, ""},
      {"values",
       {{"1", ""}, {"2", "555-1234"}, {"3", "x"}},
       1,
       FieldType::kDate,
       Code::kInvalidFieldXform,
       "Field: PHONE: 2 record(s) would lose data; first value: '555-1234'"},
      {"blank to Autoincrement", blank_phones, 1, FieldType::kAutoInc, Code::kInvalidFieldXform,
       "Field: PHONE -> PHONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteKeyedTable(dir, {{"CODE", FieldType::kAlpha, 6}, {"PHONE", FieldType::kAlpha, 12}}, 1,
                    c.rows);
    const auto before = FolderBytes(dir);
    const auto records = RecordLines(dir.folder(), "T");
    const Result r = ChangeField(dir, c.field, PhysicalType(c.type), 0);
    EXPECT_EQ(r.code(), c.code) << r.message();
    if (c.code != Code::kOk) {
      EXPECT_NE(r.message().find(c.text), std::string::npos) << r.message();
      EXPECT_EQ(FolderBytes(dir), before);
      continue;
    }
    const auto fields = Fields(dir.folder(), "T");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[static_cast<std::size_t>(c.field)].type, c.type);
    EXPECT_EQ(RecordLines(dir.folder(), "T"), records);
  }
}

// A real master table with no records (its .VAL carries referential
// integrity): its Alpha field becomes a Date.
TEST(RestructureTable, TypeChangeOnARealTableWithNoRecords) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("joins/primary.db", dir.path());
  auto request = UnchangedRequest(Fields(dir.folder(), "primary"));
  request[1].op = FieldOp::kModify;
  request[1].physical_type = PhysicalType(FieldType::kDate);
  request[1].units1 = 0;
  Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "primary", request);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Fields(dir.folder(), "primary")[1], (FieldDesc{"Name", FieldType::kDate, 4}));
  r = CheckSecondaryIndexes(DefaultFileSystem(), dir.folder(), "primary");
  EXPECT_TRUE(r.ok()) << r.message();
}

// Under a national sort order (ANSII850) keys compare by its collation,
// which the engine does not have: a longer Alpha key keeps the records'
// order and works whatever the values; a key change that can move records
// works while every Alpha key byte is a digit or a capital, and is refused,
// changing nothing, otherwise. Plain byte order (DBWINUS0) takes any value.
// A key change that moves records puts them in the order of the table's
// sort order; under a sort order whose order is not known, only where byte
// order and every known order agree.
TEST(RestructureTable, KeyChangesUnderNationalSortOrders) {
  struct Case {
    const char* what;
    std::uint8_t sort_order;
    const char* sort_name;
    std::vector<std::vector<std::string>> rows;  // NAME, QTD
    int field;
    std::uint16_t type;
    std::int16_t units1;
    bool refused;
    std::vector<std::string> names;  // NAME afterwards, in record order
  };
  const Case cases[] = {
      {"longer Alpha key",
       0x11,
       "ANSII850",
       {{"ana", "2"}, {"Bia", "1"}},
       0,
       0,
       15,
       false,
       {"ana", "Bia"}},
      {"key moved, dictionary order",
       0x11,
       "ANSII850",
       {{"Bia", "1"},
        {"ana", "2"},
        {"\xC1"
         "baco",
         "3"}},
       1,
       0x102,
       0,
       false,
       {"Ábaco", "ana", "Bia"}},
      {"key moved, Spanish ch",
       0x5D,
       "ANSISPAN",
       {{"CH", "1"}, {"CZ", "2"}, {"D", "3"}},
       1,
       0x102,
       0,
       false,
       {"CZ", "CH", "D"}},
      {"key moved, byte order",
       0x4C,
       "DBWINUS0",
       {{"Bia", "1"}, {"ana", "2"}},
       1,
       0x102,
       0,
       false,
       {"Bia", "ana"}},
      {"key moved, unknown order, capitals and digits",
       0x40,
       "DBWINWE0",
       {{"A1", "10"}, {"A1", "9"}, {"B", "1"}},
       1,
       0x102,
       0,
       false,
       {"A1", "A1", "B"}},
      {"key moved, unknown order, small letters",
       0x40,
       "DBWINWE0",
       {{"Bia", "1"}, {"ana", "2"}},
       1,
       0x102,
       0,
       true,
       {}},
      {"key moved, unknown order, ch",
       0x40,
       "DBWINWE0",
       {{"CH", "1"}, {"CZ", "2"}},
       1,
       0x102,
       0,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteKeyedTable(dir, {{"NAME", FieldType::kAlpha, 10}, {"QTD", FieldType::kAlpha, 4}}, 2,
                    c.rows, c.sort_order, c.sort_name);
    const auto before = FolderBytes(dir);
    const Result r = ChangeField(dir, c.field, c.type, c.units1);
    if (c.refused) {
      EXPECT_EQ(r.code(), Code::kNotSupported) << r.message();
      EXPECT_NE(r.message().find("Field: NAME: the order of"), std::string::npos) << r.message();
      EXPECT_NE(r.message().find(std::string("'") + c.sort_name + "'"), std::string::npos)
          << r.message();
      EXPECT_EQ(FolderBytes(dir), before);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "T", false, "", &t).ok());
    EXPECT_EQ(t->header().sort_order, c.sort_order);
    EXPECT_EQ(t->header().sort_order_name, c.sort_name);
    std::vector<std::string> records;
    ASSERT_TRUE(ReadAllRecords(*t, &records).ok());
    std::vector<std::string> names;
    for (const std::string& record : records) {
      const std::string name = record.substr(0, record.find('\0'));
      names.push_back(CodePageToUtf8(TextCodePage(t->header()), name.substr(0, 15)));
    }
    EXPECT_EQ(names, c.names);
    const Result checked = CheckPrimaryIndex(DefaultFileSystem(), t->files().px, t->header(),
                                             testing_support::DataBlocks(*t));
    EXPECT_TRUE(checked.ok()) << checked.message();
  }
}

// The same for a key change that sorts the records in a second pass: a
// crash anywhere leaves the old table or the sorted new one, and no scratch
// file survives the next open.
TEST(RestructureTable, CrashDuringASortingKeyChangeLeavesTheOldOrTheNewTable) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= 500; ++i) rows.push_back({std::to_string(i), Numbered("N", i)});
  std::sort(rows.begin(), rows.end());
  const std::vector<FieldDesc> fields = {{"CODE", FieldType::kAlpha, 6},
                                         {"NAME", FieldType::kAlpha, 20}};
  std::vector<std::string> old_records, new_records;
  {
    TempDir clean;
    WriteKeyedTable(clean, fields, 1, rows);
    old_records = RecordLines(clean.folder(), "T");
    ASSERT_TRUE(ChangeField(clean, 0, 0x102, 0).ok());
    new_records = RecordLines(clean.folder(), "T");
    ASSERT_NE(new_records, old_records);
  }
  bool saw_old = false, saw_new = false;
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE("crash at mutating operation " + std::to_string(k));
    TempDir dir;
    WriteKeyedTable(dir, fields, 1, rows);
    auto request = UnchangedRequest(fields);
    request[0].op = FieldOp::kModify;
    request[0].physical_type = 0x102;
    const int code = testing_support::CrashAt(
        k, [&](FileSystem& fs) { return RestructureTable(fs, dir.folder(), "T", request); });
    ASSERT_TRUE(code == 0 || code == testing_support::kCrashExitStatus) << code;
    {
      // The next user's open completes or drops the interrupted change (a
      // listing only reports it).
      std::unique_ptr<Table> next;
      ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "T", false, "", &next).ok());
    }
    const auto now = RecordLines(dir.folder(), "T");
    if (now == old_records) {
      saw_old = true;
    } else {
      saw_new = true;
      EXPECT_EQ(now, new_records);
    }
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "T", false, "", &t).ok());
    const Result r = CheckPrimaryIndex(DefaultFileSystem(), t->files().px, t->header(),
                                       testing_support::DataBlocks(*t));
    EXPECT_TRUE(r.ok()) << r.message();
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
    if (code == 0) break;
    ASSERT_LT(k, 5000u);
  }
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

// T with numeric text keys in byte order and an index on NAME: changing
// the key to a Number rewrites, sorts and builds an index.
void WriteSortingTable(const TempDir& dir, int rows) {
  std::vector<std::vector<std::string>> values;
  for (int i = 1; i <= rows; ++i) values.push_back({std::to_string(i), Numbered("N", i)});
  std::sort(values.begin(), values.end());
  WriteKeyedTable(dir, {{"CODE", FieldType::kAlpha, 6}, {"NAME", FieldType::kAlpha, 20}}, 1,
                  values);
  IndexDefinition by_name;
  by_name.name = "NAME";
  by_name.fields = {2};
  const Result r = CreateSecondaryIndex(DefaultFileSystem(), dir.folder(), "T", by_name);
  ASSERT_TRUE(r.ok()) << r.message();
}

// Each step counts its records: the first pass, the sorting pass, the
// sorted records written and the index, each from the start to its total.
TEST(RestructureTable, ReportsTheProgressOfEachStep) {
  TempDir dir;
  WriteSortingTable(dir, 20000);
  std::vector<ProgressReport> reports;
  SetProgressInterval(std::chrono::milliseconds(0));
  SetProgressListener([&reports](const ProgressReport& r) { reports.push_back(r); });
  const Result r = ChangeField(dir, 0, 0x102, 0);
  SetProgressListener({});
  SetProgressInterval(std::chrono::milliseconds(250));
  ASSERT_TRUE(r.ok()) << r.message();

  // (kind, name) of each run of reports, and whether it reached its total.
  std::vector<std::pair<WorkKind, std::string>> steps;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const ProgressReport& report = reports[i];
    EXPECT_EQ(report.total, 20000u);
    const bool continues = i > 0 && reports[i - 1].kind == report.kind &&
                           reports[i - 1].name == report.name && reports[i - 1].done < report.done;
    if (!continues) {
      if (i > 0) {
        EXPECT_EQ(reports[i - 1].done, reports[i - 1].total) << i;
      }
      steps.emplace_back(report.kind, report.name);
    }
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().done, reports.back().total);
  // A key turned from text into a number is sorted in the one pass over
  // the records.
  const std::vector<std::pair<WorkKind, std::string>> expected = {
      {WorkKind::kRewrite, "T.DB"}, {WorkKind::kSort, "T.DB"}, {WorkKind::kIndex, "T.X02"}};
  EXPECT_EQ(steps, expected);
}

// A stop requested at any point of the rewrite, the sort or the index
// build ends it with kInterrupted, every file as it was and no scratch file
// left; one requested too late to stop it leaves the new table.
TEST(RestructureTable, AStopRequestLeavesTheOldOrTheNewTable) {
  std::vector<std::string> new_records;
  {
    TempDir clean;
    WriteSortingTable(clean, 20000);
    ASSERT_TRUE(ChangeField(clean, 0, 0x102, 0).ok());
    new_records = RecordLines(clean.folder(), "T");
  }
  // The stop is asked for at each report in turn (every 4096 records of
  // each step) and seen at the next safe point.
  std::vector<WorkKind> stopped_in;
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE("stop at report " + std::to_string(k));
    TempDir dir;
    WriteSortingTable(dir, 20000);
    const auto before = FolderBytes(dir);
    std::uint64_t seen = 0;
    WorkKind kind = WorkKind::kRewrite;
    SetProgressInterval(std::chrono::milliseconds(0));
    SetProgressListener([&](const ProgressReport& report) {
      if (++seen != k) return;
      RequestStop();
      kind = report.kind;
    });
    const Result r = ChangeField(dir, 0, 0x102, 0);
    SetProgressListener({});
    SetProgressInterval(std::chrono::milliseconds(250));
    const bool asked = StopRequested();
    ClearStopRequest();
    if (r.ok()) {
      EXPECT_EQ(RecordLines(dir.folder(), "T"), new_records);
      for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
      if (!asked) break;
      continue;
    }
    ASSERT_EQ(r.code(), Code::kInterrupted) << r.message();
    stopped_in.push_back(kind);
    EXPECT_EQ(FolderBytes(dir), before);
    ASSERT_LT(k, 100u);
  }
  for (WorkKind kind : {WorkKind::kRewrite, WorkKind::kSort, WorkKind::kIndex})
    EXPECT_NE(std::find(stopped_in.begin(), stopped_in.end(), kind), stopped_in.end());
}

// A keyed table T of a Long key and a memo of `memo_size` bytes in the
// record, one record per text.
void WriteMemoTable(const std::string& folder, int memo_size,
                    const std::vector<std::string>& texts) {
  const std::vector<FieldDesc> fields = {
      {"ID", FieldType::kLong, 4}, {"OBS", FieldType::kMemo, static_cast<std::uint8_t>(memo_size)}};
  TableHeader header = NewHeader(FileType::kKeyedTable, kLevel7, 2, fields, 1, "T.DB");
  TablePaths paths{folder + "T.DB", folder + "T.PX", folder + "T.MB"};
  std::unique_ptr<TableWriter> writer;
  ASSERT_TRUE(TableWriter::Create(DefaultFileSystem(), header, nullptr, paths, &writer).ok());
  std::vector<std::uint8_t> record(static_cast<std::size_t>(RecordWidth(fields)));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::fill(record.begin(), record.end(), 0);
    EncodeLong(static_cast<std::int32_t>(i + 1), record.data());
    ASSERT_TRUE(writer->PutBlob(1, texts[i], record.data()).ok());
    ASSERT_TRUE(writer->Append(record.data()).ok());
  }
  ASSERT_TRUE(writer->Finish().ok());
}

// Each record's memo text and the bytes of its leader.
std::vector<std::pair<std::string, std::string>> MemosAndLeaders(const std::string& folder) {
  std::unique_ptr<Table> t;
  EXPECT_TRUE(Table::Open(DefaultFileSystem(), folder, "T", false, "", &t).ok());
  std::vector<std::pair<std::string, std::string>> out;
  if (!t) return out;
  std::unique_ptr<RecordCursor> cursor;
  EXPECT_TRUE(t->NewCursor(&cursor).ok());
  const int leader = t->fields()[1].size - kBlobPointerSize;
  for (bool has = false; cursor->Next(&has).ok() && has;) {
    Value v;
    EXPECT_TRUE(t->ReadValue(cursor->record(), 1, &v).ok());
    const auto* bytes = reinterpret_cast<const char*>(cursor->record() + t->field_offset(1));
    out.emplace_back(v.text, std::string(bytes, static_cast<std::size_t>(leader)));
  }
  return out;
}

ino_t Inode(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Blobs that can stay where they are stay: the .MB is neither rewritten nor
// replaced, the records point into it, and only their leaders follow a new
// in-record size (a memo of the .MB that fits the longer leader moves into
// the record). An in-record memo that the shorter leader cannot hold gets
// the .MB written afresh.
TEST(RestructureTable, KeepsTheBlobFileWhenNoBlobMoves) {
  const std::vector<std::string> texts = {"", "curto", std::string(40, 'a') + "fim",
                                          std::string(500, 'b') + "fim",
                                          std::string(3000, 'c') + "fim"};
  struct Case {
    const char* what;
    bool add_field;
    std::int16_t leader;  // the memo's new in-record length (10 before); 0: unchanged
    bool mb_kept;
  };
  const Case cases[] = {
      {"field added", true, 0, true},
      {"longer leader", false, 30, true},
      {"shorter leader", false, 6, true},
      {"a leader too short for an in-record memo", false, 3, false},
      {"a leader long enough for a memo of the .MB", false, 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteMemoTable(dir.folder(), 20, texts);
    const ino_t mb_inode = Inode(dir.path() / "T.MB");
    const auto mb_bytes = ReadBytes(dir.path() / "T.MB");
    auto request = UnchangedRequest(Fields(dir.folder(), "T"));
    if (c.add_field) request.push_back(AddedField("NOVO", 0x101, 12));
    if (c.leader != 0) {
      request[1].op = FieldOp::kModify;
      request[1].units1 = c.leader;
    }
    Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "T", request);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(Inode(dir.path() / "T.MB") == mb_inode, c.mb_kept);
    if (c.mb_kept) {
      EXPECT_EQ(ReadBytes(dir.path() / "T.MB"), mb_bytes);
    }
    const auto memos = MemosAndLeaders(dir.folder());
    ASSERT_EQ(memos.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(memos[i].first, texts[i]);
      std::string leader = texts[i].substr(0, memos[i].second.size());
      leader.resize(memos[i].second.size(), '\0');
      EXPECT_EQ(memos[i].second, leader) << "leader of record " << i;
    }
  }
}

// A change that keeps the .MB still checks every blob pointer it keeps: a
// .MB cut short is refused as a rewrite that read it would refuse it, and
// nothing changes (found by the restructure fuzz harness on a real table).
TEST(RestructureTable, KeepingTheBlobFileStillRefusesADamagedOne) {
  TempDir dir;
  WriteMemoTable(dir.folder(), 20, {"curto", std::string(3000, 'c') + "fim"});
  const std::uint64_t mb_size = std::filesystem::file_size(dir.path() / "T.MB");
  testing_support::Truncate(dir.path() / "T.MB", mb_size - 1024);
  std::map<std::string, std::vector<std::uint8_t>> before;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    before[e.path().filename().string()] = ReadBytes(e.path());
  auto request = UnchangedRequest(Fields(dir.folder(), "T"));
  request.push_back(AddedField("NOVO", 0x101, 12));
  const Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "T", request);
  EXPECT_EQ(r.code(), Code::kMemoCorrupt) << r.message();
  EXPECT_NE(r.message().find("T.MB"), std::string::npos) << r.message();
  std::map<std::string, std::vector<std::uint8_t>> after;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    after[e.path().filename().string()] = ReadBytes(e.path());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace engine
