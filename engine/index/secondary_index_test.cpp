#include "engine/index/secondary_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/format/coding.h"
#include "engine/index/index_internal.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/sql/sql.h"
#include "engine/table/primary_index.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"
#include "testing/test_support.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::CopyFixture;
using testing_support::Numbered;
using testing_support::TempDir;

FileSystem& Fs() { return DefaultFileSystem(); }

// What an index file pair holds: X header values that tie it to its table,
// its records in chain order and its Y entries.
struct IndexContent {
  TableHeader x;
  std::vector<std::string> records;
  std::vector<IndexEntry> leaves;
};

IndexContent ReadContent(const SecondaryIndexFiles& index) {
  IndexContent content;
  std::vector<std::string>& records = content.records;
  std::size_t record_size = 0;
  {
    std::unique_ptr<File> file;
    TableHeader x;
    EXPECT_TRUE(Fs().Open(index.x_path, OpenMode::kRead, &file).ok());
    if (file && ReadHeader(*file, &x).ok()) record_size = x.record_size;
  }
  const Result walked = index_internal::WalkXFile(
      Fs(), index.x_path, &content.x, 0,
      [&](const std::uint8_t* record, std::uint16_t) {
        records.emplace_back(reinterpret_cast<const char*>(record), record_size);
        return Result::Ok();
      },
      nullptr);
  EXPECT_TRUE(walked.ok()) << walked.message();
  TableHeader y;
  const Result read = ReadIndexFile(Fs(), index.y_path, &y, &content.leaves);
  EXPECT_TRUE(read.ok()) << read.message();
  return content;
}

std::vector<SecondaryIndexFiles> Indexes(const TempDir& dir, const std::string& table) {
  std::vector<SecondaryIndexFiles> indexes;
  const Result r = FindSecondaryIndexes(Fs(), dir.folder(), table, &indexes);
  EXPECT_TRUE(r.ok()) << r.message();
  return indexes;
}

struct FixtureCase {
  const char* file;   // fixture .DB
  const char* table;  // name to open
  std::vector<std::string> index_names;
};

// Indexes the original engine wrote: the checker accepts them, and a rebuild
// gives the same records, Y entries and tying header bytes.
TEST(SecondaryIndex, ReadsChecksAndRebuildsIndexesOfTheOriginalEngine) {
  AM_REQUIRE_FIXTURES();
  const FixtureCase cases[] = {
      {"joins/C.DB", "C", {"A", "B"}},
      {"db/CUSTOMER.DB", "CUSTOMER", {"City"}},
      {"db/AREACODES.DB", "AREACODES", {"ste"}},
      {"joins/fk1.db", "fk1", {"FK"}},
      {"joins/multiple.db", "multiple", {"FK", "FK2"}},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    CopyFixture(c.file, dir.path());
    const std::vector<SecondaryIndexFiles> before = Indexes(dir, c.table);
    std::vector<std::string> names;
    for (const auto& index : before) names.push_back(index.definition.name);
    EXPECT_EQ(names, c.index_names);
    Result r = CheckSecondaryIndexes(Fs(), dir.folder(), c.table);
    EXPECT_TRUE(r.ok()) << r.message();

    std::vector<IndexContent> original;
    for (const auto& index : before) original.push_back(ReadContent(index));
    r = RebuildSecondaryIndexes(Fs(), dir.folder(), c.table);
    ASSERT_TRUE(r.ok()) << r.message();
    r = CheckSecondaryIndexes(Fs(), dir.folder(), c.table);
    EXPECT_TRUE(r.ok()) << r.message();
    const std::vector<SecondaryIndexFiles> after = Indexes(dir, c.table);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE(after[i].x_path);
      EXPECT_EQ(after[i].x_path, before[i].x_path);
      EXPECT_EQ(after[i].definition.fields, before[i].definition.fields);
      EXPECT_EQ(after[i].definition.case_insensitive, before[i].definition.case_insensitive);
      const IndexContent rebuilt = ReadContent(after[i]);
      EXPECT_EQ(rebuilt.records, original[i].records);
      ASSERT_EQ(rebuilt.leaves.size(), original[i].leaves.size());
      for (std::size_t k = 0; k < rebuilt.leaves.size(); ++k) {
        EXPECT_EQ(rebuilt.leaves[k].key, original[i].leaves[k].key);
        EXPECT_EQ(rebuilt.leaves[k].count, original[i].leaves[k].count);
      }
      const TableHeader& x = rebuilt.x;
      const TableHeader& o = original[i].x;
      EXPECT_EQ(x.fields, o.fields);
      EXPECT_EQ(x.file_type, o.file_type);
      EXPECT_EQ(x.key_fields, o.key_fields);
      EXPECT_EQ(x.field_numbers, o.field_numbers);
      EXPECT_EQ(x.hi_field_id, o.hi_field_id);
      EXPECT_EQ(x.index_name, o.index_name);
      EXPECT_EQ(x.sort_order_name, o.sort_order_name);
      EXPECT_EQ(x.block_kb, o.block_kb);
      for (std::size_t offset : {0x15u, 0x2Bu, 0x2Cu, 0x2Eu, 0x2Fu, 0x55u, 0x56u})
        EXPECT_EQ(x.raw[offset], o.raw[offset]) << "byte 0x" << std::hex << offset;
    }
  }
}

