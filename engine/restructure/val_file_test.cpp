// The .VAL follows the table through a restructure: byte 00 matches the new
// .DB, checks stay on their fields, minimum, maximum and default values of
// a changed field are converted; a Paradox 3.x file keeps its layout while
// the table stays at level 3 and takes the later one, with a footer that
// describes the new fields, when the table is raised.
#include "engine/restructure/val_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/format/text.h"
#include "engine/format/value.h"
#include "engine/io/file_system.h"
#include "engine/restructure/field_convert.h"
#include "engine/restructure/restructure.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"
#include "testing/restructure_request.h"
#include "testing/test_support.h"

namespace engine {
namespace {

using testing_support::CopyFixture;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::UnchangedRequest;
using testing_support::WriteBytes;

// One field-level check as the .VAL stores it.
struct ValCheck {
  int position = 0;
  std::vector<std::uint8_t> entry_tail;  // entry bytes 01..1B
  std::vector<std::uint8_t> values;      // lookup, min, max, default, picture as stored
  bool operator==(const ValCheck&) const = default;
};

struct ValContents {
  std::uint8_t counter = 0;  // byte 00
  std::uint8_t layout = 0;   // byte 01
  std::vector<ValCheck> checks;
  std::size_t checks_end = 0;               // offset after the last check
  std::vector<std::uint8_t> between;        // referential-integrity bytes up to the footer
  long integrity = -1;                      // byte 0D as an offset into `between` (-1: 0)
  std::vector<std::uint8_t> table_name;     // the footer's table-name area
  std::vector<FieldDesc> fields;            // from the footer
  std::vector<std::uint8_t> footer_counts;  // the 4 bytes after the footer's field count
};

// Reads a .VAL with its own offsets (independent of the code under test).
// A 3.x file (byte 01 = 01) has no footer: its value widths come from
// `table_fields`.
ValContents ParseVal(const std::filesystem::path& path,
                     const std::vector<FieldDesc>& table_fields = {}) {
  const std::vector<std::uint8_t> v = ReadBytes(path);
  ValContents out;
  EXPECT_GE(v.size(), 0x35u);
  if (v.size() < 0x35) return out;
  out.counter = v[0];
  out.layout = v[1];
  std::size_t footer = v.size();
  if (out.layout != 1) {
    footer = Le32(&v[9]);
    EXPECT_LE(footer + 6, v.size());
    if (footer + 6 > v.size()) return out;
    const std::size_t n = Le16(&v[footer]);
    out.footer_counts.assign(v.begin() + footer + 2, v.begin() + footer + 6);
    for (std::size_t i = 0; i < n; ++i) {
      out.fields.push_back({"", static_cast<FieldType>(v.at(footer + 6 + 2 * n + 2 * i)),
                            v.at(footer + 7 + 2 * n + 2 * i)});
    }
    // The table-name area is 261 bytes at level 7, as in the .DB header.
    const std::size_t area = out.layout == 0x0C ? 261 : 79;
    out.table_name.assign(v.begin() + footer + 6 + 4 * n, v.begin() + footer + 6 + 4 * n + area);
    std::size_t name_at = footer + 6 + 4 * n + area;
    for (FieldDesc& f : out.fields) {
      while (name_at < v.size() && v[name_at] != 0) f.name += static_cast<char>(v[name_at++]);
      ++name_at;
    }
  }
  const std::vector<FieldDesc>& widths = out.layout == 1 ? table_fields : out.fields;
  std::size_t at = 0x35;
  for (int e = 0; e < v[2]; ++e) {
    ValCheck check;
    check.position = v.at(at);
    check.entry_tail.assign(v.begin() + at + 1, v.begin() + at + 0x1C);
    const std::uint8_t* entry = &v[at];
    at += 0x1C;
    const std::size_t start = at;
    if (entry[4] != 0) at += 80;
    const std::size_t width = static_cast<std::size_t>(FieldWidth(widths.at(entry[0])));
    for (int flag : {0x0C, 0x10, 0x14})
      if (Le32(entry + flag) != 0) at += width;
    if (Le32(entry + 0x18) != 0) at += entry[1];
    check.values.assign(v.begin() + start, v.begin() + at);
    out.checks.push_back(check);
  }
  out.checks_end = at;
  out.between.assign(v.begin() + at, v.begin() + footer);
  if (out.layout != 1 && Le32(&v[0x0D]) != 0)
    out.integrity = static_cast<long>(Le32(&v[0x0D])) - static_cast<long>(at);
  return out;
}

std::vector<FieldDesc> Fields(const std::string& folder, const std::string& table) {
  std::unique_ptr<Table> t;
  Result r = Table::Open(DefaultFileSystem(), folder, table, false, "", &t);
  EXPECT_TRUE(r.ok()) << r.message();
  return t ? t->fields() : std::vector<FieldDesc>{};
}

// The new .VAL belongs to the new .DB; every check (empty entries too) is
// still there, on the same field, with its stored bytes. A 3.x file stays
// 3.x while the table stays at level 3, with only byte 00 new; otherwise
// byte 01 is the .DB's level and the footer lists the new fields.
void ExpectValFollowsTable(const std::filesystem::path& db, const std::filesystem::path& val,
                           const std::vector<std::uint8_t>& old_bytes,
                           const std::vector<FieldDesc>& old_fields,
                           const std::vector<FieldDesc>& fields) {
  const std::vector<std::uint8_t> db_bytes = ReadBytes(db);
  const std::vector<std::uint8_t> bytes = ReadBytes(val);
  const std::filesystem::path old_copy = val.parent_path() / "old.val";
  WriteBytes(old_copy, old_bytes);
  const ValContents before = ParseVal(old_copy, old_fields);
  std::filesystem::remove(old_copy);
  const ValContents after = ParseVal(val, fields);
  EXPECT_EQ(after.counter, db_bytes.at(0x2E));
  ASSERT_GE(bytes.size(), 0x35u);
  if (db_bytes.at(0x39) <= kLevel35) {
    EXPECT_EQ(after.layout, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 1, bytes.begin() + 0x35),
              std::vector<std::uint8_t>(old_bytes.begin() + 1, old_bytes.begin() + 0x35));
    EXPECT_EQ(after.checks, before.checks);
    EXPECT_EQ(after.checks_end, bytes.size());
  } else {
    EXPECT_EQ(after.layout, db_bytes.at(0x39));
    EXPECT_EQ(after.fields, fields);
    std::size_t names = db_bytes.at(0x39) == kLevel7 ? 261 : 79;
    for (const FieldDesc& f : fields) names += f.name.size() + 1;
    EXPECT_EQ(after.footer_counts,
              (std::vector<std::uint8_t>{db_bytes.at(0x23), 0, static_cast<std::uint8_t>(names),
                                         static_cast<std::uint8_t>(names >> 8)}));
    std::vector<ValCheck> expected = before.checks;
    if (before.layout == 1) {
      // The 3.x second lookup word (entry +08) is zero in the later layout,
      // and the 3.x header's leftover bytes are gone.
      for (ValCheck& c : expected) std::fill_n(c.entry_tail.begin() + 7, 4, 0);
      for (std::size_t i = 3; i < 0x35; ++i) {
        if (i < 0x09 || i >= 0x11) {
          EXPECT_EQ(bytes[i], 0) << "header byte " << i;
        }
      }
    }
    EXPECT_EQ(after.checks, expected);
    // The referential-integrity bytes are kept, and byte 0D moves with them.
    EXPECT_EQ(after.between, before.between);
    EXPECT_EQ(after.integrity, before.integrity);
    // The table name stays as it was, in an area as long as the level's.
    std::vector<std::uint8_t> name = before.table_name;
    name.resize(after.table_name.size(), 0);
    if (before.layout != 1) {
      EXPECT_EQ(after.table_name, name);
    }
  }
  // The engine reads back what it wrote.
  restructure::ValFile again;
  const Result r = restructure::ReadValFile(DefaultFileSystem(), val.string(), fields, &again);
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(again.checks.size(), before.checks.size());
}

struct FixtureCase {
  const char* fixture;
  const char* table;
  const char* val;
  int field;  // -1: append a field of this type and size
  FieldType type;
  std::int16_t units1;
};

// Pictures on a widened Alpha field, a lookup on a Short made Long, a
// required Logical with a default beside an appended field, referential
// integrity of a master and of a detail table; Paradox 3.x files (pictures,
// empty entries, lookups on key fields, a Money minimum) beside a field
// appended or widened, a Money field made Number, and a memo appended,
// which raises the table to level 4; level-7 files (a 261-byte table-name
// area) with referential integrity.
const FixtureCase kFixtureCases[] = {
    {"db/AREACODE.DB", "AREACODE", "AREACODE.VAL", 0, FieldType::kAlpha, 5},
    {"joins/joinb.db", "joinb", "joinb.val", 0, FieldType::kLong, 0},
    {"fields/logical.db", "logical", "logical.val", -1, FieldType::kAlpha, 10},
    {"joins/multiple.db", "multiple", "multiple.val", 2, FieldType::kAlpha, 40},
    {"joins/C.DB", "C", "C.VAL", 2, FieldType::kNumber, 0},
    {"v30/CUSTOMER.DB", "CUSTOMER", "CUSTOMER.VAL", -1, FieldType::kAlpha, 10},
    {"v30/CUSTOMER.DB", "CUSTOMER", "CUSTOMER.VAL", 1, FieldType::kAlpha, 25},
    {"v30/EMPLOYEE.DB", "EMPLOYEE", "EMPLOYEE.VAL", -1, FieldType::kAlpha, 10},
    {"v30/EMPLOYEE.DB", "EMPLOYEE", "EMPLOYEE.VAL", 0, FieldType::kAlpha, 4},
    {"v30/KRENTAL.DB", "KRENTAL", "KRENTAL.VAL", -1, FieldType::kAlpha, 10},
    {"v30/KRENTAL.DB", "KRENTAL", "KRENTAL.VAL", 1, FieldType::kAlpha, 6},
    {"v30/KRENTAL.DB", "KRENTAL", "KRENTAL.VAL", 5, FieldType::kNumber, 0},
    {"v30/CUSTOMER.DB", "CUSTOMER", "CUSTOMER.VAL", -1, FieldType::kMemo, 20},
    {"v30/KRENTAL.DB", "KRENTAL", "KRENTAL.VAL", -1, FieldType::kMemo, 20},
    {"bde/autenticacao.db", "autenticacao", "autenticacao.VAL", 2, FieldType::kAlpha, 40},
    {"bde/estoque.DB", "estoque", "estoque.VAL", -1, FieldType::kAlpha, 10},
};

Result Restructure(const TempDir& dir, const FixtureCase& c, const char* added_name = "NOVO") {
  auto request = UnchangedRequest(Fields(dir.folder(), c.table));
  if (c.field < 0) {
    RestructureField added;
    added.op = FieldOp::kAdd;
    added.name = added_name;
    added.physical_type = PhysicalType(c.type);
    added.units1 = c.units1;
    request.push_back(added);
  } else {
    RestructureField& f = request[static_cast<std::size_t>(c.field)];
    f.op = FieldOp::kModify;
    f.physical_type = PhysicalType(c.type);
    f.units1 = c.units1;
  }
  return RestructureTable(DefaultFileSystem(), dir.folder(), c.table, request);
}

TEST(RestructureVal, FollowsTheNewFieldList) {
  AM_REQUIRE_FIXTURES();
  for (const FixtureCase& c : kFixtureCases) {
    SCOPED_TRACE(std::string(c.fixture) + " field " + std::to_string(c.field));
    TempDir dir;
    const auto db = CopyFixture(c.fixture, dir.path());
    const auto old_fields = Fields(dir.folder(), c.table);
    const auto old_bytes = ReadBytes(dir.path() / c.val);
    const Result r = Restructure(dir, c);
    ASSERT_TRUE(r.ok()) << r.message();
    const auto fields = Fields(dir.folder(), c.table);
    ExpectValFollowsTable(db, dir.path() / c.val, old_bytes, old_fields, fields);
    // The rewritten file carries its checks through one more change.
    const auto second_bytes = ReadBytes(dir.path() / c.val);
    const FixtureCase again{c.fixture, c.table, c.val, -1, FieldType::kAlpha, 3};
    ASSERT_TRUE(Restructure(dir, again, "MAIS").ok());
    ExpectValFollowsTable(db, dir.path() / c.val, second_bytes, fields,
                          Fields(dir.folder(), c.table));
  }
}

// A real level-7 file (a master's referential-integrity record, a
// 261-byte table-name area) comes back byte for byte but for what the
// change changes: byte 00 and the widened field's size in the footer.
TEST(RestructureVal, ALevel7FileKeepsEveryByteTheChangeLeavesAlone) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  const auto db = CopyFixture("bde/autenticacao.db", dir.path());
  std::vector<std::uint8_t> expected = ReadBytes(dir.path() / "autenticacao.VAL");
  const FixtureCase widen{
      "bde/autenticacao.db", "autenticacao", "autenticacao.VAL", 2, FieldType::kAlpha, 40};
  const Result r = Restructure(dir, widen);
  ASSERT_TRUE(r.ok()) << r.message();
  const std::size_t footer = Le32(&expected[0x09]);
  const std::size_t n = Le16(&expected[footer]);
  expected[0] = ReadBytes(db).at(0x2E);
  expected.at(footer + 6 + 2 * n + 2 * 2 + 1) = 40;  // field 3, Nome: A30 -> A40
  EXPECT_EQ(ReadBytes(dir.path() / "autenticacao.VAL"), expected);
}

