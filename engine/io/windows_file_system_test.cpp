// The Windows layer against the seam's contract (file_system.h), on the
// real Windows calls (under Wine in CI).
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/file_system.h"
#include "engine/io/whole_file.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<File> OpenOk(const std::string& path, OpenMode mode) {
  std::unique_ptr<File> file;
  const Result r = NativeFileSystem().Open(path, mode, &file);
  EXPECT_TRUE(r.ok()) << r.message();
  return file;
}

std::string ReadAll(File& file) {
  std::uint64_t size = 0;
  EXPECT_TRUE(file.Size(&size).ok());
  std::string bytes(size, '\0');
  EXPECT_TRUE(file.ReadAt(0, bytes.data(), bytes.size()).ok());
  return bytes;
}

TEST(WindowsFileSystem, WritesReadsTruncatesAndReportsWhatIsWrong) {
  testing_support::TempDir dir;
  FileSystem& layer = NativeFileSystem();
  const std::string path = dir.folder() + "T.DB";
  auto file = OpenOk(path, OpenMode::kCreateNew);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->WriteAt(0, "abcdef", 6).ok());
  ASSERT_TRUE(file->WriteAt(10, "xy", 2).ok());  // past the end: a hole of zeros
  ASSERT_TRUE(file->Sync().ok());
  EXPECT_EQ(ReadAll(*file), std::string("abcdef\0\0\0\0xy", 12));
  ASSERT_TRUE(file->Truncate(4).ok());
  EXPECT_EQ(ReadAll(*file), "abcd");
  char past[8];
  EXPECT_EQ(file->ReadAt(2, past, 8).code(), Code::kReadError);  // short read
  file.reset();

  std::unique_ptr<File> other;
  EXPECT_EQ(layer.Open(path, OpenMode::kCreateNew, &other).code(), Code::kTableExists);
  EXPECT_EQ(layer.Open(path, OpenMode::kCreateScratch, &other).code(), Code::kTableExists);
  EXPECT_EQ(layer.Open(dir.folder() + "NONE.DB", OpenMode::kRead, &other).code(),
            Code::kNoSuchFile);
  EXPECT_EQ(layer.Open(dir.folder(), OpenMode::kRead, &other).code(), Code::kUnknownFile);
  EXPECT_TRUE(layer.IsFile(path));
  EXPECT_FALSE(layer.IsFile(dir.folder()));
  EXPECT_TRUE(layer.IsDir(dir.folder()));
  FileAttributes attributes;
  ASSERT_TRUE(layer.GetAttributes(path, &attributes).ok());
  EXPECT_EQ(attributes.kind, FileAttributes::Kind::kFile);
  EXPECT_EQ(layer.GetAttributes(dir.folder() + "NONE.DB", &attributes).code(), Code::kNoSuchFile);
}

// Offsets past 4 GiB reach their own bytes and locks, in the 32-bit build
// too: "LOW!" at 1 GiB and "HIGH" at 5 GiB, the same place modulo 2^32,
// never overwrite or block each other. The file is sparse (a Linux file
// under Wine is; on NTFS it is marked so), so it costs no disk.
TEST(WindowsFileSystem, OffsetsPastFourGiBAreTheirOwn) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  testing_support::TempDir dir;
  const std::string path = dir.folder() + "BIG.DB";
  {
    const std::wstring wide = fs::path(path).wstring();
    HANDLE made = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    (void)DeviceIoControl(made, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    CloseHandle(made);
  }
  auto file = OpenOk(path, OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->WriteAt(1 * kGiB, "LOW!", 4).ok());
  ASSERT_TRUE(file->WriteAt(5 * kGiB, "HIGH", 4).ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 5 * kGiB + 4);
  char got[5] = {};
  ASSERT_TRUE(file->ReadAt(1 * kGiB, got, 4).ok());
  EXPECT_STREQ(got, "LOW!");
  ASSERT_TRUE(file->ReadAt(5 * kGiB, got, 4).ok());
  EXPECT_STREQ(got, "HIGH");

  auto other = OpenOk(path, OpenMode::kReadWrite);
  ASSERT_TRUE(file->LockRange(5 * kGiB, 4, LockKind::kExclusive).ok());
  EXPECT_EQ(other->LockRange(5 * kGiB + 2, 1, LockKind::kShared).code(), Code::kFileBusy);
  EXPECT_TRUE(other->LockRange(1 * kGiB, 4, LockKind::kExclusive).ok());
  ASSERT_TRUE(file->Unlock().ok());
  ASSERT_TRUE(other->Unlock().ok());
  other.reset();

  ASSERT_TRUE(file->Truncate(4 * kGiB + 2).ok());
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 4 * kGiB + 2);
  EXPECT_EQ(file->ReadAt(4 * kGiB, got, 4).code(), Code::kReadError);  // past the new end
  ASSERT_TRUE(file->ReadAt(1 * kGiB, got, 4).ok());
  EXPECT_STREQ(got, "LOW!");
  file.reset();

  // A process whose memory cannot hold the file refuses to read it whole,
  // rather than read a part of it (a 64-bit one would read its 4 GiB).
  if (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    std::string bytes;
    const Result whole = ReadWholeFile(NativeFileSystem(), path, &bytes);
    EXPECT_EQ(whole.code(), Code::kFileCorrupt);
    EXPECT_NE(whole.message().find("file too large"), std::string::npos) << whole.message();
  }
}

