#include "testing/faulty_file_system.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "testing/test_support.h"

namespace testing_support {
namespace {

using engine::Code;
using engine::OpenMode;

// Writes "abc" to `path` through `fs`: open, write, sync.
engine::Result WriteSmallFile(engine::FileSystem& fs, const std::string& path) {
  std::unique_ptr<engine::File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kCreateTruncate, &file));
  ENGINE_RETURN_IF_ERROR(file->WriteAt(0, "abc", 3));
  return file->Sync();
}

TEST(FaultyFileSystem, FailsOnlyTheNthOperationOfTheArmedKinds) {
  TempDir dir;
  FaultyFileSystem fs(engine::DefaultFileSystem());
  const std::string path = dir.folder() + "T.DB";

  struct Case {
    unsigned kinds;
    int error;
    Code code;
    const char* op;
  };
  const Case cases[] = {
      {kFsOpen, EACCES, Code::kFileNoAccess, "open"},
      {kFsWrite, ENOSPC, Code::kNoDiskSpace, "write"},
      {kFsSync, EIO, Code::kWriteError, "sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    fs.FailAt(c.kinds, 1, c.error);
    engine::Result r = WriteSmallFile(fs, path);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_NE(r.message().find(path), std::string::npos) << r.message();
    EXPECT_NE(r.message().find(c.op), std::string::npos) << r.message();
    EXPECT_TRUE(fs.fired());
    EXPECT_EQ(fs.fired_path(), path);
    // Not sticky: the next attempt goes through.
    EXPECT_TRUE(WriteSmallFile(fs, path).ok());
  }
}

TEST(FaultyFileSystem, LoopOverEveryOperationUntilNoFaultFires) {
  TempDir dir;
  FaultyFileSystem fs(engine::DefaultFileSystem());
  const std::string path = dir.folder() + "T.DB";
  const std::string moved = dir.folder() + "U.DB";
  auto run = [&]() -> engine::Result {
    ENGINE_RETURN_IF_ERROR(WriteSmallFile(fs, path));
    ENGINE_RETURN_IF_ERROR(fs.Rename(path, moved));
    ENGINE_RETURN_IF_ERROR(fs.SyncDir(dir.folder()));
    return fs.Remove(moved);
  };
  int failures = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 100u);
    fs.FailAt(kFsAll, n, EIO);
    engine::Result r = run();
    if (!fs.fired()) {
      EXPECT_TRUE(r.ok()) << r.message();
      break;
    }
    EXPECT_FALSE(r.ok()) << "fault at " << FsOpName(fs.fired_op()) << " was swallowed";
    ++failures;
  }
  // open, write, sync, rename, syncdir, remove
  EXPECT_EQ(failures, 6);
}

TEST(FaultyFileSystem, StickyFaultKeepsFailingLikeAFullDisk) {
  TempDir dir;
  FaultyFileSystem fs(engine::DefaultFileSystem());
  std::unique_ptr<engine::File> file;
  ASSERT_TRUE(fs.Open(dir.folder() + "T.DB", OpenMode::kCreateNew, &file).ok());
  fs.FailAt(kFsWrite, 2, ENOSPC, /*sticky=*/true);
  EXPECT_TRUE(file->WriteAt(0, "a", 1).ok());
  EXPECT_EQ(file->WriteAt(1, "b", 1).code(), Code::kNoDiskSpace);
  EXPECT_EQ(file->WriteAt(2, "c", 1).code(), Code::kNoDiskSpace);
  EXPECT_TRUE(file->Sync().ok());  // other kinds are not affected
  fs.Disarm();
  EXPECT_TRUE(file->WriteAt(1, "b", 1).ok());
}

