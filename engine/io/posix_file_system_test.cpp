#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/executor.h"
#include "engine/io/file_system.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& file) { std::ofstream(file) << "x"; }

std::vector<std::string> Prefixed(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  EXPECT_TRUE(DefaultFileSystem().ListDirPrefix(folder, prefix, &names).ok());
  std::sort(names.begin(), names.end());
  return names;
}

// A listing kept from an earlier call never hides a change made since,
// however the folder changed.
TEST(ListDirPrefix, SeesEveryChangeMadeAfterAnEarlierListing) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"created", [](const fs::path& d) { Touch(d / "T.PX"); }, {"T.DB", "T.PX", "t.val"}},
      {"removed", [](const fs::path& d) { fs::remove(d / "T.DB"); }, {"t.val"}},
      {"renamed in",
       [](const fs::path& d) { fs::rename(d / "other.txt", d / "T.~JNL"); },
       {"T.DB", "T.~JNL", "t.val"}},
      {"renamed out", [](const fs::path& d) { fs::rename(d / "t.val", d / "old.val"); }, {"T.DB"}},
      {"renamed over",
       [](const fs::path& d) { fs::rename(d / "other.txt", d / "T.DB"); },
       {"T.DB", "t.val"}},
      {"made a folder",
       [](const fs::path& d) { fs::create_directory(d / "t.x"); },
       {"T.DB", "t.val", "t.x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    Touch(dir.path() / "T.DB");
    Touch(dir.path() / "t.val");
    Touch(dir.path() / "other.txt");
    EXPECT_EQ(Prefixed(dir.folder(), "t."), (std::vector<std::string>{"T.DB", "t.val"}));
    EXPECT_EQ(Prefixed(dir.folder(), "OTHER"), (std::vector<std::string>{"other.txt"}));
    c.change(dir.path());
    EXPECT_EQ(Prefixed(dir.folder(), "T."), c.expected);
  }
}

TEST(ListDirPrefix, FailsLikeListDirOnceTheFolderIsGone) {
  std::string folder;
  {
    testing_support::TempDir dir;
    folder = dir.folder();
    Touch(dir.path() / "A.DB");
    EXPECT_EQ(Prefixed(folder, "a"), (std::vector<std::string>{"A.DB"}));
  }
  std::vector<std::string> names;
  EXPECT_EQ(DefaultFileSystem().ListDirPrefix(folder, "a", &names).code(), Code::kDirNoAccess);
  // A new folder at the same path is read afresh.
  fs::create_directories(folder);
  Touch(fs::path(folder) / "A.PX");
  EXPECT_EQ(Prefixed(folder, "a"), (std::vector<std::string>{"A.PX"}));
  fs::remove_all(folder);
}

// After fork() parent and child each see the other's changes.
TEST(ListDirPrefix, ParentAndChildProcessSeeEachOthersChanges) {
  testing_support::TempDir dir;
  Touch(dir.path() / "T.DB");
  EXPECT_EQ(Prefixed(dir.folder(), "t."), (std::vector<std::string>{"T.DB"}));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::string> names;
    bool ok =
        DefaultFileSystem().ListDirPrefix(dir.folder(), "t.", &names).ok() && names.size() == 1;
    Touch(dir.path() / "T.PX");
    ok = ok && DefaultFileSystem().ListDirPrefix(dir.folder(), "t.", &names).ok() &&
         names.size() == 2;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Prefixed(dir.folder(), "t."), (std::vector<std::string>{"T.DB", "T.PX"}));
}

int OpenDescriptors() {
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// A large file whose name is gone when it is closed: the path `path` is
// written with 5 MiB, opened a second time, and renamed over.
struct ReplacedFile {
  std::unique_ptr<File> first;
  std::unique_ptr<File> second;
};

ReplacedFile ReplaceWhileOpen(const std::string& path, FileSystem& posix = PosixFileSystem()) {
  ReplacedFile r;
  EXPECT_TRUE(posix.Open(path, OpenMode::kCreateNew, &r.first).ok());
  const std::vector<char> bytes(5u << 20, 'x');
  EXPECT_TRUE(r.first->WriteAt(0, bytes.data(), bytes.size()).ok());
  EXPECT_TRUE(posix.Open(path, OpenMode::kReadWrite, &r.second).ok());
  Touch(path + ".new");
  EXPECT_TRUE(posix.Rename(path + ".new", path).ok());
  return r;
}

// Closing a replaced file may finish in the background, but its lock goes
// at once, and once the closes are waited for nothing is left open; a child
// process after fork() closes its own at once.
TEST(BackgroundClose, ReplacedFileLosesItsLockAtOnceAndIsClosedInTheEnd) {
  testing_support::TempDir dir;
  const std::string path = dir.folder() + "T.DB";
  const int before = OpenDescriptors();
  ReplacedFile r = ReplaceWhileOpen(path);
  ASSERT_TRUE(r.first->Lock(LockKind::kExclusive).ok());
  EXPECT_EQ(r.second->Lock(LockKind::kExclusive).code(), Code::kFileBusy);
  r.first.reset();
  EXPECT_TRUE(r.second->Lock(LockKind::kExclusive).ok());
  r.second.reset();
  WaitForBackgroundCloses();
  EXPECT_EQ(OpenDescriptors(), before);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    const int at_start = OpenDescriptors();
    ReplacedFile c = ReplaceWhileOpen(dir.folder() + "C.DB");
    c.first.reset();
    c.second.reset();
    ::_exit(OpenDescriptors() == at_start ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs each job at once in the caller's thread, or refuses it, and counts
// the jobs it was given.
class CountingExecutor final : public Executor {
 public:
  explicit CountingExecutor(bool refuse) : refuse_(refuse) {}
  bool Schedule(std::function<void()> job) override {
    ++jobs_;
    if (refuse_) return false;
    job();
    return true;
  }
  int jobs() const { return jobs_; }

 private:
  const bool refuse_;
  int jobs_ = 0;
};

// The closes of replaced files and the write-back of new ones are jobs of
// the layer's executor: run at once or refused, they are done before the
// call that gave them returns, and nothing is left open.
TEST(BackgroundClose, ClosesAndWriteBacksAreJobsOfTheLayersExecutor) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "run at once");
    testing_support::TempDir dir;
    CountingExecutor jobs(refuse);
    std::unique_ptr<FileSystem> posix = NewPosixFileSystem(jobs);
    const int before = OpenDescriptors();
    {
      // 9 MiB written new: one write-back start.
      std::unique_ptr<File> file;
      ASSERT_TRUE(posix->Open(dir.folder() + "N.DB", OpenMode::kCreateNew, &file).ok());
      const std::vector<char> bytes(9u << 20, 'x');
      ASSERT_TRUE(file->WriteAt(0, bytes.data(), bytes.size()).ok());
      EXPECT_EQ(jobs.jobs(), 1);
      ASSERT_TRUE(file->Sync().ok());
    }
    ReplacedFile r = ReplaceWhileOpen(dir.folder() + "T.DB", *posix);
    r.first.reset();
    r.second.reset();
    EXPECT_EQ(jobs.jobs(), 3);  // both closes of the replaced file
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

}  // namespace
}  // namespace engine
