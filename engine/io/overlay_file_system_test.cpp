#include "engine/io/overlay_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "engine/restructure/restructure.h"
#include "engine/table/table.h"
#include "testing/test_support.h"

namespace engine {
namespace {

using testing_support::TempDir;
namespace stdfs = std::filesystem;

// Every file of `dir` with its bytes.
std::map<std::string, std::vector<std::uint8_t>> Snapshot(const stdfs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : stdfs::directory_iterator(dir))
    files[entry.path().filename().string()] = testing_support::ReadBytes(entry.path());
  return files;
}

std::string ReadAll(FileSystem& fs, const std::string& path) {
  std::unique_ptr<File> file;
  EXPECT_TRUE(fs.Open(path, OpenMode::kRead, &file).ok()) << path;
  if (!file) return {};
  std::uint64_t size = 0;
  EXPECT_TRUE(file->Size(&size).ok());
  std::string text(size, '\0');
  EXPECT_TRUE(file->ReadAt(0, text.data(), text.size()).ok());
  return text;
}

void WriteAll(FileSystem& fs, const std::string& path, const std::string& text, OpenMode mode) {
  std::unique_ptr<File> file;
  ASSERT_TRUE(fs.Open(path, mode, &file).ok()) << path;
  ASSERT_TRUE(file->WriteAt(0, text.data(), text.size()).ok());
}

std::vector<std::string> Listed(FileSystem& fs, const std::string& dir) {
  std::vector<std::string> names;
  EXPECT_TRUE(fs.ListDir(dir, &names).ok());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OverlayFileSystem, WritesRenamesAndRemovalsStayInMemory) {
  TempDir dir;
  testing_support::WriteBytes(dir.path() / "A.DB", {'a', 'b', 'c'});
  testing_support::WriteBytes(dir.path() / "B.PX", {'x'});
  const auto before = Snapshot(dir.path());
  OverlayFileSystem overlay(DefaultFileSystem());
  const std::string f = dir.folder();

  WriteAll(overlay, f + "A.DB", "Z", OpenMode::kReadWrite);
  EXPECT_EQ(ReadAll(overlay, f + "A.DB"), "Zbc");
  WriteAll(overlay, f + "N.~DB", "new", OpenMode::kCreateNew);
  std::unique_ptr<File> again;
  // A new file or scratch file is refused over a file made in memory and
  // over one of the base.
  for (const OpenMode mode : {OpenMode::kCreateNew, OpenMode::kCreateScratch})
    for (const char* name : {"N.~DB", "B.PX"})
      EXPECT_EQ(overlay.Open(f + name, mode, &again).code(), Code::kTableExists) << name;
  ASSERT_TRUE(overlay.Rename(f + "N.~DB", f + "N.DB").ok());
  ASSERT_TRUE(overlay.Rename(f + "A.DB", f + "C.DB").ok());
  ASSERT_TRUE(overlay.Remove(f + "B.PX").ok());

  EXPECT_EQ(Listed(overlay, f), (std::vector<std::string>{"C.DB", "N.DB"}));
  EXPECT_EQ(ReadAll(overlay, f + "C.DB"), "Zbc");
  EXPECT_EQ(ReadAll(overlay, f + "N.DB"), "new");
  EXPECT_FALSE(overlay.IsFile(f + "A.DB"));
  EXPECT_FALSE(overlay.IsFile(f + "B.PX"));
  EXPECT_EQ(overlay.Open(f + "B.PX", OpenMode::kRead, &again).code(), Code::kNoSuchFile);
  EXPECT_EQ(overlay.Remove(f + "B.PX").code(), Code::kNoSuchFile);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(OverlayFileSystem, LocksOfBaseFilesConflictWithRealHolders) {
  TempDir dir;
  testing_support::WriteBytes(dir.path() / "A.DB", {'a'});
  std::unique_ptr<File> holder;
  ASSERT_TRUE(DefaultFileSystem().Open(dir.folder() + "A.DB", OpenMode::kReadWrite, &holder).ok());
  ASSERT_TRUE(holder->Lock(LockKind::kShared).ok());
  {
    OverlayFileSystem overlay(DefaultFileSystem());
    std::unique_ptr<File> file;
    ASSERT_TRUE(overlay.Open(dir.folder() + "A.DB", OpenMode::kReadWrite, &file).ok());
    EXPECT_EQ(file->Lock(LockKind::kExclusive).code(), Code::kFileBusy);
    EXPECT_TRUE(file->Lock(LockKind::kShared).ok());
    // Still tied to the real file after a write moved its content to memory.
    ASSERT_TRUE(file->WriteAt(0, "b", 1).ok());
    EXPECT_EQ(file->Lock(LockKind::kExclusive).code(), Code::kFileBusy);
  }
  ASSERT_TRUE(holder->Unlock().ok());
  // The overlay's files are closed: nothing of it holds the file any more.
  EXPECT_TRUE(holder->Lock(LockKind::kExclusive).ok());
}

TEST(OverlayFileSystem, RefusesChangesInAFolderThatIsNotWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  testing_support::WriteBytes(dir.path() / "A.DB", {'a'});
  ::chmod(dir.path().c_str(), 0555);
  OverlayFileSystem overlay(DefaultFileSystem());
  std::unique_ptr<File> file;
  EXPECT_EQ(overlay.Open(dir.folder() + "N.DB", OpenMode::kCreateNew, &file).code(),
            Code::kFileNoAccess);
  EXPECT_EQ(overlay.Remove(dir.folder() + "A.DB").code(), Code::kFileNoAccess);
  EXPECT_EQ(overlay.Rename(dir.folder() + "A.DB", dir.folder() + "B.DB").code(),
            Code::kFileNoAccess);
  ::chmod(dir.path().c_str(), 0755);
}

// The engine's whole restructure runs through the overlay: the overlay then
// holds the new table and the disk the old one, byte for byte.
TEST(OverlayFileSystem, RestructureThroughTheOverlayLeavesTheDiskAlone) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  testing_support::CopyFixture("db/CUSTOMER.DB", dir.path());
  const auto before = Snapshot(dir.path());
  OverlayFileSystem overlay(DefaultFileSystem());
  std::unique_ptr<Table> table;
  ASSERT_TRUE(Table::Open(overlay, dir.folder(), "CUSTOMER", false, "", &table).ok());
  std::vector<RestructureField> fields;
  for (std::size_t i = 0; i < table->fields().size(); ++i) {
    RestructureField f;
    f.old_number = static_cast<int>(i) + 1;
    fields.push_back(f);
  }
  RestructureField added;
  added.op = FieldOp::kAdd;
  added.name = "NOVO";
  added.physical_type = 0x101;
  added.units1 = 12;
  fields.push_back(added);
  const std::uint32_t records = table->record_count();
  table.reset();

  Result r = RestructureTable(overlay, dir.folder(), "CUSTOMER", fields);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(Table::Open(overlay, dir.folder(), "CUSTOMER", false, "", &table).ok());
  EXPECT_EQ(table->fields().back().name, "NOVO");
  EXPECT_EQ(table->record_count(), records);
  table.reset();
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// A plan meets what the run meets on the disk: a table file that is a
// link, and another program's lock on a lock file.
TEST(OverlayFileSystem, SeesLinksAndOtherProgramsLocksOnTheDisk) {
  TempDir dir;
  testing_support::WriteBytes(dir.path() / "REAL.DB", {0x78});
  stdfs::create_symlink(dir.path() / "REAL.DB", dir.path() / "T.DB");
  testing_support::WriteBytes(dir.path() / "PARADOX.LCK", {});
  OverlayFileSystem overlay(DefaultFileSystem());
  FileAttributes attributes;
  ASSERT_TRUE(overlay.GetAttributes(dir.folder() + "T.DB", &attributes).ok());
  EXPECT_EQ(attributes.kind, FileAttributes::Kind::kLink);
  bool held = true;
  ASSERT_TRUE(overlay.LockHeldByOther(dir.folder() + "PARADOX.LCK", &held).ok());
  EXPECT_FALSE(held);
  const int fd = ::open((dir.path() / "PARADOX.LCK").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process: the flock is someone else's there.
    OverlayFileSystem other(DefaultFileSystem());
    bool seen = false;
    const bool ok = other.LockHeldByOther(dir.folder() + "PARADOX.LCK", &seen).ok();
    _exit(ok && seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fd);
  // A file made in memory is nobody else's.
  std::unique_ptr<File> made;
  ASSERT_TRUE(overlay.Open(dir.folder() + "NEW.DB", OpenMode::kCreateNew, &made).ok());
  ASSERT_TRUE(overlay.GetAttributes(dir.folder() + "NEW.DB", &attributes).ok());
  EXPECT_EQ(attributes.kind, FileAttributes::Kind::kFile);
}

// The process's resident memory in KiB.
std::uint64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// A file past the memory budget moves to the temporary folder: its bytes
// read back as written, the process grows by far less than the file, and
// nothing appears in the folder.
TEST(OverlayFileSystem, LargeFilesLeaveMemory) {
  TempDir dir;
  OverlayFileSystem overlay(DefaultFileSystem());
  const std::uint64_t before = ResidentKiB();
  std::unique_ptr<File> file;
  ASSERT_TRUE(overlay.Open(dir.folder() + "BIG.~DB", OpenMode::kCreateNew, &file).ok());
  std::string piece(1u << 20, '\0');
  for (std::uint64_t i = 0; i < 96; ++i) {
    std::fill(piece.begin(), piece.end(), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(file->WriteAt(i << 20, piece.data(), piece.size()).ok());
  }
  EXPECT_LT(ResidentKiB() - before, 48u * 1024);
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 96u << 20);
  char bytes[3] = {};
  ASSERT_TRUE(file->ReadAt((50u << 20) - 1, bytes, 2).ok());
  EXPECT_EQ(std::string(bytes, 2),
            std::string(1, static_cast<char>('a' + 49 % 26)) + static_cast<char>('a' + 50 % 26));
  EXPECT_FALSE(file->ReadAt(size - 1, bytes, 2).ok());
  ASSERT_TRUE(file->Truncate(10).ok());
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 10u);
  file.reset();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Held in part, a file keeps its size and its first bytes; a read past them
// is refused and named, and from then on nothing opens. A path kept whole
// holds all its bytes.
TEST(OverlayFileSystem, PartlyHeldFilesNameWhatWasReadPastTheirHeldBytes) {
  TempDir dir;
  OverlayFileSystem overlay(DefaultFileSystem());
  overlay.HoldOnly(4096, {dir.folder() + "KEPT.DB"});
  std::unique_ptr<File> big;
  std::unique_ptr<File> kept;
  ASSERT_TRUE(overlay.Open(dir.folder() + "BIG.~DB", OpenMode::kCreateNew, &big).ok());
  ASSERT_TRUE(overlay.Open(dir.folder() + "KEPT.DB", OpenMode::kCreateNew, &kept).ok());
  const std::string text(10000, 'x');
  for (File* file : {big.get(), kept.get()}) {
    ASSERT_TRUE(file->WriteAt(0, "head", 4).ok());
    ASSERT_TRUE(file->WriteAt(4000, text.data(), text.size()).ok());
    ASSERT_TRUE(file->WriteAt(2, "AD", 2).ok());
  }
  ASSERT_TRUE(overlay.Rename(dir.folder() + "BIG.~DB", dir.folder() + "BIG.DB").ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(big->Size(&size).ok());
  EXPECT_EQ(size, 14000u);
  char bytes[100] = {};
  ASSERT_TRUE(big->ReadAt(0, bytes, 4).ok());
  EXPECT_EQ(std::string(bytes, 4), "heAD");
  ASSERT_TRUE(big->ReadAt(3996, bytes, 100).ok());
  EXPECT_EQ(std::string(bytes + 4, 96), std::string(96, 'x'));
  ASSERT_TRUE(kept->ReadAt(13900, bytes, 100).ok());
  EXPECT_EQ(std::string(bytes, 100), std::string(100, 'x'));
  EXPECT_TRUE(overlay.missed().empty());

  EXPECT_FALSE(big->ReadAt(4090, bytes, 10).ok());
  EXPECT_EQ(overlay.missed(), std::set<std::string>{dir.folder() + "BIG.~DB"});
  std::unique_ptr<File> again;
  EXPECT_FALSE(overlay.Open(dir.folder() + "KEPT.DB", OpenMode::kRead, &again).ok());
  big.reset();
  kept.reset();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file whose writer gives only its head: made only by an overlay that
// holds files in part, for a path not kept whole; it has its size, is
// listed and renamed like any other, and a read past its head is a miss.
TEST(OverlayFileSystem, UnwrittenFilesHoldOnlyTheirHead) {
  TempDir dir;
  const std::vector<std::uint8_t> head = {'H', 'E', 'A', 'D'};
  bool made = true;
  {
    OverlayFileSystem whole(DefaultFileSystem());
    ASSERT_TRUE(whole.CreateUnwritten(dir.folder() + "T.~X02", head, 100, &made).ok());
    EXPECT_FALSE(made) << "an overlay holding files whole makes none";
    EXPECT_FALSE(whole.IsFile(dir.folder() + "T.~X02"));
  }
  OverlayFileSystem overlay(DefaultFileSystem());
  overlay.HoldOnly(4096, {dir.folder() + "T.~Y02"});
  ASSERT_TRUE(overlay.CreateUnwritten(dir.folder() + "T.~Y02", head, 100, &made).ok());
  EXPECT_FALSE(made) << "a path kept whole is written for real";
  ASSERT_TRUE(overlay.CreateUnwritten(dir.folder() + "T.~X02", head, 100, &made).ok());
  EXPECT_TRUE(made);
  EXPECT_EQ(overlay.CreateUnwritten(dir.folder() + "T.~X02", head, 100, &made).code(),
            Code::kTableExists);
  ASSERT_TRUE(overlay.Rename(dir.folder() + "T.~X02", dir.folder() + "T.X02").ok());
  std::vector<std::string> names;
  ASSERT_TRUE(overlay.ListDir(dir.folder(), &names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"T.X02"});

  std::unique_ptr<File> file;
  ASSERT_TRUE(overlay.Open(dir.folder() + "T.X02", OpenMode::kReadWrite, &file).ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 100u);
  EXPECT_TRUE(file->WriteAt(1, "e", 1).ok());
  char bytes[4] = {};
  ASSERT_TRUE(file->ReadAt(0, bytes, 4).ok());
  EXPECT_EQ(std::string(bytes, 4), "HeAD");
  char more[50] = {};
  std::size_t got = 0;
  ASSERT_TRUE(file->ReadUpTo(0, more, sizeof more, &got).ok());
  EXPECT_EQ(std::string(more, got), "HeAD") << "a read that can do with less gets the head";
  EXPECT_TRUE(overlay.missed().empty());
  EXPECT_FALSE(file->ReadAt(2, bytes, 4).ok()) << "the rest is not held, even under 4096 bytes";
  EXPECT_EQ(overlay.missed(), std::set<std::string>{dir.folder() + "T.~X02"});
  file.reset();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace engine
