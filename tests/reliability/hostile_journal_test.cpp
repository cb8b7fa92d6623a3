// A family journal is read from disk like any other file: one that is well
// formed and sealed but names files of another table must not make the
// recovery of table T rename or remove them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "app/command_line.h"
#include "engine/io/file_system.h"
#include "engine/table/family_journal.h"
#include "engine/table/table.h"
#include "engine/tools/dump.h"
#include "engine/tools/verify.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace reliability {
namespace {

using testing_support::TempDir;

void Put(const TempDir& dir, const std::string& name, const std::string& bytes) {
  testing_support::WriteBytes(dir.path() / name,
                              std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST(HostileJournal, RecoveryTouchesOnlyItsOwnFamily) {
  const char* const bodies[] = {
      "D OTHER.DB\n",
      "R T.~DB\tOTHER.DB\n",
      "R OTHER.DB\tT.DB\n",
      "D CUSTOMER.txt\n",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    TempDir dir;
    for (const char* name : {"T.DB", "T.~DB", "OTHER.DB", "CUSTOMER.txt"}) Put(dir, name, name);
    Put(dir, "T.~JNL", engine::SealJournal(body));

    engine::Result r = engine::RecoverFamily(engine::DefaultFileSystem(), dir.folder(), "T");
    const auto files = SnapshotFolder(dir.folder());
    EXPECT_EQ(files.count("OTHER.DB"), 1u) << r.message();
    EXPECT_EQ(files.count("CUSTOMER.txt"), 1u) << r.message();
    if (files.count("OTHER.DB")) {
      EXPECT_EQ(files.at("OTHER.DB"), "OTHER.DB");
    }
    if (!r.ok()) {
      EXPECT_NE(r.message().find("T.~JNL"), std::string::npos) << r.message();
    }
  }
}

// Only a regular file is a journal: a folder or a FIFO of its name, in any
// letter case, neither stops the listings nor is taken for a pending change
// by the run's open, which leaves it alone.
TEST(HostileJournal, AFolderOrFifoNamedAsTheJournalIsNoJournal) {
  AM_REQUIRE_FIXTURES();
  engine::FileSystem& fs = engine::DefaultFileSystem();
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    TempDir dir;
    testing_support::CopyFixture("db/CUSTOMER.DB", dir.path());
    const std::string entry = dir.folder() + "customer.~jnl";
    ASSERT_EQ(fifo ? ::mkfifo(entry.c_str(), 0600) : ::mkdir(entry.c_str(), 0700), 0);
    std::ostringstream listing;
    engine::Result r = engine::DescribeTable(fs, dir.folder(), "CUSTOMER", {}, listing);
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> problems;
    ASSERT_TRUE(engine::VerifyTable(fs, dir.folder(), "CUSTOMER", {}, &problems).ok());
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    std::unique_ptr<engine::Table> table;
    r = engine::Table::Open(fs, dir.folder(), "CUSTOMER", true, {}, &table);
    EXPECT_TRUE(r.ok()) << r.message();
    table.reset();
    struct stat st {};
    EXPECT_EQ(::lstat(entry.c_str(), &st), 0);
  }
}

// A sealed journal that would remove the table's .DB: the listings report
// the pending change and write nothing, and the recovering open refuses the
// journal as damaged, also writing nothing.
TEST(HostileJournal, AJournalThatRemovesTheDbIsNeverCarriedOut) {
  AM_REQUIRE_FIXTURES();
  const char* const bodies[] = {
      "D CUSTOMER.PX\nD CUSTOMER.DB\n",
      "R CUSTOMER.~DB\tCUSTOMER.DB\nD customer.db\n",
      "R CUSTOMER.~PX\tCUSTOMER.PX\nD CUSTOMER.PX\n",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    TempDir dir;
    testing_support::CopyFixture("db/CUSTOMER.DB", dir.path());
    Put(dir, "CUSTOMER.~DB", "new");
    Put(dir, "CUSTOMER.~PX", "new");
    Put(dir, "CUSTOMER.~JNL", engine::SealJournal(body));
    Put(dir, "_CamposAtualizacaoMerkalo.csv", "tbCUSTOMER;NOVO;A;5\r\n");
    const auto before = SnapshotFolder(dir.folder());
    engine::FileSystem& fs = engine::DefaultFileSystem();

    std::ostringstream listing;
    engine::Result r = engine::DescribeTable(fs, dir.folder(), "CUSTOMER", {}, listing);
    EXPECT_EQ(r.code(), engine::Code::kFileBusy) << r.message();
    EXPECT_NE(r.message().find("an interrupted change is pending"), std::string::npos)
        << r.message();
    r = engine::DumpTable(fs, dir.folder(), "CUSTOMER", {}, listing);
    EXPECT_EQ(r.code(), engine::Code::kFileBusy) << r.message();
    for (const char* command : {"schema", "dump"}) {
      const std::string database = dir.folder();
      const char* argv[] = {"atualiza", command, "--database", database.c_str(), "CUSTOMER"};
      std::ostringstream out, err;
      EXPECT_EQ(app::RunCommandLine(5, argv, out, err, database), 1) << command;
      EXPECT_NE(err.str().find("pending"), std::string::npos) << command << ": " << err.str();
    }
    {
      const std::string database = dir.folder();
      const char* argv[] = {"atualiza", "verify", "--database", database.c_str(), "CUSTOMER"};
      std::ostringstream out, err;
      EXPECT_EQ(app::RunCommandLine(5, argv, out, err, database), 1);
      EXPECT_NE(out.str().find("pending"), std::string::npos) << out.str();
    }
    {
      // The plan decides over an image of the folder in memory.
      const std::string database = dir.folder();
      const char* argv[] = {"atualiza", "plan", "--database", database.c_str()};
      std::ostringstream out, err;
      (void)app::RunCommandLine(4, argv, out, err, database);
    }
    EXPECT_EQ(SnapshotFolder(dir.folder()), before) << "a read-only command changed files";

    std::unique_ptr<engine::Table> table;
    r = engine::Table::Open(fs, dir.folder(), "CUSTOMER", false, {}, &table);
    EXPECT_EQ(r.code(), engine::Code::kFileCorrupt) << r.message();
    EXPECT_NE(r.message().find("CUSTOMER.~JNL"), std::string::npos) << r.message();
    EXPECT_EQ(SnapshotFolder(dir.folder()), before) << "a damaged journal was acted on";
  }
}

}  // namespace
}  // namespace reliability
