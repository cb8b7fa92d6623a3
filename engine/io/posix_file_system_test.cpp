#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/executor.h"
#include "engine/io/file_system.h"
#include "engine/io/listing_cache.h"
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

// Folder reads of the listing cache under test.
int g_reads = 0;
Result CountedRead(const std::string& dir, std::vector<std::string>* names,
                   std::vector<unsigned char>* types) {
  ++g_reads;
  names->clear();
  types->clear();
  std::error_code error;
  for (const auto& e : fs::directory_iterator(dir, error)) {
    names->push_back(e.path().filename().string());
    types->push_back(e.is_symlink()        ? DT_LNK
                     : e.is_directory()    ? DT_DIR
                     : e.is_regular_file() ? DT_REG
                                           : DT_UNKNOWN);
  }
  return error ? Result::Error(Code::kDirNoAccess, "Directory: " + dir) : Result::Ok();
}

std::vector<std::string> Cached(ListingCache& cache, const std::string& folder,
                                const std::string& prefix = "t.") {
  std::vector<std::string> names;
  EXPECT_TRUE(cache.Find(folder, prefix, &CountedRead, &names).ok());
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until the folder's last change lies far enough back for a listing
// of it to be kept.
void LetAge(const fs::path& folder) {
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(ListingCache::TrustMarginNs(st.st_ctim) + 2'000'000));
}

// A listing kept from an earlier call never hides a change made since,
// however the folder changed: at once after the listing (within the clock
// tick of the folder's last change) or once the listing is kept.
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
      {"moved in from another folder",
       [](const fs::path& d) {
         testing_support::TempDir other;
         Touch(other.path() / "T.PX");
         fs::rename(other.path() / "T.PX", d / "T.PX");
       },
       {"T.DB", "T.PX", "t.val"}},
      {"created, the folder's times then set back",
       [](const fs::path& d) {
         struct stat st;
         ASSERT_EQ(::stat(d.c_str(), &st), 0);
         Touch(d / "T.PX");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), times, 0), 0);
       },
       {"T.DB", "T.PX", "t.val"}},
      {"the folder removed and made anew",
       [](const fs::path& d) {
         fs::remove_all(d);
         fs::create_directory(d);
         Touch(d / "T.PX");
       },
       {"T.PX"}},
  };
  for (const bool aged : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (aged ? ", the listing kept" : ", at once"));
      testing_support::TempDir dir;
      Touch(dir.path() / "T.DB");
      Touch(dir.path() / "t.val");
      Touch(dir.path() / "other.txt");
      if (aged) LetAge(dir.path());
      ListingCache cache;
      g_reads = 0;
      EXPECT_EQ(Cached(cache, dir.folder()), (std::vector<std::string>{"T.DB", "t.val"}));
      EXPECT_EQ(Cached(cache, dir.folder(), "OTHER"), (std::vector<std::string>{"other.txt"}));
      if (aged) {
        EXPECT_EQ(g_reads, 1);
      }
      // Several prefixes answered from one look at the folder.
      ListingCache each_cache;
      std::vector<std::vector<std::string>> each;
      const std::vector<std::string> prefixes = {"T.", "OTHER", "none"};
      ASSERT_TRUE(each_cache.FindEach(dir.folder(), prefixes, &CountedRead, &each).ok());
      ASSERT_EQ(each.size(), 3u);
      std::sort(each[0].begin(), each[0].end());
      EXPECT_EQ(each[0], (std::vector<std::string>{"T.DB", "t.val"}));
      EXPECT_EQ(each[1], std::vector<std::string>{"other.txt"});
      EXPECT_TRUE(each[2].empty());
      c.change(dir.path());
      EXPECT_EQ(Cached(cache, dir.folder(), "T."), c.expected);
      EXPECT_EQ(Prefixed(dir.folder(), "T."), c.expected);
      ASSERT_TRUE(each_cache.FindEach(dir.folder(), prefixes, &CountedRead, &each).ok());
      std::sort(each[0].begin(), each[0].end());
      EXPECT_EQ(each[0], c.expected);
      EXPECT_EQ(each[1], Prefixed(dir.folder(), "OTHER"));
      EXPECT_TRUE(each[2].empty());
    }
  }
}