TEST(FaultyFileSystem, ExitStopsTheProcessBeforeTheOperation) {
  TempDir dir;
  const std::string from = dir.folder() + "A";
  const std::string to = dir.folder() + "B";
  ASSERT_TRUE(WriteSmallFile(engine::DefaultFileSystem(), from).ok());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FaultyFileSystem fs(engine::DefaultFileSystem());
    fs.ExitAt(kFsRename, 1);
    (void)fs.Rename(from, to);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kCrashExitStatus);
  EXPECT_TRUE(engine::DefaultFileSystem().IsFile(from));
  EXPECT_FALSE(engine::DefaultFileSystem().IsFile(to));
}

TEST(FaultyFileSystem, HookRunsAndTheOperationGoesAhead) {
  TempDir dir;
  FaultyFileSystem fs(engine::DefaultFileSystem());
  std::string seen;
  fs.CallAt(kFsRename, 1, [&](FsOp op, const std::string& path) {
    seen = std::string(FsOpName(op)) + " " + path;
  });
  const std::string from = dir.folder() + "A";
  ASSERT_TRUE(WriteSmallFile(fs, from).ok());
  EXPECT_TRUE(fs.Rename(from, dir.folder() + "B").ok());
  EXPECT_EQ(seen, "rename " + from);
  EXPECT_TRUE(fs.IsFile(dir.folder() + "B"));
}

