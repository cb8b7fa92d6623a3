// A database folder seen through a FUSE mount (bindfs, as a file server's
// share is often seen): a table family that another program renames into
// place between two lines of a run, behind the run's back, is taken up by
// the next line, never overwritten with the copy the run had open. FUSE
// may report the replaced file's inode number for the new one, so the run
// cannot tell by identity; it opens the table again for every line there.
// Needs /dev/fuse and bindfs (scripts/setup.sh); where a mount cannot be
// made the test says so and is skipped, naming the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/update_run.h"
#include "definitions/definition_file.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
#include "testing/restructure_request.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace fs = std::filesystem;

namespace reliability {
namespace {

using testing_support::TempDir;

// `source` mounted at `point` through bindfs for the object's lifetime.
class BindfsMount {
 public:
  BindfsMount(const fs::path& source, const fs::path& point) : point_(point) {
    fs::create_directories(point);
    const std::string command =
        "bindfs '" + source.string() + "' '" + point.string() + "' >/dev/null 2>&1";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~BindfsMount() {
    if (!mounted_) return;
    const std::string command =
        "fusermount3 -u '" + point_.string() + "' 2>/dev/null || umount '" + point_.string() + "'";
    if (std::system(command.c_str()) != 0)
      std::fprintf(stderr, "cannot unmount %s\n", point_.c_str());
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path point_;
  bool mounted_ = false;
};

std::vector<std::string> FieldNames(const TableContents& t) {
  std::vector<std::string> names;
  for (const auto& f : t.fields) names.push_back(f.name);
  return names;
}

TEST(FuseMount, AFamilyReplacedBehindTheRunIsTakenUpByTheNextLine) {
  AM_REQUIRE_FIXTURES();
  TempDir root;
  const fs::path db = root.path() / "db", mount_point = root.path() / "fm",
                 other = root.path() / "other", cwd = root.path() / "cwd";
  for (const fs::path& dir : {db, other, cwd}) fs::create_directories(dir);
  testing_support::CopyFixture("db/CUSTOMER.DB", db);
  std::ofstream(db / definitions::kDefinitionFileName, std::ios::binary)
      << "tbCUSTOMER;LastName;A;50\r\ntbCUSTOMER;LINE2;A;6\r\n";
  // Line 1 changes nothing and leaves the table open for line 2.
  // The other program's new family: the table with a field of its own.
  testing_support::CopyFixture("db/CUSTOMER.DB", other);
  TableContents old;
  engine::FileSystem& real = engine::DefaultFileSystem();
  ASSERT_TRUE(ReadContents(real, other.string() + "/", "CUSTOMER", &old).ok());
  ASSERT_TRUE(engine::RestructureTable(real, other.string() + "/", "CUSTOMER",
                                       testing_support::AddingAlpha(old.fields, "OTHER", 7))
                  .ok());

  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "FUSE is not usable here: /dev/fuse is missing or closed to this process";
  const BindfsMount mount(db, mount_point);
  if (!mount.mounted())
    GTEST_SKIP() << "FUSE is not usable here: bindfs (scripts/setup.sh) could not mount a folder";

  int replaced = 0;
  app::RunOptions options;
  options.on_line = [&](const app::LineResult& line) {
    if (line.line_number != 1) return;
    // Between the lines, in the folder itself, not through the mount.
    for (const auto& entry : fs::directory_iterator(other)) {
      fs::rename(entry.path(), db / entry.path().filename());
      ++replaced;
    }
  };
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  std::string said;
  schema::SetMessageHandlers(
      {[&](const std::string& text) { said += text + "\n"; }, [](const std::string&) {}});
  {
    schema::TTable table("Table1");
    app::UpdateRun run(table, mount_point.string() + "/", options);
    try {
      run.Execute();
    } catch (const std::exception& e) {
      said += e.what();
    }
    table.Close();
  }
  schema::SetMessageHandlers({});
  fs::current_path(previous);
  ASSERT_GT(replaced, 0);

  TableContents now;
  ASSERT_TRUE(ReadContents(real, db.string() + "/", "CUSTOMER", &now).ok()) << said;
  std::vector<std::string> wanted = FieldNames(old);
  wanted.push_back("OTHER");
  wanted.push_back("LINE2");
  EXPECT_EQ(FieldNames(now), wanted) << said;
  EXPECT_EQ(now.records.size(), old.records.size());
}

}  // namespace
}  // namespace reliability