// True while the folder's last change lies less than the margin back, so
// that a listing taken until now cannot have been kept.
bool StillFresh(const fs::path& folder) {
  struct stat st;
  EXPECT_EQ(::stat(folder.c_str(), &st), 0);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return ns(now) - ns(st.st_ctim) < ListingCache::TrustMarginNs(st.st_ctim);
}

// A listing is kept only once the folder's last change lies far enough back;
// until then every call reads the folder.
TEST(ListDirPrefix, KeepsAListingOnlyOfAFolderThatHasNotChangedForAMoment) {
  ListingCache cache;
  testing_support::TempDir dir;
  Touch(dir.path() / "T.DB");
  for (int i = 0; i < 3; ++i) {
    g_reads = 0;
    EXPECT_EQ(Cached(cache, dir.folder()), std::vector<std::string>{"T.DB"});
    if (StillFresh(dir.path())) {
      EXPECT_EQ(g_reads, 1);
    }
  }
  LetAge(dir.path());
  g_reads = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Cached(cache, dir.folder()), std::vector<std::string>{"T.DB"});
  EXPECT_EQ(g_reads, 1);
  // "d/" and "d" are the same folder: each kept listing sees the change.
  EXPECT_EQ(Cached(cache, dir.path().string()), std::vector<std::string>{"T.DB"});
  Touch(dir.path() / "T.PX");
  EXPECT_EQ(Cached(cache, dir.folder()), (std::vector<std::string>{"T.DB", "T.PX"}));
  EXPECT_EQ(Cached(cache, dir.path().string()), (std::vector<std::string>{"T.DB", "T.PX"}));
}