TEST(SecondaryIndex, ReadsDefinitionsOfNamedAndNonMaintainedIndexes) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("db/AREACODES.DB", dir.path());
  CopyFixture("joins/indexed.db", dir.path());
  std::vector<SecondaryIndexFiles> indexes = Indexes(dir, "AREACODES");
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_TRUE(indexes[0].definition.case_insensitive);
  EXPECT_TRUE(indexes[0].maintained);
  EXPECT_FALSE(indexes[0].definition.descending);

  indexes = Indexes(dir, "indexed");
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].definition.name, "Descending");
  EXPECT_TRUE(indexes[0].definition.descending);
  EXPECT_FALSE(indexes[0].maintained);
  // Non-maintained indexes may lag behind their table; they are not checked.
  const Result r = CheckSecondaryIndexes(Fs(), dir.folder(), "indexed");
  EXPECT_TRUE(r.ok()) << r.message();
}

TEST(SecondaryIndex, RefusesDamagedIndexFilesNamingThem) {
  AM_REQUIRE_FIXTURES();
  {
    TempDir dir;
    CopyFixture("joins/C.DB", dir.path());
    testing_support::PatchByte(dir.path() / "C.X02", 0x04, 0x01);  // not an X file type
    std::vector<SecondaryIndexFiles> indexes;
    const Result r = FindSecondaryIndexes(Fs(), dir.folder(), "C", &indexes);
    EXPECT_EQ(r.code(), Code::kHeaderCorrupt) << r.message();
    EXPECT_THAT(r.message(), HasSubstr("C.X02"));
  }
  {
    TempDir dir;
    CopyFixture("joins/C.DB", dir.path());
    std::filesystem::remove(dir.path() / "C.Y03");
    std::vector<SecondaryIndexFiles> indexes;
    const Result r = FindSecondaryIndexes(Fs(), dir.folder(), "C", &indexes);
    EXPECT_EQ(r.code(), Code::kIndexCorrupt);
    EXPECT_THAT(r.message(), HasSubstr("C.X03"));
    EXPECT_THAT(r.message(), HasSubstr("Y file is missing"));
  }
  {
    // A record of the X file no longer matches the data.
    TempDir dir;
    CopyFixture("joins/C.DB", dir.path());
    const std::vector<SecondaryIndexFiles> indexes = Indexes(dir, "C");
    testing_support::PatchByte(dir.path() / "C.X02", 0x800 + 6 + 3, 0x7F);
    const Result r = CheckSecondaryIndex(Fs(), dir.folder(), "C", indexes[0]);
    EXPECT_EQ(r.code(), Code::kIndexOutOfDate) << r.message();
    EXPECT_THAT(r.message(), HasSubstr("C.X02"));
  }
}

