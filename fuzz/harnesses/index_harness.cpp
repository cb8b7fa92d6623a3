// Index files: a fuzzed .PX beside a fuzzed .DB. The index file is read on
// its own (header, tree, level-1 entries) and the table is opened and read
// with it in place.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/header.h"
#include "engine/io/file_system.h"
#include "engine/table/primary_index.h"
#include "fuzz/harnesses/harnesses.h"
#include "fuzz/harnesses/scratch.h"

namespace fuzz {

void CheckErrorNamesFile(const engine::Result& r);
engine::Result ReadWholeTable(engine::FileSystem& fs, const std::string& stem);

int FuzzPrimaryIndex(const std::uint8_t* data, std::size_t size) {
  const std::vector<Part> parts = SplitParts(data, size, 2);
  ResetScratch();
  if (parts[0].present) WriteScratchFile("T.DB", parts[0].bytes);
  if (parts[1].present) WriteScratchFile("T.PX", parts[1].bytes);
  engine::FileSystem& fs = engine::DefaultFileSystem();

  engine::TableHeader header;
  std::vector<engine::IndexEntry> leaves;
  engine::Result r = engine::ReadIndexFile(fs, ScratchFolder() + "T.PX", &header, &leaves);
  if (!r.ok()) CheckErrorNamesFile(r);

  r = ReadWholeTable(fs, "T");
  if (!r.ok()) CheckErrorNamesFile(r);
  ResetScratch();
  return 0;
}

}  // namespace fuzz