// ListDirPrefixFiles tells regular files as IsFile does (a link counts as
// what it leads to), from a kept listing too, and sees an entry of one kind
// replaced by one of another.
TEST(ListDirPrefix, TellsRegularFilesAsIsFileDoes) {
  std::unique_ptr<FileSystem> posix = NewPosixFileSystem(ThreadExecutor());
  const auto kinds = [&](const testing_support::TempDir& dir) {
    std::vector<std::string> names;
    std::vector<bool> regular;
    EXPECT_TRUE(posix->ListDirPrefixFiles(dir.folder(), "t.", &names, &regular).ok());
    EXPECT_EQ(names.size(), regular.size());
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(regular[i], posix->IsFile(dir.folder() + names[i])) << names[i];
      shown.push_back(names[i] + (regular[i] ? " file" : " other"));
    }
    std::sort(shown.begin(), shown.end());
    return shown;
  };
  for (const bool aged : {false, true}) {
    SCOPED_TRACE(aged ? "the listing kept" : "at once");
    testing_support::TempDir dir;
    testing_support::TempDir elsewhere;
    Touch(dir.path() / "T.DB");
    fs::create_directory(dir.path() / "T.PX");
    Touch(elsewhere.path() / "file");
    fs::create_symlink(elsewhere.path() / "file", dir.path() / "T.MB");
    fs::create_symlink(elsewhere.path() / "gone", dir.path() / "T.X02");
    if (aged) LetAge(dir.path());
    EXPECT_EQ(kinds(dir),
              (std::vector<std::string>{"T.DB file", "T.MB file", "T.PX other", "T.X02 other"}));
    // The links lead elsewhere now; the folder itself is as it was.
    fs::remove(elsewhere.path() / "file");
    fs::create_directory(elsewhere.path() / "file");
    Touch(elsewhere.path() / "gone");
    EXPECT_EQ(kinds(dir),
              (std::vector<std::string>{"T.DB file", "T.MB other", "T.PX other", "T.X02 file"}));
    // A file replaced by a folder of its name.
    fs::remove(dir.path() / "T.DB");
    fs::create_directory(dir.path() / "T.DB");
    EXPECT_EQ(kinds(dir),
              (std::vector<std::string>{"T.DB other", "T.MB other", "T.PX other", "T.X02 file"}));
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

// The creating opens never write through a planted link or over a stray
// file: the open flags refuse them themselves, whatever clean-up runs first.
TEST(PosixFileSystem, CreatingOpensRefuseLinksAndStrayFiles) {
  struct Case {
    OpenMode mode;
    bool link;  // else a stray regular file
    Code code;
  };
  const Case cases[] = {
      {OpenMode::kCreateNew, true, Code::kTableExists},
      {OpenMode::kCreateNew, false, Code::kTableExists},
      {OpenMode::kCreateScratch, true, Code::kTableExists},
      {OpenMode::kCreateScratch, false, Code::kTableExists},
      {OpenMode::kCreateTruncate, true, Code::kUnknownFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + (c.link ? " link" : " stray file"));
    testing_support::TempDir dir;
    const fs::path target = dir.path() / "victim";
    testing_support::WriteBytes(target, {'k', 'e', 'e', 'p'});
    const fs::path path = dir.path() / "T.~DB";
    if (c.link) {
      fs::create_symlink(target, path);
    } else {
      testing_support::WriteBytes(path, {'k', 'e', 'e', 'p'});
    }
    std::unique_ptr<File> file;
    EXPECT_EQ(PosixFileSystem().Open(path.string(), c.mode, &file).code(), c.code);
    EXPECT_EQ(testing_support::ReadBytes(target), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(fs::is_symlink(path), c.link);
  }
  // Made new, a scratch file is the owner's alone.
  testing_support::TempDir dir;
  std::unique_ptr<File> file;
  ASSERT_TRUE(PosixFileSystem().Open(dir.folder() + "S.~1", OpenMode::kCreateScratch, &file).ok());
  EXPECT_EQ(fs::status(dir.path() / "S.~1").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// An open file sees another holder's lock as the layer's probe by path
// does; opened through a link, it leaves the probe to the path, which does
// not follow links.
TEST(PosixFileSystem, AnOpenFileSeesOtherHoldersLocksAsTheProbeByPath) {
  struct Case {
    const char* what;
    bool through_link;
    std::function<bool(int)> hold;  // takes the other holder's lock
    bool held;
  };
  const auto ofd = [](short type) {
    return [type](int fd) {
      struct flock fl {};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      fl.l_start = 10;
      fl.l_len = 1;
      return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
    };
  };
  const Case cases[] = {
      {"nobody", false, [](int) { return true; }, false},
      {"a shared record lock", false, ofd(F_RDLCK), true},
      {"an exclusive record lock", false, ofd(F_WRLCK), true},
      {"a flock", false, [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; }, true},
      {"a flock, through a link", true, [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    Touch(dir.path() / "T.DB");
    std::string path = dir.folder() + "T.DB";
    if (c.through_link) {
      fs::create_symlink(dir.path() / "T.DB", dir.path() / "L.DB");
      path = dir.folder() + "L.DB";
    }
    const int other = ::open((dir.path() / "T.DB").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(c.hold(other));
    std::unique_ptr<File> file;
    ASSERT_TRUE(PosixFileSystem().Open(path, OpenMode::kReadWrite, &file).ok());
    bool by_path = !c.held;
    ASSERT_TRUE(PosixFileSystem().LockHeldByOther(path, &by_path).ok());
    EXPECT_EQ(by_path, c.held);
    bool held = !c.held;
    const Result probed = file->LockHeldByOther(&held);
    if (c.through_link) {
      EXPECT_EQ(probed.code(), Code::kNotSupported);
    } else {
      ASSERT_TRUE(probed.ok());
      EXPECT_EQ(held, c.held);
    }
    ::close(other);
  }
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
