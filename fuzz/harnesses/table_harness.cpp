// Table families: a fuzzed .DB alone, a .DB with a fuzzed .MB, and both
// with a fuzzed .PX. Every record is read and every field decoded, blobs
// included; a damaged file must give an error that names it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/value.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "fuzz/harnesses/harnesses.h"
#include "fuzz/harnesses/scratch.h"

namespace fuzz {

// Errors that say a file is damaged must name a file of the work folder.
void CheckErrorNamesFile(const engine::Result& r) {
  FUZZ_CHECK(!r.message().empty(), "an error without a message");
  const engine::Code c = r.code();
  if (c == engine::Code::kHeaderCorrupt || c == engine::Code::kFileCorrupt ||
      c == engine::Code::kMemoCorrupt || c == engine::Code::kIndexCorrupt ||
      c == engine::Code::kValFileCorrupt) {
    FUZZ_CHECK(r.message().find(ScratchFolder()) != std::string::npos,
               "a corrupt-file error that names no file:\n" + r.message());
  }
}

// Opens table T of the work folder and decodes every field of every record.
engine::Result ReadWholeTable(engine::FileSystem& fs, const std::string& stem) {
  std::unique_ptr<engine::Table> table;
  engine::Result opened = engine::Table::Open(fs, ScratchFolder(), stem, false, {}, &table);
  // The encrypted fixtures share one password: with it the fuzzer reaches
  // the decryption of blocks and blobs.
  if (opened.code() == engine::Code::kPasswordRequired)
    opened = engine::Table::Open(fs, ScratchFolder(), stem, false, "123", &table);
  ENGINE_RETURN_IF_ERROR(opened);
  std::unique_ptr<engine::RecordCursor> cursor;
  ENGINE_RETURN_IF_ERROR(table->NewCursor(&cursor));
  const int field_count = static_cast<int>(table->fields().size());
  std::uint64_t seen = 0;
  for (;;) {
    bool has = false;
    ENGINE_RETURN_IF_ERROR(cursor->Next(&has));
    if (!has) break;
    ++seen;
    FUZZ_CHECK(seen <= table->record_count(),
               "the cursor returned more records than the header has");
    for (int i = 0; i < field_count; ++i) {
      engine::Value value;
      engine::Result r = table->ReadValue(cursor->record(), i, &value);
      if (!r.ok()) return r;
    }
  }
  return engine::Result::Ok();
}

namespace {

int RunFamily(const std::vector<Part>& parts, const char* const* extensions) {
  ResetScratch();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].present) WriteScratchFile(std::string("T") + extensions[i], parts[i].bytes);
  }
  engine::Result r = ReadWholeTable(engine::DefaultFileSystem(), "T");
  if (!r.ok()) CheckErrorNamesFile(r);
  ResetScratch();
  return 0;
}

}  // namespace

int FuzzTable(const std::uint8_t* data, std::size_t size) {
  static const char* const kExtensions[] = {".DB"};
  return RunFamily(SplitParts(data, size, 1), kExtensions);
}

int FuzzBlobFile(const std::uint8_t* data, std::size_t size) {
  static const char* const kExtensions[] = {".DB", ".MB"};
  return RunFamily(SplitParts(data, size, 2), kExtensions);
}

}  // namespace fuzz