// Two opens conflict as the POSIX layer's open-file-description locks do,
// inside one process too; the lock keeps no reader out, as an advisory lock
// does not.
TEST(WindowsFileSystem, LocksConflictBetweenOpensAndLeaveReadersIn) {
  testing_support::TempDir dir;
  const std::string path = dir.folder() + "T.DB";
  auto writer = OpenOk(path, OpenMode::kCreateNew);
  ASSERT_TRUE(writer->WriteAt(0, "data", 4).ok());
  auto reader = OpenOk(path, OpenMode::kRead);
  auto third = OpenOk(path, OpenMode::kRead);

  ASSERT_TRUE(writer->Lock(LockKind::kExclusive).ok());
  EXPECT_EQ(reader->Lock(LockKind::kShared).code(), Code::kFileBusy);
  EXPECT_EQ(ReadAll(*reader), "data");
  bool held = false;
  ASSERT_TRUE(NativeFileSystem().LockHeldByOther(path, &held).ok());
  EXPECT_TRUE(held);

  ASSERT_TRUE(writer->Unlock().ok());
  ASSERT_TRUE(NativeFileSystem().LockHeldByOther(path, &held).ok());
  EXPECT_FALSE(held);
  ASSERT_TRUE(reader->Lock(LockKind::kShared).ok());
  EXPECT_TRUE(third->Lock(LockKind::kShared).ok());
  EXPECT_EQ(writer->Lock(LockKind::kExclusive).code(), Code::kFileBusy);
  ASSERT_TRUE(writer->WriteAt(0, "DATA", 4).ok());  // a shared lock stops no writer either
  reader.reset();                                   // closing lets go of its lock
  third.reset();
  EXPECT_TRUE(writer->Lock(LockKind::kExclusive).ok());
}

// MoveFileExW replaces the target whole; a target somebody has open cannot
// be replaced, which is what ReplacesOpenFiles() tells the engine.
TEST(WindowsFileSystem, RenameReplacesAClosedTargetOnly) {
  testing_support::TempDir dir;
  FileSystem& layer = NativeFileSystem();
  const std::string old_path = dir.folder() + "T.DB";
  const std::string new_path = dir.folder() + "T.~DB";
  auto old_file = OpenOk(old_path, OpenMode::kCreateNew);
  ASSERT_TRUE(old_file->WriteAt(0, "old", 3).ok());
  auto new_file = OpenOk(new_path, OpenMode::kCreateNew);
  ASSERT_TRUE(new_file->WriteAt(0, "new!", 4).ok());
  ASSERT_TRUE(new_file->Sync().ok());
  new_file.reset();

  EXPECT_FALSE(layer.ReplacesOpenFiles());
  EXPECT_FALSE(layer.Rename(new_path, old_path).ok());
  bool same = false;
  ASSERT_TRUE(layer.IsSameFile(*old_file, old_path, &same).ok());
  EXPECT_TRUE(same);
  old_file.reset();

  ASSERT_TRUE(layer.Rename(new_path, old_path).ok());
  ASSERT_TRUE(layer.SyncDir(dir.folder()).ok());
  EXPECT_FALSE(layer.IsFile(new_path));
  auto placed = OpenOk(old_path, OpenMode::kRead);
  EXPECT_EQ(ReadAll(*placed), "new!");
  EXPECT_EQ(layer.Rename(new_path, old_path).code(), Code::kNoSuchFile);
  placed.reset();
  ASSERT_TRUE(layer.Remove(old_path).ok());
  EXPECT_FALSE(layer.IsFile(old_path));
  EXPECT_EQ(layer.Remove(old_path).code(), Code::kNoSuchFile);
}