// The files of `dir` and of its sub-folders, by path relative to `dir`.
std::map<std::string, std::string> Files(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), dir.path()).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// At the power cut, what was not synced is gone: file data back to its last
// sync, creations, renames and removals undone unless their folder was
// synced after them.
TEST(FaultyFileSystem, PowerLossDropsWhatWasNotSynced) {
  const struct {
    const char* name;
    std::function<void(engine::FileSystem&, const TempDir&)> work;
    std::map<std::string, std::string> after;
    FaultyFileSystem::PowerLoss loss = FaultyFileSystem::PowerLoss::kAllLost;
  } cases[] = {
      {"unsynced write",
       [](engine::FileSystem& fs, const TempDir& dir) {
         std::unique_ptr<engine::File> f;
         (void)fs.Open(dir.folder() + "OLD", OpenMode::kReadWrite, &f);
         (void)f->WriteAt(0, "xyz", 3);
       },
       {{"OLD", "old"}}},
      {"synced write",
       [](engine::FileSystem& fs, const TempDir& dir) {
         std::unique_ptr<engine::File> f;
         (void)fs.Open(dir.folder() + "OLD", OpenMode::kReadWrite, &f);
         (void)f->WriteAt(0, "xyz", 3);
         (void)f->Sync();
       },
       {{"OLD", "xyz"}}},
      {"created, synced, folder not synced",
       [](engine::FileSystem& fs, const TempDir& dir) {
         (void)WriteSmallFile(fs, dir.folder() + "NEW");
       },
       {{"OLD", "old"}}},
      {"created, folder synced, data not synced",
       [](engine::FileSystem& fs, const TempDir& dir) {
         std::unique_ptr<engine::File> f;
         (void)fs.Open(dir.folder() + "NEW", OpenMode::kCreateNew, &f);
         (void)fs.SyncDir(dir.folder());
         (void)f->WriteAt(0, "abc", 3);
       },
       {{"OLD", "old"}, {"NEW", ""}}},
      {"rename over a file, folder not synced",
       [](engine::FileSystem& fs, const TempDir& dir) {
         (void)WriteSmallFile(fs, dir.folder() + "NEW");
         (void)fs.SyncDir(dir.folder());
         (void)fs.Rename(dir.folder() + "NEW", dir.folder() + "OLD");
       },
       {{"OLD", "old"}, {"NEW", "abc"}}},
      {"rename of unsynced data, folder synced",
       [](engine::FileSystem& fs, const TempDir& dir) {
         std::unique_ptr<engine::File> f;
         (void)fs.Open(dir.folder() + "NEW", OpenMode::kCreateNew, &f);
         (void)f->WriteAt(0, "abc", 3);
         (void)fs.Rename(dir.folder() + "NEW", dir.folder() + "OLD");
         (void)fs.SyncDir(dir.folder());
       },
       {{"OLD", ""}}},
      {"removal, folder not synced",
       [](engine::FileSystem& fs, const TempDir& dir) { (void)fs.Remove(dir.folder() + "OLD"); },
       {{"OLD", "old"}}},
      {"removal, folder synced",
       [](engine::FileSystem& fs, const TempDir& dir) {
         (void)fs.Remove(dir.folder() + "OLD");
         (void)fs.SyncDir(dir.folder());
       },
       {}},
      {"unsynced truncation",
       [](engine::FileSystem& fs, const TempDir& dir) {
         std::unique_ptr<engine::File> f;
         (void)fs.Open(dir.folder() + "OLD", OpenMode::kReadWrite, &f);
         (void)f->Truncate(1);
       },
       {{"OLD", "old"}}},
      {"synced truncation",
       [](engine::FileSystem& fs, const TempDir& dir) {
         std::unique_ptr<engine::File> f;
         (void)fs.Open(dir.folder() + "OLD", OpenMode::kReadWrite, &f);
         (void)f->Truncate(1);
         (void)f->Sync();
       },
       {{"OLD", "o"}}},
      {"two folders, only the other one synced",
       [](engine::FileSystem& fs, const TempDir& dir) {
         (void)WriteSmallFile(fs, dir.folder() + "NEW");
         (void)WriteSmallFile(fs, dir.folder() + "SUB/NEW");
         (void)fs.SyncDir(dir.folder() + "SUB");
       },
       {{"OLD", "old"}, {"SUB/NEW", "abc"}}},
      {"two folders, each synced",
       [](engine::FileSystem& fs, const TempDir& dir) {
         (void)WriteSmallFile(fs, dir.folder() + "NEW");
         (void)WriteSmallFile(fs, dir.folder() + "SUB/NEW");
         (void)fs.SyncDir(dir.folder() + "SUB");
         (void)fs.SyncDir(dir.folder());
       },
       {{"OLD", "old"}, {"NEW", "abc"}, {"SUB/NEW", "abc"}}},
      {"torn write",
       [](engine::FileSystem& fs, const TempDir& dir) {
         std::unique_ptr<engine::File> f;
         (void)fs.Open(dir.folder() + "OLD", OpenMode::kReadWrite, &f);
         (void)f->WriteAt(0, std::string(1200, 'x').data(), 1200);
       },
       {{"OLD", std::string(512, 'x') + std::string(512, '\0') + std::string(176, 'x')}},
       FaultyFileSystem::PowerLoss::kTornWrites},
      {"renames kept, creation lost",
       [](engine::FileSystem& fs, const TempDir& dir) {
         (void)WriteSmallFile(fs, dir.folder() + "NEW");
         (void)fs.Rename(dir.folder() + "OLD", dir.folder() + "MOVED");
         (void)fs.Remove(dir.folder() + "MOVED");
       },
       {{"MOVED", "old"}},
       FaultyFileSystem::PowerLoss::kRenamesKept},
      {"newest creation kept, older ones lost",
       [](engine::FileSystem& fs, const TempDir& dir) {
         (void)WriteSmallFile(fs, dir.folder() + "FIRST");
         (void)WriteSmallFile(fs, dir.folder() + "SECOND");
       },
       {{"OLD", "old"}, {"SECOND", "abc"}},
       FaultyFileSystem::PowerLoss::kNewestCreationKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.path() / "OLD", std::ios::binary) << "old";
    std::filesystem::create_directory(dir.path() / "SUB");
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FaultyFileSystem fs(engine::DefaultFileSystem());
      fs.PowerLossAt(kFsListDir, 1, c.loss);
      c.work(fs, dir);
      std::vector<std::string> names;
      (void)fs.ListDir(dir.folder(), &names);  // the cut
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kCrashExitStatus);
    EXPECT_EQ(Files(dir), c.after);
  }
}

}  // namespace
}  // namespace testing_support
