// Restructured tables read by pxlib, a reader nobody on this project wrote:
// it must see the new field list and, record for record, the values it saw
// before (pxlib is never given a .MB: it aborts on blob files).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/table/table.h"
#include "testing/pxlib_oracle.h"
#include "testing/restructure_request.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing_support::CopyFixture;
using testing_support::TempDir;

constexpr const char kPassword[] = "123";

struct PxField {
  std::string name;
  int type = 0;
  int length = 0;
  bool operator==(const PxField&) const = default;
};

// The field list pxlib reads from `db`; empty when it cannot open it.
std::vector<PxField> PxFields(const std::string& db) {
  std::vector<PxField> out;
  PX_boot();
  pxdoc_t* doc = PX_new3(testing_support::QuietPxError, nullptr, nullptr, nullptr, nullptr);
  if (doc == nullptr) return out;
  if (PX_open_file(doc, db.c_str()) == 0) {
    pxfield_t* fields = PX_get_fields(doc);
    for (int i = 0; fields != nullptr && i < PX_get_num_fields(doc); ++i)
      out.push_back(
          {fields[i].px_fname, static_cast<unsigned char>(fields[i].px_ftype), fields[i].px_flen});
    PX_close(doc);
  }
  PX_delete(doc);
  return out;
}

// pxlib's view of the table's .DB alone, copied away from its .MB.
struct PxView {
  std::vector<PxField> fields;
  testing_support::PxTable table;
};

PxView ReadWithPxlib(const fs::path& db) {
  TempDir alone;
  const fs::path copy = alone.path() / db.filename();
  fs::copy_file(db, copy);
  return {PxFields(copy.string()), testing_support::PxRead(copy.string())};
}

bool Blank(const testing_support::PxCell& c) {
  // pxlib shows some blanks as INT_MIN or as zero (its known faults).
  return c.null || (c.type == pxfAlpha && c.s.empty()) ||
         (c.type != pxfAlpha && (c.l == 0 || c.l == -2147483648L) && c.d == 0);
}

// pxlib's double shares storage with its text pointer, so text cells
// compare on their text only.
bool SameCell(const testing_support::PxCell& a, const testing_support::PxCell& b) {
  const bool text = a.type == pxfAlpha || a.type == pxfBCD || a.type == pxfBytes ||
                    (a.type >= pxfMemoBLOb && a.type <= pxfGraphic);
  if (a.null != b.null || a.type != b.type || a.s != b.s) return false;
  return text || (a.l == b.l && std::memcmp(&a.d, &b.d, sizeof a.d) == 0);  // NaN too
}

struct OracleCase {
  const char* fixture;
  const char* table;
  int field;  // field to modify (0-based), -1 for none
  FieldType type;
  std::int16_t units1;
  FieldType added_type = FieldType::kAlpha;  // of the appended field NOVO
  std::int16_t added_units = 12;
};

// Appends NOVO (Alpha 12 unless given) and, where given, changes one field:
// keyed and unkeyed tables, levels 3.0 to 7 (a 3.0 table raised to level 4
// by a memo), memos, BCD, bytes, times, 16 KiB blocks, encrypted tables.
const OracleCase kCases[] = {
    {"db/CUSTOMER.DB", "CUSTOMER", 1, FieldType::kAlpha, 60},
    {"db/AREACODES.DB", "AREACODES", -1, FieldType::kAlpha, 0},
    {"db/ORDERS.DB", "ORDERS", -1, FieldType::kAlpha, 0},
    {"db/CONTACTS.DB", "CONTACTS", -1, FieldType::kAlpha, 0},
    {"fields/date35.db", "date35", -1, FieldType::kAlpha, 0},
    {"fields/bcd.db", "bcd", -1, FieldType::kAlpha, 0},
    {"fields/bytes.db", "bytes", -1, FieldType::kAlpha, 0},
    {"fields/timestamp.db", "timestamp", -1, FieldType::kAlpha, 0},
    {"fields/memo.db", "memo", -1, FieldType::kAlpha, 0},
    {"fields/date4.db", "date4", -1, FieldType::kAlpha, 0},
    {"fields/time.db", "time", -1, FieldType::kAlpha, 0},
    {"db/GENERAL.DB", "GENERAL", -1, FieldType::kAlpha, 0},
    {"joins/C.DB", "C", 2, FieldType::kNumber, 0},
    {"encrypt/encrypted.db", "encrypted", -1, FieldType::kAlpha, 0},
    {"v30/CUSTOMER.DB", "CUSTOMER", 1, FieldType::kAlpha, 25},
    {"v30/EMPLOYEE.DB", "EMPLOYEE", 0, FieldType::kAlpha, 4},
    {"v30/KRENTAL.DB", "KRENTAL", 1, FieldType::kAlpha, 6},
    {"v30/AMOUNT.DB", "AMOUNT", -1, FieldType::kAlpha, 0},
    {"v30/CUSTOMER.DB", "CUSTOMER", -1, FieldType::kAlpha, 0, FieldType::kMemo, 20},
};

