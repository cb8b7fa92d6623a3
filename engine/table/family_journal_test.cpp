#include "engine/table/family_journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "engine/io/file_system.h"
#include "testing/faulty_file_system.h"
#include "testing/test_support.h"

namespace engine {
namespace {

using testing_support::FaultyFileSystem;
using testing_support::TempDir;

std::map<std::string, std::string> ReadFolder(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

void Write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// An old family T.DB/T.PX/T.X02 and a new one in temporary files that
// replaces .DB and .PX, adds .MB and drops the index.
struct Families {
  std::map<std::string, std::string> old_state, new_state;
  std::vector<FamilyRename> renames{{"T.~DB", "T.DB"}, {"T.~PX", "T.PX"}, {"T.~MB", "T.MB"}};
  std::vector<std::string> removals{"T.X02"};

  explicit Families(const std::filesystem::path& dir) {
    Write(dir / "T.DB", "old db");
    Write(dir / "T.PX", "old px");
    Write(dir / "T.X02", "old index");
    Write(dir / "OTHER.DB", "untouched");
    old_state = ReadFolder(dir);
    new_state = {
        {"T.DB", "new db"}, {"T.PX", "new px"}, {"T.MB", "new mb"}, {"OTHER.DB", "untouched"}};
    Write(dir / "T.~DB", "new db");
    Write(dir / "T.~PX", "new px");
    Write(dir / "T.~MB", "new mb");
  }
};

TEST(ReplaceFamily, PutsTheNewFamilyInPlaceAndLeavesNothingBehind) {
  TempDir dir;
  Families f(dir.path());
  ASSERT_TRUE(ReplaceFamily(DefaultFileSystem(), dir.folder(), "T", f.renames, f.removals).ok());
  EXPECT_EQ(ReadFolder(dir.path()), f.new_state);
  ASSERT_TRUE(RecoverFamily(DefaultFileSystem(), dir.folder(), "t").ok());
  EXPECT_EQ(ReadFolder(dir.path()), f.new_state);
}

TEST(RecoverFamily, DropsTemporaryFilesWithoutAJournal) {
  TempDir dir;
  Families f(dir.path());
  Write(dir.path() / "T.~.X02", "new index");
  ASSERT_TRUE(RecoverFamily(DefaultFileSystem(), dir.folder(), "t").ok());
  EXPECT_EQ(ReadFolder(dir.path()), f.old_state);
}

TEST(RecoverFamily, TreatsATornJournalAsNeverWritten) {
  TempDir dir;
  Families f(dir.path());
  Write(dir.path() / "T.~JNL", "AMFAMILYJOURNAL 1\nR T.~DB\tT.DB\nR T.~P");
  ASSERT_TRUE(RecoverFamily(DefaultFileSystem(), dir.folder(), "T").ok());
  EXPECT_EQ(ReadFolder(dir.path()), f.old_state);
}

TEST(RecoverFamily, RefusesJournalNamesOutsideTheFolder) {
  TempDir dir;
  Families f(dir.path());
  // A journal whose checksum holds but which names a file outside the
  // folder is not trusted: nothing is renamed.
  Write(dir.path() / "T.~JNL", SealJournal("R ../T.~DB\tT.DB\n"));
  ASSERT_TRUE(RecoverFamily(DefaultFileSystem(), dir.folder(), "T").ok());
  EXPECT_EQ(ReadFolder(dir.path()), f.old_state);
}

// A crash at every step of the replacement, then the next open's recovery:
// the folder holds exactly the old or exactly the new family.
TEST(ReplaceFamily, CrashAtAnyStepLeavesTheOldOrTheNewFamily) {
  bool saw_old = false, saw_new = false;
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE("crash at mutating operation " + std::to_string(k));
    TempDir dir;
    Families f(dir.path());
    const int code = testing_support::CrashAt(k, [&](FileSystem& fs) {
      return ReplaceFamily(fs, dir.folder(), "T", f.renames, f.removals);
    });
    ASSERT_TRUE(code == 0 || code == testing_support::kCrashExitStatus) << code;
    ASSERT_TRUE(RecoverFamily(DefaultFileSystem(), dir.folder(), "T").ok());
    const auto state = ReadFolder(dir.path());
    if (state == f.old_state) {
      saw_old = true;
    } else {
      EXPECT_EQ(state, f.new_state);
      saw_new = true;
    }
    if (code == 0) break;
  }
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

// The steps run in their fixed order whatever order the journal lists them
// in: the old index files that have no successor (an index the change drops)
// first, then .MB, .PX and .DB, the .VAL, the Y before the X file of each
// index, and an old .MB without successor last.
TEST(ReplaceFamily, RenamesAndRemovesInTheirFixedOrder) {
  TempDir dir;
  for (const char* name : {"T.DB", "T.PX", "T.MB", "T.VAL", "T.X03", "T.Y03"})
    Write(dir.path() / name, "old");
  for (const char* name : {"T.~DB", "T.~PX", "T.~VAL", "T.~X02", "T.~Y02"})
    Write(dir.path() / name, "new");
  const std::vector<FamilyRename> renames = {{"T.~X02", "T.X02"},
                                             {"T.~VAL", "T.VAL"},
                                             {"T.~DB", "T.DB"},
                                             {"T.~Y02", "T.Y02"},
                                             {"T.~PX", "T.PX"}};
  const std::vector<std::string> removals = {"T.MB", "T.X03", "T.Y03"};
  FaultyFileSystem fs(DefaultFileSystem());
  std::vector<std::string> trace;
  fs.TraceInto(&trace);
  ASSERT_TRUE(ReplaceFamily(fs, dir.folder(), "T", renames, removals).ok());
  std::vector<std::string> steps;
  for (const std::string& op : trace) {
    if (op.rfind("rename ", 0) != 0 && op.rfind("remove ", 0) != 0) continue;
    const std::string name = std::filesystem::path(op.substr(7)).filename().string();
    if (name != "T.~JNL") steps.push_back(op.substr(0, 7) + name);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"remove T.X03", "remove T.Y03", "rename T.~PX",
                                             "rename T.~DB", "rename T.~VAL", "rename T.~Y02",
                                             "rename T.~X02", "remove T.MB"}));
}

}  // namespace
}  // namespace engine
