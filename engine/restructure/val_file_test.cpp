// The .VAL follows the table through a restructure: its footer describes
// the new fields, byte 00 matches the new .DB, checks stay on their fields
// and minimum, maximum and default values of a changed field are converted.
#include "engine/restructure/val_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/format/value.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"
#include "testing/test_support.h"

namespace engine {
namespace {

using testing_support::CopyFixture;
using testing_support::ReadBytes;
using testing_support::TempDir;

// One field-level check as the .VAL stores it.
struct ValCheck {
  int position = 0;
  std::vector<std::uint8_t> entry_tail;  // entry bytes 01..1B
  std::vector<std::uint8_t> values;      // lookup, min, max, default, picture as stored
  bool operator==(const ValCheck&) const = default;
};

struct ValContents {
  std::uint8_t counter = 0;  // byte 00
  std::vector<ValCheck> checks;
  std::vector<std::uint8_t> between;  // referential-integrity bytes up to the footer
  std::vector<FieldDesc> fields;      // from the footer
};

// Reads a .VAL with its own offsets (independent of the code under test).
ValContents ParseVal(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> v = ReadBytes(path);
  ValContents out;
  EXPECT_GE(v.size(), 0x35u);
  if (v.size() < 0x35) return out;
  out.counter = v[0];
  const std::size_t footer = Le32(&v[9]);
  EXPECT_LE(footer + 6, v.size());
  if (footer + 6 > v.size()) return out;
  const std::size_t n = Le16(&v[footer]);
  std::vector<std::uint8_t> types, sizes;
  for (std::size_t i = 0; i < n; ++i) {
    out.fields.push_back({"", static_cast<FieldType>(v.at(footer + 6 + 2 * n + 2 * i)),
                          v.at(footer + 7 + 2 * n + 2 * i)});
  }
  std::size_t name_at = footer + 6 + 4 * n + 79;
  for (FieldDesc& f : out.fields) {
    while (name_at < v.size() && v[name_at] != 0) f.name += static_cast<char>(v[name_at++]);
    ++name_at;
  }
  std::size_t at = 0x35;
  for (int e = 0; e < v[2]; ++e) {
    ValCheck check;
    check.position = v.at(at);
    check.entry_tail.assign(v.begin() + at + 1, v.begin() + at + 0x1C);
    const std::uint8_t* entry = &v[at];
    at += 0x1C;
    const std::size_t start = at;
    if (entry[4] != 0) at += 80;
    const std::size_t width = static_cast<std::size_t>(FieldWidth(out.fields.at(entry[0])));
    for (int flag : {0x0C, 0x10, 0x14})
      if (Le32(entry + flag) != 0) at += width;
    if (Le32(entry + 0x18) != 0) at += entry[1];
    check.values.assign(v.begin() + start, v.begin() + at);
    out.checks.push_back(check);
  }
  out.between.assign(v.begin() + at, v.begin() + footer);
  return out;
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

std::vector<FieldDesc> Fields(const std::string& folder, const std::string& table) {
  std::unique_ptr<Table> t;
  Result r = Table::Open(DefaultFileSystem(), folder, table, false, "", &t);
  EXPECT_TRUE(r.ok()) << r.message();
  return t ? t->fields() : std::vector<FieldDesc>{};
}

// The new .VAL belongs to the new .DB and lists its fields; every check is
// still there, on the same field, with its stored bytes.
void ExpectValFollowsTable(const std::filesystem::path& db, const std::filesystem::path& val,
                           const ValContents& before, const std::vector<FieldDesc>& fields) {
  const ValContents after = ParseVal(val);
  EXPECT_EQ(after.counter, ReadBytes(db).at(0x2E));
  EXPECT_EQ(after.fields, fields);
  EXPECT_EQ(after.checks, before.checks);
  EXPECT_EQ(after.between, before.between);
}

struct FixtureCase {
  const char* fixture;
  const char* table;
  const char* val;
  int field;  // -1: append an Alpha field
  FieldType type;
  std::int16_t units1;
};

// Pictures on a widened Alpha field, a lookup on a Short made Long, a
// required Logical with a default beside an appended field, referential
// integrity of a master and of a detail table.
const FixtureCase kFixtureCases[] = {
    {"db/AREACODE.DB", "AREACODE", "AREACODE.VAL", 0, FieldType::kAlpha, 5},
    {"joins/joinb.db", "joinb", "joinb.val", 0, FieldType::kLong, 0},
    {"fields/logical.db", "logical", "logical.val", -1, FieldType::kAlpha, 10},
    {"joins/multiple.db", "multiple", "multiple.val", 2, FieldType::kAlpha, 40},
    {"joins/C.DB", "C", "C.VAL", 2, FieldType::kNumber, 0},
};

TEST(RestructureVal, FollowsTheNewFieldList) {
  AM_REQUIRE_FIXTURES();
  for (const FixtureCase& c : kFixtureCases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    const auto db = CopyFixture(c.fixture, dir.path());
    const ValContents before = ParseVal(dir.path() / c.val);
    auto request = Unchanged(Fields(dir.folder(), c.table));
    if (c.field < 0) {
      RestructureField added;
      added.op = FieldOp::kAdd;
      added.name = "NOVO";
      added.physical_type = PhysicalType(c.type);
      added.units1 = c.units1;
      request.push_back(added);
    } else {
      RestructureField& f = request[static_cast<std::size_t>(c.field)];
      f.op = FieldOp::kModify;
      f.physical_type = PhysicalType(c.type);
      f.units1 = c.units1;
    }
    const Result r = RestructureTable(DefaultFileSystem(), dir.folder(), c.table, request);
    ASSERT_TRUE(r.ok()) << r.message();
    ExpectValFollowsTable(db, dir.path() / c.val, before, Fields(dir.folder(), c.table));
  }
}

// A table T (CODE A10, QTD A6) whose .VAL holds a minimum, maximum and
// default on QTD, written here so that the values are known.
class ValWithValues : public ::testing::Test {
 protected:
  void Write(const std::string& minimum, const std::string& maximum, const std::string& def) {
    const std::vector<FieldDesc> fields = {{"CODE", FieldType::kAlpha, 10},
                                           {"QTD", FieldType::kAlpha, 6}};
    TableHeader header = NewHeader(FileType::kTable, kLevel7, 2, fields, 0, "T.DB");
    const TablePaths paths{dir_.folder() + "T.DB", "", ""};
    std::unique_ptr<TableWriter> writer;
    ASSERT_TRUE(TableWriter::Create(DefaultFileSystem(), header, nullptr, paths, &writer).ok());
    std::vector<std::uint8_t> record(16, 0);
    record[0] = 'A';
    record[10] = '7';
    ASSERT_TRUE(writer->Append(record.data()).ok());
    ASSERT_TRUE(writer->Finish().ok());

    std::vector<std::uint8_t> v(0x35, 0);
    v[0] = ReadBytes(dir_.path() / "T.DB").at(0x2E);
    v[1] = 0x0B;
    v[2] = 1;
    std::vector<std::uint8_t> entry(0x1C, 0);
    entry[0] = 1;  // QTD
    entry[0x0C] = entry[0x10] = entry[0x14] = 1;
    v.insert(v.end(), entry.begin(), entry.end());
    for (const std::string& text : {minimum, maximum, def}) {
      // The text padded with NULs to the field's 6 bytes.
      std::vector<std::uint8_t> value(text.begin(), text.end());
      value.resize(6, 0);
      v.insert(v.end(), value.begin(), value.end());
    }
    PutLe32(&v[9], static_cast<std::uint32_t>(v.size()));
    const std::vector<std::uint8_t> footer = {2, 0, 1, 0, 2, 0, 1, 0, 2, 0, 1, 10, 1, 6};
    v.insert(v.end(), footer.begin(), footer.end());
    v.resize(v.size() + 79, 0);
    for (const char* name : {"CODE", "QTD"}) {
      v.insert(v.end(), name, name + std::string(name).size());
      v.push_back(0);
    }
    testing_support::WriteBytes(dir_.path() / "T.VAL", v);
  }

  Result Change(FieldType type, std::int16_t units1) {
    auto request = Unchanged(Fields(dir_.folder(), "T"));
    request[1].op = FieldOp::kModify;
    request[1].physical_type = PhysicalType(type);
    request[1].units1 = units1;
    return RestructureTable(DefaultFileSystem(), dir_.folder(), "T", request);
  }

  std::map<std::string, std::vector<std::uint8_t>> Files() const {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      files[e.path().filename().string()] = ReadBytes(e.path());
    return files;
  }

  TempDir dir_;
};

std::vector<std::uint8_t> Encoded(const FieldDesc& field, const std::string& text, double number) {
  Value value;
  value.type = field.type;
  value.is_null = false;
  value.text = text;
  value.number = number;
  value.integer = static_cast<std::int64_t>(number);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(FieldWidth(field)), 0);
  EXPECT_TRUE(EncodeValue(field, value, out.data()));
  return out;
}

TEST_F(ValWithValues, ConvertsTheValuesOfAChangedField) {
  struct Case {
    const char* what;
    FieldType type;
    std::int16_t units1;
    FieldDesc field;
    std::vector<std::uint8_t> expected;  // min, max, default in the new coding
  };
  const FieldDesc alpha{"QTD", FieldType::kAlpha, 12};
  const FieldDesc number{"QTD", FieldType::kNumber, 8};
  const FieldDesc shortint{"QTD", FieldType::kShort, 2};
  auto join = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"longer Alpha", FieldType::kAlpha, 12, alpha,
       join({Encoded(alpha, "1", 0), Encoded(alpha, "500", 0), Encoded(alpha, "12", 0)})},
      {"Number", FieldType::kNumber, 0, number,
       join({Encoded(number, "", 1), Encoded(number, "", 500), Encoded(number, "", 12)})},
      {"Short", FieldType::kShort, 0, shortint,
       join({Encoded(shortint, "", 1), Encoded(shortint, "", 500), Encoded(shortint, "", 12)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    Write("1", "500", "12");
    const Result r = Change(c.type, c.units1);
    ASSERT_TRUE(r.ok()) << r.message();
    const ValContents after = ParseVal(dir_.path() / "T.VAL");
    EXPECT_EQ(after.counter, ReadBytes(dir_.path() / "T.DB").at(0x2E));
    ASSERT_EQ(after.fields.size(), 2u);
    EXPECT_EQ(after.fields[1], c.field);
    ASSERT_EQ(after.checks.size(), 1u);
    EXPECT_EQ(after.checks[0].position, 1);
    EXPECT_EQ(after.checks[0].values, c.expected);
  }
}

// A check value the new type cannot hold refuses the whole change.
TEST_F(ValWithValues, RefusesAChangeThatLosesACheckValue) {
  Write("1", "500", "abc");
  const auto before = Files();
  const Result r = Change(FieldType::kNumber, 0);
  EXPECT_EQ(r.code(), Code::kInvalidFieldXform) << r.message();
  EXPECT_NE(r.message().find("Field: QTD"), std::string::npos) << r.message();
  EXPECT_NE(r.message().find("'abc'"), std::string::npos) << r.message();
  EXPECT_EQ(Files(), before);
}

}  // namespace
}  // namespace engine