// A table T (CODE A10, QTD A6) whose .VAL holds a minimum, maximum and
// default on QTD, written here so that the values are known: a level-7
// table with the later layout (and referential-integrity bytes after the
// checks, kIntegrity), or a level-3.0 or 3.5 table with the 3.x one.
class ValWithValues : public ::testing::Test {
 protected:
  // A master's record (count 0) naming one detail table.
  static constexpr std::uint8_t kIntegrity[] = {0, 0, 1, 0, 'R', 'I', 0, 'D', '.', 'D', 'B', 0, 7};

  void Write(const std::string& minimum, const std::string& maximum, const std::string& def,
             std::uint8_t level = kLevel7) {
    const bool paradox3 = level <= kLevel35;
    const std::vector<FieldDesc> fields = {{"CODE", FieldType::kAlpha, 10},
                                           {"QTD", FieldType::kAlpha, 6}};
    TableHeader header = NewHeader(FileType::kTable, level, 2, fields, 0, "T.DB");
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
    v[1] = paradox3 ? 0x01 : 0x0B;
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
    if (paradox3) {
      testing_support::WriteBytes(dir_.path() / "T.VAL", v);
      return;
    }
    PutLe32(&v[0x0D], static_cast<std::uint32_t>(v.size()));
    v.insert(v.end(), std::begin(kIntegrity), std::end(kIntegrity));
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
    auto request = UnchangedRequest(Fields(dir_.folder(), "T"));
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
  for (const std::uint8_t level : {kLevel7, kLevel30, kLevel35}) {
    const bool paradox3 = level <= kLevel35;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", level byte " + std::to_string(level));
      std::filesystem::remove_all(dir_.path());
      std::filesystem::create_directories(dir_.path());
      Write("1", "500", "12", level);
      const Result r = Change(c.type, c.units1);
      ASSERT_TRUE(r.ok()) << r.message();
      const auto fields = Fields(dir_.folder(), "T");
      ASSERT_EQ(fields.size(), 2u);
      EXPECT_EQ(fields[1], c.field);
      const ValContents after = ParseVal(dir_.path() / "T.VAL", fields);
      EXPECT_EQ(after.counter, ReadBytes(dir_.path() / "T.DB").at(0x2E));
      // A table that stays at level 3.x keeps the 3.x layout.
      EXPECT_EQ(after.layout, paradox3 ? 0x01 : 0x0C);
      EXPECT_EQ(ReadBytes(dir_.path() / "T.DB").at(0x39), level);
      if (!paradox3) {
        EXPECT_EQ(after.fields, fields);
        // The values changed size; the referential-integrity bytes follow
        // them, and so does their offset.
        EXPECT_EQ(after.between,
                  std::vector<std::uint8_t>(std::begin(kIntegrity), std::end(kIntegrity)));
        EXPECT_EQ(after.integrity, 0);
        EXPECT_EQ(after.table_name.size(), 261u);
      }
      ASSERT_EQ(after.checks.size(), 1u);
      EXPECT_EQ(after.checks[0].position, 1);
      EXPECT_EQ(after.checks[0].values, c.expected);
      if (paradox3) {
        EXPECT_EQ(after.checks_end, ReadBytes(dir_.path() / "T.VAL").size());
      }
    }
  }
}

