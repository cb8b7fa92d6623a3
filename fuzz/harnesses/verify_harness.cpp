// Verifying a fuzzed table family (.DB, .MB, .PX, .X02, .Y02 and .VAL):
// whatever the files hold, verify ends with a list of one-line problems and
// leaves every file as it was.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/file_system.h"
#include "engine/tools/verify.h"
#include "fuzz/harnesses/harnesses.h"
#include "fuzz/harnesses/scratch.h"

namespace fuzz {
namespace {

std::string ReadScratchFile(const std::string& name) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  std::unique_ptr<engine::File> file;
  std::uint64_t size = 0;
  if (!fs.Open(ScratchFolder() + name, engine::OpenMode::kRead, &file).ok() ||
      !file->Size(&size).ok())
    return "<unreadable>";
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 && !file->ReadAt(0, bytes.data(), bytes.size()).ok()) return "<unreadable>";
  return bytes;
}

}  // namespace

int FuzzVerify(const std::uint8_t* data, std::size_t size) {
  static const char* const kExtensions[] = {".DB", ".MB", ".PX", ".X02", ".Y02", ".VAL"};
  constexpr std::size_t kParts = sizeof kExtensions / sizeof kExtensions[0];
  const std::vector<Part> parts = SplitParts(data, size, kParts);
  ResetScratch();
  for (std::size_t i = 0; i < kParts; ++i)
    if (parts[i].present) WriteScratchFile(std::string("T") + kExtensions[i], parts[i].bytes);
  std::vector<std::string> problems;
  const engine::Result r =
      engine::VerifyTable(engine::DefaultFileSystem(), ScratchFolder(), "T", "123", &problems);
  FUZZ_CHECK(r.ok(), "verify failed instead of reporting a problem:\n" + r.message());
  for (const std::string& problem : problems) {
    FUZZ_CHECK(!problem.empty(), "an empty problem");
    FUZZ_CHECK(problem.find('\n') == std::string::npos, "a problem on several lines:\n" + problem);
  }
  for (std::size_t i = 0; i < kParts; ++i) {
    if (!parts[i].present) continue;
    FUZZ_CHECK(ReadScratchFile(std::string("T") + kExtensions[i]) == parts[i].bytes,
               std::string("verify changed T") + kExtensions[i]);
  }
  FUZZ_CHECK(ScratchEntries().size() ==
                 static_cast<std::size_t>(std::count_if(parts.begin(), parts.end(),
                                                        [](const Part& p) { return p.present; })),
             "verify left a file behind");
  ResetScratch();
  return 0;
}

}  // namespace fuzz