// Writes `records` (in key order) over the table `name` of `dir`, keeping its
// header, as another program adding rows would leave it.
void RewriteRecords(const TempDir& dir, const std::string& name,
                    const std::vector<std::string>& records) {
  TableHeader header;
  FamilyFiles files;
  {
    std::unique_ptr<Table> table;
    ASSERT_TRUE(Table::Open(Fs(), dir.folder(), name, false, {}, &table).ok());
    header = table->header();
    files = table->files();
  }
  TablePaths paths{files.db + ".new", files.px.empty() ? "" : files.px + ".new", ""};
  std::unique_ptr<TableWriter> writer;
  ASSERT_TRUE(TableWriter::Create(Fs(), header, nullptr, paths, &writer).ok());
  for (const std::string& record : records)
    ASSERT_TRUE(writer->Append(reinterpret_cast<const std::uint8_t*>(record.data())).ok());
  ASSERT_TRUE(writer->Finish().ok());
  writer.reset();
  std::filesystem::rename(paths.db, files.db);
  if (!paths.px.empty()) std::filesystem::rename(paths.px, files.px);
}

std::string Record(std::int32_t id, const std::string& name, const std::string& city) {
  std::string record(4 + 10 + 10, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(record.data());
  EncodeLong(id, p);
  std::copy(name.begin(), name.end(), record.begin() + 4);
  std::copy(city.begin(), city.end(), record.begin() + 14);
  return record;
}

TEST(SecondaryIndex, FollowsAddedRowsAfterARebuildAndSurvivesARestructure) {
  TempDir dir;
  ASSERT_TRUE(ExecuteSql(Fs(), dir.folder(),
                         "CREATE TABLE T (ID INTEGER, NOME CHAR(10), CIDADE CHAR(10), "
                         "PRIMARY KEY (ID))")
                  .ok());
  std::vector<std::string> records;
  for (int i = 1; i <= 300; ++i)
    records.push_back(Record(i, Numbered("N", 1000 - i), i % 2 ? "Rio" : "Lima"));
  RewriteRecords(dir, "T", records);
  ASSERT_TRUE(ExecuteSql(Fs(), dir.folder(), "CREATE INDEX NOME ON T (NOME)").ok());
  ASSERT_TRUE(ExecuteSql(Fs(), dir.folder(), "CREATE INDEX Lugar ON T (CIDADE, NOME)").ok());
  Result r = CheckSecondaryIndexes(Fs(), dir.folder(), "T");
  ASSERT_TRUE(r.ok()) << r.message();

  // The X file holds (NOME, ID, block) sorted on NOME: the last record first.
  const std::vector<SecondaryIndexFiles> indexes = Indexes(dir, "T");
  ASSERT_EQ(indexes.size(), 2u);
  const IndexContent content = ReadContent(indexes[0]);
  ASSERT_EQ(content.records.size(), 300u);
  EXPECT_EQ(content.records[0].substr(0, 4), "N700");
  EXPECT_GT(content.leaves.size(), 1u);

  records.push_back(Record(301, "A", "Quito"));
  RewriteRecords(dir, "T", records);
  r = CheckSecondaryIndexes(Fs(), dir.folder(), "T");
  EXPECT_EQ(r.code(), Code::kIndexOutOfDate) << r.message();
  ASSERT_TRUE(RebuildSecondaryIndexes(Fs(), dir.folder(), "T").ok());
  r = CheckSecondaryIndexes(Fs(), dir.folder(), "T");
  EXPECT_TRUE(r.ok()) << r.message();

  // Widen NOME and append a field: the indexes follow the new layout.
  RestructureField keep_id{FieldOp::kNoop, 1, "", 0, 0, 0, 0};
  RestructureField wider{FieldOp::kModify, 2, "NOME", 0x101, 0, 20, 0};
  RestructureField keep_city{FieldOp::kNoop, 3, "", 0, 0, 0, 0};
  RestructureField added{FieldOp::kAdd, 0, "OBS", 0x101, 0, 5, 0};
  r = RestructureTable(Fs(), dir.folder(), "T", {keep_id, wider, keep_city, added});
  ASSERT_TRUE(r.ok()) << r.message();
  r = CheckSecondaryIndexes(Fs(), dir.folder(), "T");
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Indexes(dir, "T").size(), 2u);
}

