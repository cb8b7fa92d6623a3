// The family replacement journal: a fuzzed journal beside a family with old
// and temporary files, recovered as the next open would. When the input's
// first byte is odd the harness seals the rest as a complete journal (the
// closing line with the right count and checksum) so that the fuzzer
// reaches the roll-forward. Recovery must stay inside the folder, touch no
// other table's files, and leave no temporary file when it succeeds.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/io/file_system.h"
#include "engine/table/family_journal.h"
#include "fuzz/harnesses/harnesses.h"
#include "fuzz/harnesses/scratch.h"

namespace fuzz {
namespace {

bool IsTemporary(const std::string& name) {
  return name.size() > 3 && (name[0] == 'T' || name[0] == 't') && name[1] == '.' && name[2] == '~';
}

}  // namespace

int FuzzFamilyJournal(const std::uint8_t* data, std::size_t size) {
  ResetScratch();
  std::string journal(reinterpret_cast<const char*>(data), size);
  if (!journal.empty() && (journal[0] & 1)) journal = engine::SealJournal(journal.substr(1));
  for (const char* name : {"T.DB", "T.PX", "T.~DB", "T.~PX", "T.~MB", "OTHER.DB", "OTHER.~DB"})
    WriteScratchFile(name, name);
  WriteScratchFile("T.~JNL", journal);

  engine::Result r = engine::RecoverFamily(engine::DefaultFileSystem(), ScratchFolder(), "T");
  const std::vector<std::string> after = ScratchEntries();
  bool other = false, other_temp = false;
  for (const std::string& name : after) {
    other = other || name == "OTHER.DB";
    other_temp = other_temp || name == "OTHER.~DB";
    if (r.ok()) FUZZ_CHECK(!IsTemporary(name), "recovery left a temporary file: " + name);
  }
  if (!r.ok()) FUZZ_CHECK(!r.message().empty(), "a recovery error without a message");
  FUZZ_CHECK(other && other_temp, "recovering table T changed the files of another table");
  ResetScratch();
  return 0;
}

}  // namespace fuzz
