#include "testing/faulty_file_system.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace
}  // namespace testing_support