TEST(SecondaryIndex, UniqueAndDescendingIndexesOnALevel7Table) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("db/CUSTOMER.DB", dir.path());
  // Several customers share a state: the unique index is refused whole.
  Result r =
      ExecuteSql(Fs(), dir.folder(), "CREATE UNIQUE INDEX UState ON CUSTOMER (\"State/Prov\")");
  EXPECT_EQ(r.code(), Code::kKeyViolation) << r.message();
  EXPECT_THAT(r.message(), HasSubstr("UState"));
  EXPECT_EQ(Indexes(dir, "CUSTOMER").size(), 1u);

  r = ExecuteSql(Fs(), dir.folder(),
                 "CREATE UNIQUE DESC INDEX UName ON CUSTOMER (LastName, FirstName)");
  ASSERT_TRUE(r.ok()) << r.message();
  const std::vector<SecondaryIndexFiles> indexes = Indexes(dir, "CUSTOMER");
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(std::filesystem::path(indexes[1].x_path).filename(), "CUSTOMER.XG0");
  EXPECT_TRUE(indexes[1].definition.unique);
  EXPECT_TRUE(indexes[1].definition.descending);
  r = CheckSecondaryIndexes(Fs(), dir.folder(), "CUSTOMER");
  EXPECT_TRUE(r.ok()) << r.message();
  const IndexContent content = ReadContent(indexes[1]);
  EXPECT_EQ(content.x.raw[0x55], 0x30);
  ASSERT_GT(content.records.size(), 1u);
  EXPECT_GT(content.records.front().substr(0, 30), content.records.back().substr(0, 30));
}

// The request that keeps every field of `table` and widens Alpha field
// `widen` (1-based, 0: none) by ten, or appends an Alpha field `append`.
std::vector<RestructureField> Request(const TempDir& dir, const std::string& table, int widen,
                                      const std::string& append = {}) {
  std::vector<RestructureField> request;
  std::unique_ptr<Table> t;
  const Result r = Table::Open(Fs(), dir.folder(), table, false, {}, &t);
  EXPECT_TRUE(r.ok()) << r.message();
  if (!t) return request;
  for (std::size_t i = 0; i < t->fields().size(); ++i) {
    const FieldDesc& f = t->fields()[i];
    RestructureField field{
        FieldOp::kNoop, static_cast<int>(i) + 1, f.name, PhysicalType(f.type), 0, Units1(f),
        Units2(f)};
    if (static_cast<int>(i) + 1 == widen) {
      field.op = FieldOp::kModify;
      field.units1 = static_cast<std::int16_t>(f.size + 10);
    }
    request.push_back(field);
  }
  if (!append.empty()) request.push_back({FieldOp::kAdd, 0, append, 0x101, 0, 8, 0});
  return request;
}