// A check value the new type cannot hold refuses the whole change.
TEST_F(ValWithValues, RefusesAChangeThatLosesACheckValue) {
  for (const bool paradox3 : {false, true}) {
    SCOPED_TRACE(paradox3 ? "3.x layout" : "later layout");
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    Write("1", "500", "abc", paradox3 ? kLevel30 : kLevel7);
    const auto before = Files();
    const Result r = Change(FieldType::kNumber, 0);
    EXPECT_EQ(r.code(), Code::kInvalidFieldXform) << r.message();
    EXPECT_NE(r.message().find("Field: QTD"), std::string::npos) << r.message();
    EXPECT_NE(r.message().find("'abc'"), std::string::npos) << r.message();
    EXPECT_EQ(Files(), before);
  }
}

// Every check of a real file as text: "field: what", in file order.
std::vector<std::string> Describe(const restructure::ValFile& val,
                                  const std::vector<FieldDesc>& fields) {
  std::vector<std::string> out;
  for (const restructure::ValCheck& c : val.checks) {
    const FieldDesc& f = fields.at(static_cast<std::size_t>(c.field));
    std::string text = f.name + ":";
    if (c.required()) text += " required";
    if (!c.lookup.empty())
      text += " lookup " + c.lookup_table() + " flags " + std::to_string(c.lookup_flags());
    const std::pair<const char*, const std::vector<std::uint8_t>*> values[] = {
        {"min", &c.minimum}, {"max", &c.maximum}, {"default", &c.default_value}};
    for (const auto& [name, bytes] : values)
      if (!bytes->empty())
        text +=
            std::string(" ") + name + " " + restructure::ShowValue(DecodeValue(f, bytes->data()));
    if (!c.picture.empty()) text += " picture " + c.picture;
    out.push_back(text);
  }
  return out;
}

