// Secondary indexes: a fuzzed X/Y pair beside a fuzzed .DB and .PX. The
// input's first two bytes name the pair (T.X02/T.Y02, T.XG0/T.YG0, ...;
// other bytes give G0), the rest holds the four files. The indexes are
// found, their headers read, and each is checked against the records.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "fuzz/harnesses/harnesses.h"
#include "fuzz/harnesses/scratch.h"

namespace fuzz {

void CheckErrorNamesFile(const engine::Result& r);

namespace {

std::string IndexSuffix(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return "G0";
  const char a = static_cast<char>(data[0]);
  const char b = static_cast<char>(data[1]);
  const bool hex_a = std::isxdigit(static_cast<unsigned char>(a)) != 0;
  const bool hex_b = std::isxdigit(static_cast<unsigned char>(b)) != 0;
  if ((hex_a || a == 'G') && hex_b) return std::string{a, b};
  return "G0";
}

}  // namespace

int FuzzSecondaryIndex(const std::uint8_t* data, std::size_t size) {
  const std::string suffix = IndexSuffix(data, size);
  const std::size_t skip = size < 2 ? size : 2;
  const std::vector<Part> parts = SplitParts(data + skip, size - skip, 4);
  ResetScratch();
  const std::string names[] = {"T.DB", "T.PX", "T.X" + suffix, "T.Y" + suffix};
  for (int i = 0; i < 4; ++i) {
    if (parts[static_cast<std::size_t>(i)].present)
      WriteScratchFile(names[i], parts[static_cast<std::size_t>(i)].bytes);
  }
  engine::FileSystem& fs = engine::DefaultFileSystem();
  std::vector<engine::SecondaryIndexFiles> indexes;
  engine::Result r = engine::FindSecondaryIndexes(fs, ScratchFolder(), "T", &indexes);
  if (!r.ok()) {
    CheckErrorNamesFile(r);
  } else {
    for (const engine::SecondaryIndexFiles& index : indexes) {
      r = engine::CheckSecondaryIndex(fs, ScratchFolder(), "T", index);
      if (!r.ok()) CheckErrorNamesFile(r);
    }
  }
  ResetScratch();
  return 0;
}

}  // namespace fuzz
