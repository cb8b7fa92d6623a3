// Symbolic links planted beside a table by somebody else: under the names of
// the engine's scratch files (the engine must never write through them), and
// as the table's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/sql/sql.h"
#include "testing/restructure_request.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace fs = std::filesystem;

namespace reliability {
namespace {

using testing_support::TempDir;

constexpr const char* kTable = "CUSTOMER";
constexpr const char* kVictimText = "victim: must stay as it is";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The database folder and, beside it, a victim file and a path where a
// dangling link points.
class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    AM_REQUIRE_FIXTURES();
    fs::create_directories(db());
    testing_support::CopyFixture("db/CUSTOMER.DB", db());
    std::ofstream(victim(), std::ios::binary) << kVictimText;
    ASSERT_TRUE(ReadContents(engine::DefaultFileSystem(), folder(), kTable, &old_).ok());
  }
  fs::path db() const { return root_.path() / "db"; }
  std::string folder() const { return db().string() + "/"; }
  fs::path victim() const { return root_.path() / "victim"; }
  fs::path nowhere() const { return root_.path() / "nowhere"; }

  // Links every name of `names` in the folder: the even ones to the victim,
  // the odd ones to a path that does not exist.
  void Plant(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
      fs::create_symlink(i % 2 ? nowhere() : victim(), db() / names[i]);
  }
  void ExpectNothingWrittenThrough() {
    EXPECT_EQ(ReadText(victim()), kVictimText);
    EXPECT_FALSE(fs::exists(nowhere()));
  }

  TempDir root_;
  TableContents old_;
};

// Every scratch name of a restructure with a blob file, a primary and a
// secondary index and a key sort, and the names an older index build used.
TEST_F(PlantedLinks, RestructureNeverWritesThroughALinkUnderAScratchName) {
  Plant({"CUSTOMER.~DB", "CUSTOMER.~PX", "CUSTOMER.~MB", "CUSTOMER.~VAL", "CUSTOMER.~.X06",
         "CUSTOMER.~.Y06", "CUSTOMER.~R0", "CUSTOMER.~.~s0", "CUSTOMER.~JNL", "CUSTOMER.X06.new"});
  engine::Result r =
      engine::RestructureTable(engine::DefaultFileSystem(), folder(), kTable,
                               testing_support::AddingAlpha(old_.fields, "EXTRA", 10));
  EXPECT_TRUE(r.ok()) << r.message();
  ExpectNothingWrittenThrough();
  TableContents now;
  ASSERT_TRUE(ReadContents(engine::DefaultFileSystem(), folder(), kTable, &now).ok());
  EXPECT_EQ(now.records, WithAddedField(old_, {"EXTRA", engine::FieldType::kAlpha, 10}).records);
  r = engine::CheckSecondaryIndexes(engine::DefaultFileSystem(), folder(), kTable);
  EXPECT_TRUE(r.ok()) << r.message();
}

TEST_F(PlantedLinks, IndexCreationNeverWritesThroughALinkUnderAScratchName) {
  Plant(
      {"CUSTOMER.~.XG0", "CUSTOMER.~.YG0", "CUSTOMER.~s0", "CUSTOMER.XG0.new", "CUSTOMER.YG0.new"});
  engine::Result r = engine::ExecuteSql(engine::DefaultFileSystem(), folder(),
                                        "CREATE INDEX BYNAME ON CUSTOMER (LastName, FirstName)");
  EXPECT_TRUE(r.ok()) << r.message();
  ExpectNothingWrittenThrough();
  r = engine::CheckSecondaryIndexes(engine::DefaultFileSystem(), folder(), kTable);
  EXPECT_TRUE(r.ok()) << r.message();
}

// A new table's scratch files, planted before it exists.
TEST_F(PlantedLinks, TableCreationNeverWritesThroughALinkUnderAScratchName) {
  Plant({"NOVA.~DB", "NOVA.~PX", "NOVA.~MB", "NOVA.~JNL"});
  engine::Result r =
      engine::ExecuteSql(engine::DefaultFileSystem(), folder(),
                         "CREATE TABLE NOVA (K INTEGER, OBS BLOB(10,1), PRIMARY KEY (K))");
  EXPECT_TRUE(r.ok()) << r.message();
  ExpectNothingWrittenThrough();
  TableContents contents;
  EXPECT_TRUE(ReadContents(engine::DefaultFileSystem(), folder(), "NOVA", &contents).ok());
}

// The table's own files as links to where the table really lives, or a
// folder under a family name: the restructure is refused naming the entry,
// and nothing changes on either side of the link.
TEST_F(PlantedLinks, ATableWhoseFilesAreLinksOrFoldersIsNotRestructured) {
  fs::create_directories(root_.path() / "real");
  testing_support::CopyFixture("db/CUSTOMER.DB", root_.path() / "real");
  const struct {
    const char* name;
    const char* entry;
    bool folder;
  } cases[] = {
      {"linked .DB", "CUSTOMER.DB", false},
      {"linked .MB", "CUSTOMER.MB", false},
      {"linked index", "CUSTOMER.Y06", false},
      {".PX is a folder", "CUSTOMER.PX", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db() / c.entry);
    if (c.folder) {
      fs::create_directory(db() / c.entry);
    } else {
      fs::create_symlink(root_.path() / "real" / c.entry, db() / c.entry);
    }
    const auto here = SnapshotFolder(folder());
    const auto there = SnapshotFolder((root_.path() / "real").string() + "/");
    const engine::Result r =
        engine::RestructureTable(engine::DefaultFileSystem(), folder(), kTable,
                                 testing_support::AddingAlpha(old_.fields, "EXTRA", 10));
    EXPECT_EQ(r.code(), c.folder ? engine::Code::kUnknownFile : engine::Code::kNotSupported)
        << r.message();
    EXPECT_NE(r.message().find(folder() + c.entry), std::string::npos) << r.message();
    EXPECT_EQ(SnapshotFolder(folder()), here);
    EXPECT_EQ(SnapshotFolder((root_.path() / "real").string() + "/"), there);
    EXPECT_TRUE(Leftovers(folder()).empty());
    // Back to plain files for the next case.
    fs::remove(db() / c.entry);
    fs::copy_file(root_.path() / "real" / c.entry, db() / c.entry);
  }
}

// A folder under a new table's file name stops the creation before it
// writes anything, naming that folder.
TEST_F(PlantedLinks, AFolderUnderANewTablesFileNameIsNamed) {
  fs::create_directory(db() / "NOVA.PX");
  const auto before = SnapshotFolder(folder());
  const engine::Result r = engine::ExecuteSql(engine::DefaultFileSystem(), folder(),
                                              "CREATE TABLE NOVA (K INTEGER, PRIMARY KEY (K))");
  EXPECT_EQ(r.code(), engine::Code::kUnknownFile) << r.message();
  EXPECT_NE(r.message().find(folder() + "NOVA.PX"), std::string::npos) << r.message();
  EXPECT_EQ(SnapshotFolder(folder()), before);
}

}  // namespace
}  // namespace reliability
