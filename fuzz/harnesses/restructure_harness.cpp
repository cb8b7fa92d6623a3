// Restructuring a damaged table: a fuzzed family (.DB, .MB, .PX) is given a
// new field list (a field appended, the first Alpha field widened or
// narrowed, or the first Number field made a Long integer), as the update
// run would ask. A restructure that fails must leave every file of the
// family byte-identical and nothing temporary; one that succeeds must leave
// a table that opens and reads back with as many records as before.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/table/table.h"
#include "fuzz/harnesses/harnesses.h"
#include "fuzz/harnesses/scratch.h"

namespace fuzz {

void CheckErrorNamesFile(const engine::Result& r);

namespace {

std::map<std::string, std::string> FolderBytes() {
  std::map<std::string, std::string> files;
  for (const std::string& name : ScratchEntries()) {
    std::ifstream in(ScratchFolder() + name, std::ios::binary);
    files[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Counts the records a plain read gets through; -1 (and the error in
// *why) when the read fails.
long CountRecords(engine::FileSystem& fs, std::vector<engine::FieldDesc>* fields,
                  std::string* why) {
  auto fail = [&](const engine::Result& r) {
    *why = r.message();
    return -1L;
  };
  std::unique_ptr<engine::Table> table;
  engine::Result r = engine::Table::Open(fs, ScratchFolder(), "T", false, {}, &table);
  if (!r.ok()) return fail(r);
  if (fields) *fields = table->fields();
  std::unique_ptr<engine::RecordCursor> cursor;
  if (!(r = table->NewCursor(&cursor)).ok()) return fail(r);
  long n = 0;
  for (;;) {
    bool has = false;
    if (!(r = cursor->Next(&has)).ok()) return fail(r);
    if (!has) return n;
    for (int i = 0; i < static_cast<int>(table->fields().size()); ++i) {
      engine::Value v;
      if (!(r = table->ReadValue(cursor->record(), i, &v)).ok()) return fail(r);
    }
    ++n;
  }
}

std::vector<engine::RestructureField> Plan(const std::vector<engine::FieldDesc>& fields,
                                           std::uint8_t how) {
  std::vector<engine::RestructureField> plan;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    engine::RestructureField f;
    f.old_number = static_cast<int>(i + 1);
    plan.push_back(f);
  }
  const int kind = how % 4;
  for (std::size_t i = 0; i < fields.size() && kind != 0; ++i) {
    const engine::FieldType want =
        kind == 3 ? engine::FieldType::kNumber : engine::FieldType::kAlpha;
    if (fields[i].type != want) continue;
    engine::RestructureField& f = plan[i];
    f.op = engine::FieldOp::kModify;
    f.name = fields[i].name;
    if (kind == 3) {
      f.physical_type = engine::PhysicalType(engine::FieldType::kLong);
    } else {
      f.physical_type = engine::PhysicalType(engine::FieldType::kAlpha);
      f.units1 = kind == 1 ? 255 : 1;
    }
    return plan;
  }
  engine::RestructureField add;
  add.op = engine::FieldOp::kAdd;
  add.name = "EXTRA";
  add.physical_type = engine::PhysicalType(engine::FieldType::kAlpha);
  add.units1 = 8;
  plan.push_back(add);
  return plan;
}

}  // namespace

int FuzzRestructure(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t how = size > 0 ? data[0] : 0;
  const std::vector<Part> parts =
      SplitParts(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0, 3);
  ResetScratch();
  const char* const names[] = {"T.DB", "T.MB", "T.PX"};
  for (int i = 0; i < 3; ++i)
    if (parts[static_cast<std::size_t>(i)].present &&
        (i == 0 || !parts[static_cast<std::size_t>(i)].bytes.empty()))
      WriteScratchFile(names[i], parts[static_cast<std::size_t>(i)].bytes);
  engine::FileSystem& fs = engine::DefaultFileSystem();

  std::vector<engine::FieldDesc> fields;
  std::string why;
  const long before = CountRecords(fs, &fields, &why);
  if (fields.empty()) {
    ResetScratch();
    return 0;
  }
  const std::map<std::string, std::string> original = FolderBytes();
  engine::Result r = engine::RestructureTable(fs, ScratchFolder(), "T", Plan(fields, how));
  if (!r.ok()) {
    CheckErrorNamesFile(r);
    FUZZ_CHECK(FolderBytes() == original,
               "a failed restructure changed the family\n" + r.message());
  } else if (FolderBytes() != original) {
    // (A field list equal to the current one rewrites nothing, whatever
    // state the table is in.)
    const long after = CountRecords(fs, nullptr, &why);
    FUZZ_CHECK(after >= 0, "a restructure that succeeded left a table that does not read\n" + why +
                               (before < 0 ? "\n(the old table did not read either)" : ""));
    if (before >= 0) FUZZ_CHECK(after == before, "a restructure that succeeded lost records");
    for (const std::string& name : ScratchEntries())
      FUZZ_CHECK(name.find(".~") == std::string::npos, "a restructure left " + name);
  }
  ResetScratch();
  return 0;
}

}  // namespace fuzz
