// The .VAL file: a fuzzed .VAL beside a fuzzed .DB whose fields it
// describes, rewritten for a new field list as a restructure does (a field
// appended, or the first Alpha field widened or narrowed; the table's level
// kept or raised to 4). A rewrite that
// succeeds must give a file that can itself be rewritten again; one that
// fails must leave no new file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/io/file_system.h"
#include "engine/restructure/val_file.h"
#include "engine/table/table.h"
#include "fuzz/harnesses/harnesses.h"
#include "fuzz/harnesses/scratch.h"

namespace fuzz {

void CheckErrorNamesFile(const engine::Result& r);

namespace {

std::vector<engine::FieldDesc> NewFields(std::vector<engine::FieldDesc> fields, std::uint8_t how) {
  if ((how & 3) == 0 || fields.empty() || fields.size() >= engine::kMaxFields) {
    fields.push_back({"EXTRA", engine::FieldType::kAlpha, 10});
    return fields;
  }
  for (engine::FieldDesc& f : fields) {
    if (f.type != engine::FieldType::kAlpha) continue;
    f.size = (how & 3) == 1 ? 255 : 1;
    break;
  }
  return fields;
}

}  // namespace

int FuzzValFile(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t how = size > 0 ? data[0] : 0;
  const std::vector<Part> parts =
      SplitParts(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0, 2);
  ResetScratch();
  engine::FileSystem& fs = engine::DefaultFileSystem();
  if (parts[0].present) WriteScratchFile("T.DB", parts[0].bytes);
  if (parts[1].present) WriteScratchFile("T.VAL", parts[1].bytes);

  std::vector<engine::FieldDesc> old_fields;
  {
    std::unique_ptr<engine::Table> table;
    engine::Result r = engine::Table::Open(fs, ScratchFolder(), "T", false, {}, &table);
    if (!r.ok()) {
      CheckErrorNamesFile(r);
      ResetScratch();
      return 0;
    }
    old_fields = table->fields();
  }
  const std::vector<engine::FieldDesc> new_fields = NewFields(old_fields, how);
  const std::string old_path = ScratchFolder() + "T.VAL";
  const std::string new_path = ScratchFolder() + "T.~VAL";
  // Alternately the table keeps its level and is raised to level 4 (the
  // 3.x layout becomes the later one).
  engine::restructure::ValTarget target;
  target.fields = new_fields;
  target.structure_counter = how;
  target.level = (how & 4) != 0 ? engine::kLevel4 : engine::kLevel30;
  target.table_name = "T.DB";
  engine::Result r =
      engine::restructure::RewriteValFile(fs, old_path, new_path, old_fields, target);
  if (!r.ok()) {
    CheckErrorNamesFile(r);
    FUZZ_CHECK(!fs.IsFile(new_path), "a failed .VAL rewrite left its new file\n" + r.message());
  } else {
    const std::string again = ScratchFolder() + "T.~VA2";
    r = engine::restructure::RewriteValFile(fs, new_path, again, new_fields, target);
    FUZZ_CHECK(r.ok(), "a .VAL the engine wrote cannot be read back\n" + r.message());
  }
  ResetScratch();
  return 0;
}

}  // namespace fuzz