// The three Paradox 3.x files read check for check (pictures, lookups with
// their flags, a Money minimum, empty entries, entries out of field order),
// and every other real .VAL reads too.
TEST(ReadValFile, ReadsEveryRealFile) {
  AM_REQUIRE_FIXTURES();
  const std::map<std::string, std::vector<std::string>> paradox3 = {
      {"CUSTOMER",
       {"Customer #: picture *!", "Last Name: picture !*@", "First Name: picture !*@",
        "Address: picture !*[{ ,.,(,;,}*{ ,.,(,;,}!,@]",
        "City: picture !*[{ ,.,(,;,}*{ ,.,(,;,}!,@]", "Customer State: picture &&",
        "Zip: picture #####[-####]", "Phone: picture ###-###{#,-####}",
        "Credit Card #:", "Open Balance:", "Notes:"}},
      {"EMPLOYEE", {"Store #: lookup STORE.DB flags 3 picture *!"}},
      {"KRENTAL",
       {"Customer #: lookup CUSTOMER.DB flags 3 picture *!",
        "Date:", "Film #: lookup FILMS.DB flags 3 picture *!", "Rental Fee: min 0"}},
  };
  std::size_t files = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(testing_support::FixturesDir())) {
    if (!e.is_regular_file() || AsciiLower(e.path().extension().string()) != ".val") continue;
    SCOPED_TRACE(e.path().string());
    ++files;
    const std::string folder = e.path().parent_path().string() + "/";
    const std::string table = e.path().stem().string();
    const auto fields = Fields(folder, table);
    restructure::ValFile val;
    const Result r = restructure::ReadValFile(DefaultFileSystem(), e.path().string(), fields, &val);
    ASSERT_TRUE(r.ok()) << r.message();
    const bool v30 = e.path().parent_path().filename() == "v30";
    EXPECT_EQ(val.paradox3(), v30);
    if (v30) {
      EXPECT_EQ(Describe(val, fields), paradox3.at(table));
    }
  }
  EXPECT_GE(files, 19u);  // 16 of the later layout, 3 Paradox 3.x
}