// Names are Windows-1252 on the engine's side and UTF-16 on the system's;
// the system compares them without case.
TEST(WindowsFileSystem, NamesAreWindows1252AndCaseBlind) {
  testing_support::TempDir dir;
  FileSystem& layer = NativeFileSystem();
  const std::string name = "A\xC7\xC3O.DB";  // "AÇÃO.DB"
  OpenOk(dir.folder() + name, OpenMode::kCreateNew).reset();
  OpenOk(dir.folder() + "other.px", OpenMode::kCreateNew).reset();

  std::vector<std::wstring> on_disk;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    on_disk.push_back(entry.path().filename().wstring());
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk, (std::vector<std::wstring>{L"A\u00C7\u00C3O.DB", L"other.px"}));

  std::vector<std::string> names;
  ASSERT_TRUE(layer.ListDir(dir.folder(), &names).ok());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{name, "other.px"}));
  ASSERT_TRUE(layer.ListDirPrefix(dir.folder(), "a\xC7", &names).ok());
  EXPECT_EQ(names, std::vector<std::string>{name}) << "only ASCII letters are compared blind";
  ASSERT_TRUE(layer.ListDirPrefix(dir.folder(), "OTHER.", &names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"other.px"});
  ASSERT_TRUE(layer.ListDirPrefix(dir.folder(), "zz", &names).ok());
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(layer.ListDir(dir.folder() + "none/", &names).code(), Code::kDirNoAccess);

  EXPECT_TRUE(layer.IsFile(dir.folder() + "OTHER.PX"));
  auto file = OpenOk(dir.folder() + "Other.Px", OpenMode::kRead);
  bool same = false;
  ASSERT_TRUE(layer.IsSameFile(*file, dir.folder() + "other.px", &same).ok());
  EXPECT_TRUE(same);
}

TEST(WindowsFileSystem, OneCreationLockPerFolderInAnySpelling) {
  testing_support::TempDir dir;
  FileSystem& layer = NativeFileSystem();
  std::unique_ptr<FolderLock> first, second;
  ASSERT_TRUE(layer.LockFolder(dir.folder(), &first).ok());
  ASSERT_TRUE(first);
  std::string upper = dir.path().string();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  EXPECT_EQ(layer.LockFolder(upper, &second).code(), Code::kFileBusy);
  first.reset();
  EXPECT_TRUE(layer.LockFolder(upper + "\\", &second).ok());
}

// The listing ListDirPrefix keeps of a folder against changes made past
// the layer, as another program makes them, and through it: each is seen at
// the very next lookup.
TEST(WindowsFileSystem, ListingsSeeEveryChangeAtOnce) {
  testing_support::TempDir root;
  FileSystem& layer = NativeFileSystem();
  const fs::path dir = root.path() / "db";
  const std::string folder = dir.string() + "/";
  fs::create_directories(dir);
  auto listed = [&](const std::string& prefix) {
    std::vector<std::string> names;
    const Result r = layer.ListDirPrefix(folder, prefix, &names);
    EXPECT_TRUE(r.ok()) << r.message();
    std::sort(names.begin(), names.end());
    return names;
  };
  auto write = [&](const std::string& name) {
    testing_support::WriteBytes(dir / name, std::vector<std::uint8_t>{1});
  };
  using Names = std::vector<std::string>;
  OpenOk(folder + "T1.DB", OpenMode::kCreateNew).reset();
  EXPECT_EQ(listed("t1."), Names{"T1.DB"});
  EXPECT_EQ(listed("T1."), Names{"T1.DB"});  // now from the kept listing

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* prefix;
    Names expected;
  };
  const Step steps[] = {
      {"a file created past the layer", [&] { write("T1.PX"); }, "T1.", {"T1.DB", "T1.PX"}},
      {"a file removed past the layer", [&] { fs::remove(dir / "T1.PX"); }, "t1.", {"T1.DB"}},
      {"a file renamed past the layer",
       [&] { fs::rename(dir / "T1.DB", dir / "T2.DB"); },
       "T",
       {"T2.DB"}},
      {"changes in quick succession",
       [&] {
         for (const char* name : {"T3.DB", "T3.PX", "T3.X02", "T3.Y02"}) write(name);
         fs::remove(dir / "T3.PX");
       },
       "t3",
       {"T3.DB", "T3.X02", "T3.Y02"}},
      {"a file created through the layer",
       [&] { OpenOk(folder + "T4.DB", OpenMode::kCreateNew).reset(); },
       "T4",
       {"T4.DB"}},
      {"a rename through the layer",
       [&] { EXPECT_TRUE(layer.Rename(folder + "T4.DB", folder + "T5.DB").ok()); },
       "T",
       {"T2.DB", "T3.DB", "T3.X02", "T3.Y02", "T5.DB"}},
      {"a removal through the layer",
       [&] {
         EXPECT_TRUE(layer.Remove(folder + "T5.DB").ok());
         EXPECT_TRUE(layer.Remove(folder + "T3.X02").ok());
       },
       "T",
       {"T2.DB", "T3.DB", "T3.Y02"}},
      {"the folder renamed away and another made under its name",
       [&] {
         fs::rename(dir, root.path() / "old");
         fs::create_directories(dir);
         write("T9.DB");
       },
       "t",
       {"T9.DB"}},
      {"a wildcard in the prefix is a plain character", [] {}, "T*", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(listed(step.prefix), step.expected);
  }
  // A folder that is gone is an error, not a kept listing.
  fs::remove_all(dir);
  std::vector<std::string> names;
  EXPECT_EQ(layer.ListDirPrefix(folder, "T", &names).code(), Code::kDirNoAccess);
}

}  // namespace
}  // namespace engine
