#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace engine