// A Paradox 3.x file that is not understood to its last byte refuses the
// change, naming the file and what is wrong, and nothing changes.
TEST(RestructureVal, RefusesAParadox3FileItDoesNotUnderstand) {
  AM_REQUIRE_FIXTURES();
  struct Damage {
    const char* what;
    const char* table;
    std::function<void(std::vector<std::uint8_t>&)> apply;
    const char* text;
  };
  // CUSTOMER.VAL: 11 entries, the first (picture "*!") at 35, the last
  // (an empty entry for field 11) at 1B3. KRENTAL.VAL ends with a Money
  // minimum; its first entry has a lookup.
  const Damage damages[] = {
      {"a byte after the last check", "CUSTOMER", [](auto& v) { v.push_back(0); },
       "Offset: 0x1CF: 1 byte(s) after the last check that no check accounts for"},
      {"an entry for a field past the table's", "CUSTOMER", [](auto& v) { v[0x1B3] = 12; },
       "Offset: 0x1B3: check entry 11 for field position 13, past the table's 12 fields"},
      {"one entry more than the file holds", "CUSTOMER", [](auto& v) { ++v[2]; },
       "check entry 12 of 12 past the end of the checks"},
      {"a picture length without a picture", "CUSTOMER", [](auto& v) { v[0x36] = 0; },
       "check entry 1: picture length and picture word disagree"},
      {"a picture length beyond its text", "CUSTOMER", [](auto& v) { v[0x36] = 4; },
       "picture whose text does not end at its length"},
      {"a value cut short", "KRENTAL", [](auto& v) { v.pop_back(); },
       "check value past the end of the checks"},
      {"lookup words that disagree", "KRENTAL",
       [](auto& v) { std::fill_n(v.begin() + 0x3D, 4, 0); },
       "check entry 1: its two lookup words disagree"},
      {"an unknown layout", "KRENTAL", [](auto& v) { v[1] = 0x02; }, "unknown .VAL version"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    CopyFixture(std::string("v30/") + d.table + ".DB", dir.path());
    const std::filesystem::path val = dir.path() / (std::string(d.table) + ".VAL");
    std::vector<std::uint8_t> bytes = ReadBytes(val);
    d.apply(bytes);
    WriteBytes(val, bytes);
    std::map<std::string, std::vector<std::uint8_t>> before;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      before[e.path().filename().string()] = ReadBytes(e.path());
    const FixtureCase add{"", d.table, "", -1, FieldType::kAlpha, 10};
    const Result r = Restructure(dir, add);
    EXPECT_EQ(r.code(), Code::kValFileCorrupt) << r.message();
    EXPECT_NE(r.message().find("File: " + dir.folder() + d.table + ".VAL"), std::string::npos)
        << r.message();
    EXPECT_NE(r.message().find(d.text), std::string::npos) << r.message();
    std::map<std::string, std::vector<std::uint8_t>> after;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      after[e.path().filename().string()] = ReadBytes(e.path());
    EXPECT_EQ(after, before);
  }
}

}  // namespace
// A picture check whose picture is empty (its length byte 1: the NUL
// alone) is written back with that NUL, so the file reads again (found by
// the .VAL fuzz harness).
TEST(RestructureVal, AnEmptyPictureIsWrittenBack) {
  TempDir dir;
  std::vector<std::uint8_t> bytes(0x35, 0);
  bytes[1] = restructure::kVal3Layout;
  bytes[2] = 1;  // one entry
  std::vector<std::uint8_t> entry(0x1C, 0);
  entry[0] = 0;     // the first field
  entry[1] = 1;     // picture length, counting its NUL
  entry[0x18] = 1;  // a picture follows
  bytes.insert(bytes.end(), entry.begin(), entry.end());
  bytes.push_back(0);  // the empty picture
  testing_support::WriteBytes(dir.path() / "T.VAL", bytes);
  const std::vector<FieldDesc> fields = {{"NOME", FieldType::kAlpha, 10}};
  restructure::ValTarget target;
  target.fields = fields;
  target.level = kLevel30;
  target.table_name = "T.DB";
  ASSERT_TRUE(restructure::RewriteValFile(DefaultFileSystem(), dir.folder() + "T.VAL",
                                          dir.folder() + "T.~VAL", fields, target)
                  .ok());
  EXPECT_EQ(testing_support::ReadBytes(dir.path() / "T.~VAL"), bytes);
  restructure::ValFile again;
  const Result r =
      restructure::ReadValFile(DefaultFileSystem(), dir.folder() + "T.~VAL", fields, &again);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(again.checks.size(), 1u);
  EXPECT_EQ(again.checks[0].entry[1], 1);
}

}  // namespace engine