TEST(RestructureOracle, PxlibReadsTheNewFieldsAndTheSameRecords) {
  AM_REQUIRE_FIXTURES();
  for (const OracleCase& c : kCases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    const fs::path db = CopyFixture(c.fixture, dir.path());
    const PxView before = ReadWithPxlib(db);
    ASSERT_TRUE(before.table.ok);

    std::vector<RestructureField> request;
    {
      std::unique_ptr<Table> t;
      Result r = Table::Open(DefaultFileSystem(), dir.folder(), c.table, false, kPassword, &t);
      ASSERT_TRUE(r.ok()) << r.message();
      request = testing_support::UnchangedRequest(t->fields());
      if (c.field >= 0) {
        RestructureField& changed = request.at(static_cast<std::size_t>(c.field));
        changed.op = FieldOp::kModify;
        changed.physical_type = PhysicalType(c.type);
        changed.units1 = c.units1;
      }
    }
    request.push_back(
        testing_support::AddedField("NOVO", PhysicalType(c.added_type), c.added_units));
    const Result r =
        RestructureTable(DefaultFileSystem(), dir.folder(), c.table, request, kPassword);
    ASSERT_TRUE(r.ok()) << r.message();

    const PxView after = ReadWithPxlib(db);
    ASSERT_TRUE(after.table.ok);
    std::vector<PxField> expected_fields = before.fields;
    if (c.field >= 0) {
      PxField& changed = expected_fields[static_cast<std::size_t>(c.field)];
      changed.type = static_cast<unsigned char>(c.type);
      changed.length = c.type == FieldType::kAlpha ? c.units1 : FieldWidth({"", c.type, 0});
    }
    std::uint8_t added_size = 0;
    ASSERT_TRUE(SizeFromUnits(c.added_type, c.added_units, 0, &added_size));
    expected_fields.push_back({"NOVO", static_cast<int>(c.added_type), added_size});
    EXPECT_EQ(after.fields, expected_fields);

    ASSERT_EQ(after.table.rows.size(), before.table.rows.size());
    for (std::size_t i = 0; i < after.table.rows.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i + 1));
      const auto& old_row = before.table.rows[i];
      const auto& new_row = after.table.rows[i];
      ASSERT_EQ(new_row.size(), old_row.size() + 1);
      for (std::size_t k = 0; k < old_row.size(); ++k) {
        SCOPED_TRACE("field " + before.fields[k].name);
        if (static_cast<int>(k) == c.field && c.type == FieldType::kNumber) {
          // A Long made Number: the same value, now as a double.
          EXPECT_EQ(Blank(new_row[k]), Blank(old_row[k]));
          if (!Blank(old_row[k])) {
            EXPECT_EQ(new_row[k].d, static_cast<double>(old_row[k].l));
          }
        } else {
          EXPECT_TRUE(SameCell(new_row[k], old_row[k]))
              << "pxlib before: " << old_row[k].s << " " << old_row[k].l << " " << old_row[k].d
              << "; after: " << new_row[k].s << " " << new_row[k].l << " " << new_row[k].d;
        }
      }
      EXPECT_TRUE(Blank(new_row.back()));
    }
  }
}

}  // namespace
}  // namespace engine