// A restructure rebuilds every index from the new records, maintained or not
// (keyed and unkeyed tables), keeping its name, fields, flags and kind; and an
// index left out of date by an earlier program does not lock the table out
// of later restructures.
TEST(SecondaryIndex, RestructureRebuildsEveryIndexEvenAStaleOne) {
  AM_REQUIRE_FIXTURES();
  const struct {
    const char* file;
    const char* table;
    const char* x_file;
    const char* y_file;
    bool maintained;
  } cases[] = {
      {"joins/case.db", "case", "case.x01", "case.y01", false},  // unkeyed, 0 entries for 1 record
      {"db/CUSTOMER.DB", "CUSTOMER", "CUSTOMER.X06", "CUSTOMER.Y06", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir, original;
    CopyFixture(c.file, dir.path());
    CopyFixture(c.file, original.path());
    const std::vector<SecondaryIndexFiles> before = Indexes(dir, c.table);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].maintained, c.maintained);
    const IndexContent old_content = ReadContent(before[0]);
    const auto expect_rebuilt = [&] {
      const std::vector<SecondaryIndexFiles> after = Indexes(dir, c.table);
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(std::filesystem::path(after[0].x_path).filename(), c.x_file);
      EXPECT_EQ(after[0].maintained, c.maintained);
      EXPECT_EQ(after[0].definition.name, before[0].definition.name);
      EXPECT_EQ(after[0].definition.fields, before[0].definition.fields);
      const Result checked = CheckSecondaryIndex(Fs(), dir.folder(), c.table, after[0]);
      EXPECT_TRUE(checked.ok()) << checked.message();
      const IndexContent content = ReadContent(after[0]);
      EXPECT_EQ(content.x.file_type, old_content.x.file_type);
      EXPECT_EQ(content.x.raw[0x55], old_content.x.raw[0x55]);
      std::unique_ptr<Table> t;
      ASSERT_TRUE(Table::Open(Fs(), dir.folder(), c.table, false, {}, &t).ok());
      EXPECT_EQ(content.records.size(), t->header().num_records);
    };

    // Widening the indexed field rebuilds the index to the new width.
    Result r = RestructureTable(Fs(), dir.folder(), c.table,
                                Request(dir, c.table, before[0].definition.fields[0]));
    ASSERT_TRUE(r.ok()) << r.message();
    expect_rebuilt();

    // The old index files put back are out of date: the next restructure
    // still works and rebuilds them.
    for (const char* name : {c.x_file, c.y_file})
      testing_support::CopyOver(original.path() / name, dir.path() / name);
    const std::vector<SecondaryIndexFiles> stale = Indexes(dir, c.table);
    ASSERT_EQ(stale.size(), 1u);
    r = CheckSecondaryIndex(Fs(), dir.folder(), c.table, stale[0]);
    EXPECT_EQ(r.code(), Code::kIndexOutOfDate) << r.message();
    r = RestructureTable(Fs(), dir.folder(), c.table, Request(dir, c.table, 0, "XA"));
    ASSERT_TRUE(r.ok()) << r.message();
    expect_rebuilt();
  }
}

