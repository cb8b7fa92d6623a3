// Core dumps and passwords, read from real cores: a terminal command that
// dumps core while it holds the passwords of its password file leaves no
// core at all, where the same machine does write one for a process that
// holds them without that care (and the password is then found in it).
#include "app/secrets.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/password_file.h"
#include "app/test_helpers.h"
#include "engine/io/file_system.h"
#include "engine/io/file_system_wrapper.h"
#include "testing/faulty_file_system.h"
#include "testing/test_support.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = "Sekr3t-Pa55-marker-7Q";

struct Ending {
  bool dumped = false;   // the kernel says a core was written
  std::string core;      // the bytes of the core file in the child's folder
  std::string settings;  // what the child wrote to "settings" before it ended
};

// Runs `work` in a child working in `dir`, with core dumps allowed as far
// as this machine lets a process allow them, and ends it with abort()
// unless `work` ended it first.
Ending AbortInChild(const fs::path& dir, const std::function<void()>& work) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(3);
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    work();
    std::abort();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Ending ending;
  ending.dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("core", 0) == 0)
      ending.core += test::ReadFile(entry.path());
  if (fs::exists(dir / "settings")) ending.settings = test::ReadFile(dir / "settings");
  return ending;
}

// Ends the process with abort() when the encrypted table is opened, after
// noting whether it could dump core then.
class AbortAtTheTable : public engine::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  engine::Result Open(const std::string& path, engine::OpenMode mode,
                      std::unique_ptr<engine::File>* out) override {
    if (path.size() >= 12 && path.compare(path.size() - 12, 12, "encrypted.db") == 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_CORE, &limit);
      std::ofstream("settings") << "dumpable " << ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) << " core "
                                << limit.rlim_cur;
      std::abort();
    }
    return FileSystemWrapper::Open(path, mode, out);
  }
};

TEST(CoreDumps, NoCoreHoldsThePasswordsOfARun) {
  AM_REQUIRE_FIXTURES();
  testing_support::TempDir database, work, control;
  testing_support::CopyFixture("encrypt/encrypted.db", database.path());
  const fs::path passwords = work.path() / "passwords";
  test::WriteFile(passwords, std::string(kMarker) + "\n123\n");

  // Without the care, a process holding the passwords dumps them.
  const Ending careless = AbortInChild(control.path(), [&] {
    static std::vector<std::string> held = ReadPasswordFile(passwords.string());
  });
  // The terminal program, stopped while it verifies the encrypted table.
  const Ending guarded = AbortInChild(work.path(), [&] {
    AbortAtTheTable aborting(engine::DefaultFileSystem());
    testing_support::ScopedDefaultFileSystem installed(&aborting);
    const std::string folder = database.folder();
    const std::string file = passwords.string();
    const char* argv[] = {"atualiza",   "verify",     "--password-file",
                          file.c_str(), "--database", folder.c_str()};
    std::ostringstream out, err;
    RunCommandLine(6, argv, out, err, folder);
  });

  EXPECT_EQ(guarded.settings, "dumpable 0 core 0");
  EXPECT_FALSE(guarded.dumped);
  EXPECT_TRUE(guarded.core.empty()) << "a core of " << guarded.core.size() << " bytes";
  if (!careless.dumped || careless.core.empty()) {
    std::printf(
        "  this machine writes no core file into the working folder (see "
        "/proc/sys/kernel/core_pattern): only the settings of the stopped run were checked\n");
    return;
  }
  EXPECT_NE(careless.core.find(kMarker), std::string::npos) << "the password is not in the core";
  EXPECT_EQ(guarded.core.find(kMarker), std::string::npos);
}

// The guard nests, and the last one puts back what was there.
TEST(CoreDumps, OffWhileAnyGuardLivesThenAsBefore) {
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  rlimit before{};
  ::getrlimit(RLIMIT_CORE, &before);
  {
    const CoreDumpsOff outer;
    {
      const CoreDumpsOff inner;
      EXPECT_TRUE(CoreDumpsOff::Active());
    }
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    rlimit now{};
    ::getrlimit(RLIMIT_CORE, &now);
    EXPECT_EQ(now.rlim_cur, 0u);
  }
  EXPECT_FALSE(CoreDumpsOff::Active());
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), dumpable);
  rlimit after{};
  ::getrlimit(RLIMIT_CORE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

// A password file or a definition file far beyond what it needs is refused
// before it is read (the 3 GiB and 200 MB files here are sparse), naming
// the file and the bound; a password file of too many lines likewise.
TEST(FileSizes, HugePasswordAndDefinitionFilesAreRefusedUnread) {
  testing_support::TempDir database, work;
  const fs::path huge = work.path() / "huge";
  test::WriteFile(huge, "x\n");
  fs::resize_file(huge, 3ull << 30);
  try {
    ReadPasswordFile(huge.string());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + huge.string() + "\". The file is larger than 1048576 bytes");
  }
  std::string many;
  for (std::size_t i = 0; i <= kMaxPasswordFileLines; ++i) many += "p" + std::to_string(i) + "\n";
  test::WriteFile(work.path() / "many", many);
  try {
    ReadPasswordFile((work.path() / "many").string());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("more than 4096 lines"), std::string::npos) << e.what();
  }

  test::WriteDefinitions(database, "tbA;B;A;10\n");
  fs::resize_file(database.path() / definitions::kDefinitionFileName, 200u << 20);
  const std::string folder = database.folder();
  const char* argv[] = {"atualiza", "run", "--database", folder.c_str()};
  std::ostringstream out, err;
  EXPECT_EQ(RunCommandLine(4, argv, out, err, folder), 1);
  EXPECT_NE(err.str().find("The file is larger than 16777216 bytes"), std::string::npos)
      << err.str();
}

}  // namespace
}  // namespace app