// bde/events.xg0 ("Date_Time", stale as shipped) numbers its fields 3 and
// 4, which are now Event_Name and Event_Date; its header names Event_Date
// and Event_Time, now fields 4 and 5. A restructure rebuilds it on the
// fields it names; when a named field is gone it refuses, naming the index
// and the field, and changes nothing.
TEST(SecondaryIndex, AStaleIndexIsRebuiltOnTheFieldsItsHeaderNames) {
  AM_REQUIRE_FIXTURES();
  const auto date_time = [](const std::vector<SecondaryIndexFiles>& indexes) {
    for (const SecondaryIndexFiles& index : indexes)
      if (index.definition.name == "Date_Time") return index;
    ADD_FAILURE() << "no index Date_Time";
    return SecondaryIndexFiles{};
  };
  {
    TempDir dir;
    CopyFixture("bde/events.db", dir.path());
    EXPECT_THAT(date_time(Indexes(dir, "events")).definition.fields, ElementsAre(4, 5));
    Result r = RestructureTable(Fs(), dir.folder(), "events", Request(dir, "events", 0, "XA"));
    ASSERT_TRUE(r.ok()) << r.message();
    const SecondaryIndexFiles rebuilt = date_time(Indexes(dir, "events"));
    EXPECT_THAT(rebuilt.definition.fields, ElementsAre(4, 5));
    const IndexContent content = ReadContent(rebuilt);
    ASSERT_GE(content.x.fields.size(), 2u);
    EXPECT_EQ(content.x.fields[0].name, "Event_Date");
    EXPECT_EQ(content.x.fields[1].name, "Event_Time");
    EXPECT_EQ(content.x.field_numbers[0], 4);
    EXPECT_EQ(content.x.field_numbers[1], 5);
    EXPECT_EQ(content.records.size(), 23u);
    r = CheckSecondaryIndex(Fs(), dir.folder(), "events", rebuilt);
    EXPECT_TRUE(r.ok()) << r.message();
  }
  TempDir dir;
  CopyFixture("bde/events.db", dir.path());
  std::vector<std::uint8_t> x = testing_support::ReadBytes(dir.path() / "events.xg0");
  const std::string name = "Event_Time";
  const auto at = std::search(x.begin(), x.end(), name.begin(), name.end());
  ASSERT_NE(at, x.end());
  at[7] = 'y';  // "Event_Tyme": no such field
  testing_support::WriteBytes(dir.path() / "events.xg0", x);
  std::map<std::string, std::vector<std::uint8_t>> before;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    before[e.path().filename().string()] = testing_support::ReadBytes(e.path());
  const Result r = RestructureTable(Fs(), dir.folder(), "events", Request(dir, "events", 0, "XA"));
  EXPECT_EQ(r.code(), Code::kIndexOutOfDate) << r.message();
  EXPECT_THAT(r.message(), HasSubstr("Index: Date_Time"));
  EXPECT_THAT(r.message(), HasSubstr("Event_Tyme"));
  std::map<std::string, std::vector<std::uint8_t>> after;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    after[e.path().filename().string()] = testing_support::ReadBytes(e.path());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Sorting in runs on disk gives the order of an in-memory sort and leaves no
// run file behind.
TEST(SortedXRecords, MergesRunsSpilledToDisk) {
  TempDir dir;
  TableHeader db;
  db.fields = {{"ID", FieldType::kLong, 4}, {"NOME", FieldType::kAlpha, 6}};
  db.key_fields = 1;
  db.record_size = 10;
  IndexDefinition definition;
  definition.name = "NOME";
  definition.fields = {2};
  index_internal::XLayout layout;
  ASSERT_TRUE(index_internal::MakeLayout(db, definition, "T", &layout).ok());

  std::vector<std::string> expected;
  {
    index_internal::SortedXRecords sorter(Fs(), layout, dir.folder() + "T", 200);
    std::uint32_t seed = 7;
    for (int i = 1; i <= 1000; ++i) {
      seed = seed * 1103515245u + 12345u;
      std::string record(10, '\0');
      EncodeLong(i, reinterpret_cast<std::uint8_t*>(record.data()));
      record.replace(4, 3, std::to_string(100 + seed % 900));
      std::string x(static_cast<std::size_t>(layout.record_size), '\0');
      index_internal::MakeXRecord(layout, reinterpret_cast<const std::uint8_t*>(record.data()),
                                  static_cast<std::uint16_t>(1 + i / 50),
                                  reinterpret_cast<std::uint8_t*>(x.data()));
      ASSERT_TRUE(sorter.Add(reinterpret_cast<const std::uint8_t*>(x.data())).ok());
      expected.push_back(x);
    }
    ASSERT_TRUE(sorter.Finish().ok());
    EXPECT_GT(sorter.runs(), 10u);
    std::sort(expected.begin(), expected.end());  // NOME, then ID: plain byte order here
    std::vector<std::string> merged;
    const std::uint8_t* record = nullptr;
    while (sorter.Next(&record).ok() && record != nullptr)
      merged.emplace_back(reinterpret_cast<const char*>(record), layout.record_size);
    EXPECT_EQ(merged, expected);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// What the index check compares the two sides by: the same records in any
// order give one digest; a changed byte, a missing record or one record
// twice instead of two give another.
TEST(XDigest, DependsOnTheRecordsNotOnTheirOrder) {
  const auto digest = [](const std::vector<std::string>& records) {
    index_internal::XDigest d;
    for (const std::string& r : records)
      d.Add(reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
    return d;
  };
  const std::vector<std::string> records = {
      std::string("ANA\0\0\x01", 6), std::string("BIA\0\0\x02", 6), std::string("CAIO\0\x03", 6),
      std::string(9, '\0'), "A"};
  std::vector<std::string> shuffled = {records[3], records[1], records[4], records[0], records[2]};
  EXPECT_EQ(digest(records), digest(shuffled));
  std::vector<std::string> changed = records;
  changed[2][5] = '\x04';
  EXPECT_NE(digest(records), digest(changed));
  EXPECT_NE(digest(records), digest({records[0], records[1], records[2], records[3]}));
  EXPECT_NE(digest({records[0], records[0]}), digest({records[0], records[1]}));
  EXPECT_NE(digest({"AB"}), digest({std::string("AB\0", 3)}));
  // Bytes traded between two records at the same place: the bytes as a
  // whole are the same, the records are not.
  EXPECT_NE(digest({"AX", "BY"}), digest({"AY", "BX"}));
  EXPECT_NE(digest({std::string(20, 'a') + "X", std::string(20, 'b') + "Y"}),
            digest({std::string(20, 'a') + "Y", std::string(20, 'b') + "X"}));
  // Two 16-byte pieces of one record trading places.
  EXPECT_NE(digest({"0123456789abcdefGHIJKLMNOPQRSTUV"}),
            digest({"GHIJKLMNOPQRSTUV0123456789abcdef"}));
}

// The 128-bit product sum the digest takes, against sums worked out with
// exact integers: every carry between the halves and out of the low word,
// and the wrap at 2^128. The build's form (the compiler's 128-bit integer, or
// the portable one on 32-bit targets) and the portable form both.
TEST(ProductSum128, MatchesExactSumsModulo2To128) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> products;
    std::uint64_t high, low;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{{kMax, kMax}}, 0xFFFFFFFFFFFFFFFEull, 1},
      {{{kMax, kMax}, {kMax, kMax}}, 0xFFFFFFFFFFFFFFFCull, 2},
      {{{kMax, kMax}, {kMax, 1}}, kMax, 0},
      {{{0xFFFFFFFFull, 0xFFFFFFFF00000000ull},
        {0xFFFFFFFF00000000ull, 0xFFFFFFFFull},
        {1ull << 63, 2}},
       0x1FFFFFFFDull,
       0x200000000ull},
      {{{0x243F6A8885A308D3ull, 0x13198A2E03707344ull},
        {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full},
        {0, kMax},
        {1, kMax}},
       0x7B08CB2AF292A1EAull,
       0xB434C652ADDCB286ull},
  };
  for (const Case& c : cases) {
    index_internal::ProductSum128 built;
    index_internal::PortableProductSum128 portable;
    for (const auto& [a, b] : c.products) {
      built.Add(a, b);
      portable.Add(a, b);
    }
    EXPECT_EQ(built.high(), c.high);
    EXPECT_EQ(built.low(), c.low);
    EXPECT_EQ(portable.high(), c.high);
    EXPECT_EQ(portable.low(), c.low);
  }
}

// The portable form gives the 128-bit integer's bits, sum by sum and so
// digest by digest, on many products (their halves often all ones or zero,
// where carries happen) and byte strings of every length up to 80.
TEST(ProductSum128, PortableFormGivesTheNativeBits) {
#ifdef __SIZEOF_INT128__
  std::mt19937_64 random(20261225);
  const auto value = [&random] {
    const std::uint64_t halves[] = {0, 1, 0xFFFFFFFFull, random() & 0xFFFFFFFFull};
    switch (random() % 4) {
      case 0:
        return halves[random() % 4] << 32 | halves[random() % 4];
      case 1:
        return ~std::uint64_t{0} - random() % 3;
      default:
        return static_cast<std::uint64_t>(random());
    }
  };
  index_internal::NativeProductSum128 native;
  index_internal::PortableProductSum128 portable;
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t a = value(), b = value();
    native.Add(a, b);
    portable.Add(a, b);
    ASSERT_EQ(portable.low(), native.low()) << i << ": " << a << " * " << b;
    ASSERT_EQ(portable.high(), native.high()) << i << ": " << a << " * " << b;
  }
  index_internal::XDigest with_native, with_portable;
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 20000; ++i) {
    bytes.resize(random() % 81);
    for (std::uint8_t& byte : bytes)
      byte = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFF : random());
    index_internal::XDigest one_native, one_portable;
    one_native.AddWith<index_internal::NativeProductSum128>(bytes.data(), bytes.size());
    one_portable.AddWith<index_internal::PortableProductSum128>(bytes.data(), bytes.size());
    ASSERT_EQ(one_portable, one_native) << i << ": " << bytes.size() << " bytes";
    with_native += one_native;
    with_portable += one_portable;
  }
  EXPECT_EQ(with_portable, with_native);
#else
  GTEST_SKIP() << "this compiler has no 128-bit integer to compare with; the exact sums "
                  "(MatchesExactSumsModulo2To128) hold its form to the same bits";
#endif
}

}  // namespace
}  // namespace engine
