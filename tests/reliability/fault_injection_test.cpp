// Every file operation of a whole restructure and of a table creation with
// indexes is made to fail in turn (N = 1, 2, ... until the work succeeds
// without the fault firing), and the process is stopped at every operation
// that changes the disk. After each failure the family must open with its
// old structure or the new one and every record, nothing temporary may be
// left once that open has recovered, and the error must say what failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/sql/sql.h"
#include "engine/table/table.h"
#include "engine/tools/verify.h"
#include "testing/faulty_file_system.h"
#include "testing/restructure_request.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace reliability {
namespace {

using testing_support::FaultyFileSystem;
using testing_support::TempDir;

// Loops are bounded so that an engine that never stops touching the disk
// fails the test instead of hanging it.
constexpr std::uint64_t kMaxSteps = 20000;

// Skips the test while the engine still reports the work as not built.
#define AM_SKIP_IF_NOT_BUILT(result)                                         \
  do {                                                                       \
    const engine::Result probe_ = (result);                                  \
    if (probe_.code() == engine::Code::kNotSupported)                        \
      GTEST_SKIP() << "the engine cannot do this yet: " << probe_.message(); \
    ASSERT_TRUE(probe_.ok()) << probe_.message();                            \
  } while (0)

const engine::FieldDesc kExtra{"EXTRA", engine::FieldType::kAlpha, 20};

// A copy of a real table with a blob file, a primary index and a secondary
// index, and what it holds before and after adding a field.
class RestructureFaults : public ::testing::Test {
 protected:
  static constexpr const char* kTable = "CUSTOMER";

  void SetUp() override {
    AM_REQUIRE_FIXTURES();
    TempDir probe;
    testing_support::CopyFixture("db/CUSTOMER.DB", probe.path());
    AM_SKIP_IF_NOT_BUILT(ReadContents(engine::DefaultFileSystem(), probe.folder(), kTable, &old_));
    new_ = WithAddedField(old_, kExtra);
    fields_ = testing_support::AddingAlpha(old_.fields, kExtra.name, kExtra.size);
    AM_SKIP_IF_NOT_BUILT(
        engine::RestructureTable(engine::DefaultFileSystem(), probe.folder(), kTable, fields_));
  }

  void Fresh(const TempDir& dir) {
    testing_support::CopyFixture("db/CUSTOMER.DB", dir.path());
    original_ = SnapshotFolder(dir.folder());
  }

  // The state after a failed or interrupted restructure, as the next user
  // finds it. Returns true when the table has the new structure.
  bool ExpectOldOrNew(const TempDir& dir, const std::string& where) {
    SCOPED_TRACE(where);
    TableContents now;
    engine::Result r = ReadContents(engine::DefaultFileSystem(), dir.folder(), kTable, &now);
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(Leftovers(dir.folder()).empty())
        << "left behind: " << ::testing::PrintToString(Leftovers(dir.folder()));
    if (now == old_) {
      // Nothing of the old family may have been touched.
      EXPECT_EQ(SnapshotFolder(dir.folder()), original_) << "old structure, but files differ";
      return false;
    }
    EXPECT_EQ(now.fields, new_.fields) << "neither the old nor the new field list";
    EXPECT_EQ(now.records, new_.records) << "records lost or changed";
    std::map<std::string, std::string> files = SnapshotFolder(dir.folder());
    std::vector<std::string> names, original_names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    for (const auto& [name, bytes] : original_) original_names.push_back(name);
    EXPECT_EQ(names, original_names) << "the new family has other files than the old one";
    engine::Result indexes =
        engine::CheckSecondaryIndexes(engine::DefaultFileSystem(), dir.folder(), kTable);
    EXPECT_TRUE(indexes.ok()) << indexes.message();
    return true;
  }

  TableContents old_, new_;
  std::vector<engine::RestructureField> fields_;
  std::map<std::string, std::string> original_;
};

TEST_F(RestructureFaults, EveryFailingOperationLeavesOldOrNewFamily) {
  struct Case {
    const char* name;
    unsigned kinds;
    int error;
    bool sticky;
    engine::Code code;
  };
  const Case cases[] = {
      {"EIO anywhere", testing_support::kFsAll, EIO, false, engine::Code::kOk},
      {"EACCES on open", testing_support::kFsOpen, EACCES, false, engine::Code::kFileNoAccess},
      {"full disk", testing_support::kFsWrite, ENOSPC, true, engine::Code::kNoDiskSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t n = 1;
    for (; n < kMaxSteps; ++n) {
      TempDir dir;
      Fresh(dir);
      FaultyFileSystem faulty(engine::DefaultFileSystem());
      faulty.FailAt(c.kinds, n, c.error, c.sticky);
      engine::Result r = engine::RestructureTable(faulty, dir.folder(), kTable, fields_);
      const std::string where = "fault " + std::to_string(n) + " at " +
                                testing_support::FsOpName(faulty.fired_op()) + " " +
                                faulty.fired_path();
      if (!faulty.fired()) {
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_TRUE(ExpectOldOrNew(dir, "no fault"));
        break;
      }
      const bool is_new = ExpectOldOrNew(dir, where);
      if (!r.ok()) {
        EXPECT_EQ(r.message().rfind(std::string(engine::CodeText(r.code())), 0), 0u)
            << where << ": " << r.message();
        EXPECT_NE(r.message().find("Injected"), std::string::npos)
            << where << ": the error does not say what failed: " << r.message();
        if (c.code != engine::Code::kOk && !is_new) {
          EXPECT_EQ(r.code(), c.code) << where;
        }
      } else {
        // A fault the engine worked around (a retried rename) is fine as
        // long as the work is complete.
        EXPECT_TRUE(is_new) << where << ": reported success but the table is unchanged";
      }
      if (HasFailure()) {
        ADD_FAILURE() << "first failing step: " << where << "\n" << r.message();
        return;
      }
    }
    std::printf("  %llu steps until the work ran through\n", static_cast<unsigned long long>(n));
    EXPECT_LT(n, kMaxSteps);
  }
}

// Another program that ignores the table's lock can see files of both
// generations only between the renames. The .MB, .PX and .DB go in back to
// back, the .DB last; the index files follow, Y before X; nothing else runs
// in between.
TEST_F(RestructureFaults, RenamesFollowOneAnotherTheDbAfterItsBlobAndIndexFiles) {
  TempDir dir;
  Fresh(dir);
  FaultyFileSystem faulty(engine::DefaultFileSystem());
  std::vector<std::string> trace;
  faulty.TraceInto(&trace);
  const engine::Result r = engine::RestructureTable(faulty, dir.folder(), kTable, fields_);
  ASSERT_TRUE(r.ok()) << r.message();
  const auto at = [&](const std::string& temporary) {
    const auto it = std::find(trace.begin(), trace.end(), "rename " + dir.folder() + temporary);
    EXPECT_NE(it, trace.end()) << temporary << " was not renamed";
    return it - trace.begin();
  };
  const auto px = at("CUSTOMER.~PX");
  // A .MB whose blobs do not move is kept as it is; a rewritten one goes in
  // right before the .PX.
  const auto mb = std::find(trace.begin(), trace.end(), "rename " + dir.folder() + "CUSTOMER.~MB");
  if (mb != trace.end()) {
    EXPECT_EQ(mb - trace.begin() + 1, px);
  }
  EXPECT_EQ(at("CUSTOMER.~DB"), px + 1);
  EXPECT_EQ(at("CUSTOMER.~.Y06"), px + 2);
  EXPECT_EQ(at("CUSTOMER.~.X06"), px + 3);
}

TEST_F(RestructureFaults, CrashAtEveryChangeLeavesOldOrNewFamily) {
  for (const CrashKind kind : kCrashKinds) {
    SCOPED_TRACE(CrashName(kind));
    std::uint64_t n = 1;
    int crashes = 0;
    for (; n < kMaxSteps; ++n) {
      TempDir dir;
      Fresh(dir);
      const int status = RunInChild([&] {
        FaultyFileSystem faulty(engine::DefaultFileSystem());
        ArmCrash(faulty, kind, n);
        return engine::RestructureTable(faulty, dir.folder(), kTable, fields_).ok() ? 0 : 1;
      });
      ASSERT_NE(status, -1) << "the restructure crashed by itself at step " << n;
      if (status != testing_support::kCrashExitStatus) {
        EXPECT_EQ(status, 0) << "the restructure failed without a fault";
        EXPECT_TRUE(ExpectOldOrNew(dir, "no crash"));
        break;
      }
      ++crashes;
      ExpectOldOrNew(dir, std::string(CrashName(kind)) + " before change " + std::to_string(n));
      if (HasFailure()) return;
    }
    std::printf("  %s: %llu steps until the work ran through\n", CrashName(kind),
                static_cast<unsigned long long>(n));
    EXPECT_LT(n, kMaxSteps);
    EXPECT_GT(crashes, 0);
  }
}

// A change that leaves the table without blob fields removes its .MB. The
// journal that removes it must never outlive the new files it renames in:
// a cut that kept the journal and lost them would leave the old .DB without
// its .MB. Each crash leaves the old table with its .MB or the new one
// without.
TEST(RestructureBlobFileFaults, CrashWhileTheMbGoesLeavesOldOrNewFamily) {
  testing_support::TableSpec spec;
  spec.name = "NOTAS";
  spec.fields = {{"ID", engine::FieldType::kAlpha, 4}, {"NOTA", engine::FieldType::kMemo, 11}};
  spec.key_fields = 1;
  spec.rows = {{"a", ""}, {"b", ""}, {"c", ""}};
  std::vector<engine::RestructureField> fields(2);
  fields[0].old_number = 1;
  fields[1].op = engine::FieldOp::kModify;
  fields[1].old_number = 2;
  fields[1].name = "NOTA";
  fields[1].physical_type = 0x101;  // Alpha: every memo is blank, nothing to convert
  fields[1].units1 = 10;
  for (const CrashKind kind : kCrashKinds) {
    SCOPED_TRACE(CrashName(kind));
    std::uint64_t n = 1;
    for (; n < kMaxSteps; ++n) {
      TempDir dir;
      ASSERT_TRUE(testing_support::WriteTable(dir.folder(), spec).ok());
      ASSERT_TRUE(engine::DefaultFileSystem().IsFile(dir.folder() + "NOTAS.MB"));
      const int status = RunInChild([&] {
        FaultyFileSystem faulty(engine::DefaultFileSystem());
        ArmCrash(faulty, kind, n);
        return engine::RestructureTable(faulty, dir.folder(), "NOTAS", fields).ok() ? 0 : 1;
      });
      ASSERT_NE(status, -1) << "the restructure crashed by itself at step " << n;
      TableContents now;
      const engine::Result r =
          ReadContents(engine::DefaultFileSystem(), dir.folder(), "NOTAS", &now);
      ASSERT_TRUE(r.ok()) << "after change " << n << ": " << r.message();
      ASSERT_EQ(now.records.size(), 3u) << "after change " << n;
      const bool is_new = now.fields[1].type == engine::FieldType::kAlpha;
      EXPECT_EQ(engine::DefaultFileSystem().IsFile(dir.folder() + "NOTAS.MB"), !is_new)
          << "after change " << n;
      if (status != testing_support::kCrashExitStatus) {
        EXPECT_EQ(status, 0) << "the restructure failed without a fault";
        EXPECT_TRUE(is_new);
        break;
      }
      if (HasFailure()) return;
    }
    EXPECT_LT(n, kMaxSteps);
  }
}

// ---- table creation with indexes -------------------------------------------

const char* const kCreateStatements[] = {
    "CREATE TABLE CLI (CODIGO INTEGER, NOME CHAR(40), OBS BLOB(20,1), PRIMARY KEY (CODIGO))",
    "CREATE INDEX NOME ON CLI (NOME)",
    "CREATE INDEX BYBOTH ON CLI (NOME, CODIGO)",
};

// What a folder holds after a failed statement: either no table at all or a
// table that opens with its three fields, and only complete indexes.
void ExpectCreationConsistent(const TempDir& dir, const std::string& where) {
  SCOPED_TRACE(where);
  engine::FileSystem& fs = engine::DefaultFileSystem();
  TableContents contents;
  engine::Result r = ReadContents(fs, dir.folder(), "CLI", &contents);
  if (r.code() == engine::Code::kNoSuchTable) {
    // Temporary files may wait for the next creation to clear them; the
    // second attempt below checks that it does.
    for (const auto& [name, bytes] : SnapshotFolder(dir.folder())) {
      const std::vector<std::string> temporary = Leftovers(dir.folder());
      EXPECT_NE(std::find(temporary.begin(), temporary.end(), name), temporary.end())
          << "a table that failed to be created left " << name;
    }
    return;
  }
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(contents.fields.size(), 3u);
  EXPECT_TRUE(contents.records.empty());
  EXPECT_TRUE(Leftovers(dir.folder()).empty())
      << "left behind: " << ::testing::PrintToString(Leftovers(dir.folder()));
  r = engine::CheckSecondaryIndexes(fs, dir.folder(), "CLI");
  EXPECT_TRUE(r.ok()) << r.message();
}

// Runs the statements from `first` on with the real file system, as an
// operator's second attempt would; a statement whose object exists already
// counts as done.
void FinishCreation(const TempDir& dir, std::size_t first) {
  for (std::size_t i = first; i < std::size(kCreateStatements); ++i) {
    engine::Result r =
        engine::ExecuteSql(engine::DefaultFileSystem(), dir.folder(), kCreateStatements[i]);
    const bool exists =
        r.code() == engine::Code::kTableExists || r.code() == engine::Code::kIndexExists;
    EXPECT_TRUE(r.ok() || (i == first && exists)) << kCreateStatements[i] << "\n" << r.message();
  }
  std::vector<engine::SecondaryIndexFiles> indexes;
  ASSERT_TRUE(
      engine::FindSecondaryIndexes(engine::DefaultFileSystem(), dir.folder(), "CLI", &indexes)
          .ok());
  EXPECT_EQ(indexes.size(), 2u);
  ExpectCreationConsistent(dir, "after a second attempt");
}

engine::Result RunCreation(engine::FileSystem& fs, const std::string& folder) {
  for (const char* statement : kCreateStatements)
    ENGINE_RETURN_IF_ERROR(engine::ExecuteSql(fs, folder, statement));
  return engine::Result::Ok();
}

class TableCreationFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    TempDir probe;
    AM_SKIP_IF_NOT_BUILT(RunCreation(engine::DefaultFileSystem(), probe.folder()));
  }
};

TEST_F(TableCreationFaults, EveryFailingOperationLeavesNothingOrACompleteTable) {
  std::uint64_t n = 1;
  for (; n < kMaxSteps; ++n) {
    TempDir dir;
    FaultyFileSystem faulty(engine::DefaultFileSystem());
    faulty.FailAt(testing_support::kFsAll, n, n % 2 ? EIO : ENOSPC);
    std::size_t failed_at = std::size(kCreateStatements);
    engine::Result r;
    for (std::size_t i = 0; i < std::size(kCreateStatements); ++i) {
      r = engine::ExecuteSql(faulty, dir.folder(), kCreateStatements[i]);
      if (!r.ok()) {
        failed_at = i;
        break;
      }
    }
    if (!faulty.fired()) {
      ASSERT_EQ(failed_at, std::size(kCreateStatements)) << r.message();
      ExpectCreationConsistent(dir, "no fault");
      break;
    }
    const std::string where = "fault " + std::to_string(n) + " at " +
                              testing_support::FsOpName(faulty.fired_op()) + " " +
                              faulty.fired_path();
    if (failed_at < std::size(kCreateStatements)) {
      EXPECT_NE(r.message().find("Injected"), std::string::npos)
          << where << ": the error does not say what failed: " << r.message();
    }
    ExpectCreationConsistent(dir, where);
    if (failed_at == 0) {
      // A CREATE TABLE that reported failure created nothing, also once the
      // next user has recovered the folder.
      TableContents contents;
      EXPECT_EQ(ReadContents(engine::DefaultFileSystem(), dir.folder(), "CLI", &contents).code(),
                engine::Code::kNoSuchTable)
          << where << ": the failed CREATE TABLE left a table";
    }
    FinishCreation(dir, failed_at);
    if (HasFailure()) {
      ADD_FAILURE() << "first failing step: " << where << "\n" << r.message();
      return;
    }
  }
  std::printf("  %llu steps until the work ran through\n", static_cast<unsigned long long>(n));
  EXPECT_LT(n, kMaxSteps);
}

TEST_F(TableCreationFaults, CrashAtEveryChangeLeavesNothingOrACompleteTable) {
  for (const CrashKind kind : kCrashKinds) {
    SCOPED_TRACE(CrashName(kind));
    std::uint64_t n = 1;
    for (; n < kMaxSteps; ++n) {
      TempDir dir;
      const int status = RunInChild([&] {
        FaultyFileSystem faulty(engine::DefaultFileSystem());
        ArmCrash(faulty, kind, n);
        return RunCreation(faulty, dir.folder()).ok() ? 0 : 1;
      });
      ASSERT_NE(status, -1) << "the creation crashed by itself at step " << n;
      if (status != testing_support::kCrashExitStatus) {
        ASSERT_EQ(status, 0) << "the creation failed without a fault";
        ExpectCreationConsistent(dir, "no crash");
        break;
      }
      const std::string where = "crash before change " + std::to_string(n);
      ExpectCreationConsistent(dir, where);
      // Which statement the crash stopped is not known here: find the first
      // one that still has work to do.
      std::vector<engine::SecondaryIndexFiles> indexes;
      std::size_t first = 0;
      if (engine::DefaultFileSystem().IsFile(dir.folder() + "CLI.DB") &&
          engine::FindSecondaryIndexes(engine::DefaultFileSystem(), dir.folder(), "CLI", &indexes)
              .ok())
        first = 1 + indexes.size();
      FinishCreation(dir, std::min(first, std::size(kCreateStatements)));
      if (HasFailure()) {
        ADD_FAILURE() << "first failing step: " << where;
        return;
      }
    }
    std::printf("  %s: %llu steps until the work ran through\n", CrashName(kind),
                static_cast<unsigned long long>(n));
    EXPECT_LT(n, kMaxSteps);
  }
}

// ---- a secondary index added to a table that has records -------------------

// A crash at any change while CREATE INDEX builds an index on an existing
// table and puts its two files in place: once the table has been opened
// again, the index is there whole (X and Y) or not at all, verify finds
// nothing wrong and no scratch file is left.
TEST(NewIndexFaults, CrashAtEveryChangeLeavesTheIndexWholeOrAbsent) {
  AM_REQUIRE_FIXTURES();
  engine::FileSystem& fs = engine::DefaultFileSystem();
  for (const CrashKind kind : kCrashKinds) {
    SCOPED_TRACE(CrashName(kind));
    std::uint64_t n = 1;
    for (; n < kMaxSteps; ++n) {
      TempDir dir;
      testing_support::CopyFixture("db/ORDERS.DB", dir.path());
      const int status = RunInChild([&] {
        FaultyFileSystem faulty(fs);
        ArmCrash(faulty, kind, n);
        return engine::ExecuteSql(faulty, dir.folder(), "CREATE INDEX BYMONTH ON ORDERS (Month)")
                       .ok()
                   ? 0
                   : 1;
      });
      ASSERT_NE(status, -1) << "the creation crashed by itself at step " << n;
      const std::string where = "crash before change " + std::to_string(n);
      std::unique_ptr<engine::Table> table;
      ASSERT_TRUE(engine::Table::Open(fs, dir.folder(), "ORDERS", true, {}, &table).ok()) << where;
      table.reset();
      std::vector<std::string> index_files;
      for (const auto& [name, bytes] : SnapshotFolder(dir.folder()))
        if (name.find(".X") != std::string::npos || name.find(".Y") != std::string::npos)
          index_files.push_back(name);
      EXPECT_TRUE(index_files.empty() || index_files.size() == 2)
          << where << ": " << ::testing::PrintToString(index_files);
      std::vector<std::string> problems;
      ASSERT_TRUE(engine::VerifyTable(fs, dir.folder(), "ORDERS", {}, &problems).ok());
      EXPECT_TRUE(problems.empty()) << where << ": " << ::testing::PrintToString(problems);
      EXPECT_TRUE(Leftovers(dir.folder()).empty())
          << where << ": " << ::testing::PrintToString(Leftovers(dir.folder()));
      if (HasFailure()) return;
      if (status != testing_support::kCrashExitStatus) {
        ASSERT_EQ(status, 0) << "the creation failed without a fault";
        EXPECT_EQ(index_files.size(), 2u);
        break;
      }
    }
    std::printf("  %s: %llu steps until the work ran through\n", CrashName(kind),
                static_cast<unsigned long long>(n));
    EXPECT_LT(n, kMaxSteps);
  }
}

// ---- a table made from its scripts -----------------------------------------

const engine::SqlScript kTableScript{
    ".CLI.txt",
    "CREATE TABLE CLI (CODIGO INTEGER, NOME CHAR(40), OBS BLOB(20,1), PRIMARY KEY (CODIGO))"};
const std::vector<engine::SqlScript> kIndexScripts{
    {".CLI-idx1.txt", "CREATE INDEX NOME ON CLI (NOME)"},
    {".CLI-idx2.txt", "CREATE INDEX BYBOTH ON CLI (NOME, CODIGO)"},
};

engine::Result CreateFromScripts(engine::FileSystem& fs, const TempDir& dir) {
  return engine::CreateTableFromScripts(fs, dir.folder(), "CLI", kTableScript, kIndexScripts);
}

// After a failed or stopped creation from scripts: no table (scratch files
// at most), or the table with both its indexes. A second attempt then
// leaves the complete table.
void ExpectNothingOrAllOfIt(const TempDir& dir, const std::string& where) {
  SCOPED_TRACE(where);
  engine::FileSystem& fs = engine::DefaultFileSystem();
  TableContents contents;
  engine::Result r = ReadContents(fs, dir.folder(), "CLI", &contents);
  if (r.code() == engine::Code::kNoSuchTable) {
    const std::vector<std::string> temporary = Leftovers(dir.folder());
    for (const auto& [name, bytes] : SnapshotFolder(dir.folder()))
      EXPECT_NE(std::find(temporary.begin(), temporary.end(), name), temporary.end())
          << "a table that was not created left " << name;
    r = CreateFromScripts(fs, dir);
    ASSERT_TRUE(r.ok()) << "second attempt: " << r.message();
    ASSERT_TRUE(ReadContents(fs, dir.folder(), "CLI", &contents).ok());
  } else {
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(CreateFromScripts(fs, dir).code(), engine::Code::kTableExists);
  }
  EXPECT_EQ(contents.fields.size(), 3u);
  std::vector<engine::SecondaryIndexFiles> indexes;
  ASSERT_TRUE(engine::FindSecondaryIndexes(fs, dir.folder(), "CLI", &indexes).ok());
  EXPECT_EQ(indexes.size(), 2u) << "the table came without all its indexes";
  r = engine::CheckSecondaryIndexes(fs, dir.folder(), "CLI");
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(Leftovers(dir.folder()).empty()) << ::testing::PrintToString(Leftovers(dir.folder()));
}

TEST(ScriptCreationFaults, EveryFailingOperationLeavesNothingOrAllOfIt) {
  const struct {
    const char* name;
    unsigned kinds;
    int error;
    bool sticky;
  } cases[] = {
      {"EIO anywhere", testing_support::kFsAll, EIO, false},
      {"full disk", testing_support::kFsWrite, ENOSPC, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t n = 1;
    for (; n < kMaxSteps; ++n) {
      TempDir dir;
      FaultyFileSystem faulty(engine::DefaultFileSystem());
      faulty.FailAt(c.kinds, n, c.error, c.sticky);
      const engine::Result r = CreateFromScripts(faulty, dir);
      if (!faulty.fired()) {
        ASSERT_TRUE(r.ok()) << r.message();
        ExpectNothingOrAllOfIt(dir, "no fault");
        break;
      }
      const std::string where = "fault " + std::to_string(n) + " at " +
                                testing_support::FsOpName(faulty.fired_op()) + " " +
                                faulty.fired_path();
      if (!r.ok()) {
        EXPECT_NE(r.message().find("Injected"), std::string::npos) << where << ": " << r.message();
      }
      ExpectNothingOrAllOfIt(dir, where);
      if (HasFailure()) {
        ADD_FAILURE() << "first failing step: " << where << "\n" << r.message();
        return;
      }
    }
    std::printf("  %llu steps until the work ran through\n", static_cast<unsigned long long>(n));
    EXPECT_LT(n, kMaxSteps);
  }
}

TEST(ScriptCreationFaults, CrashAtEveryChangeLeavesNothingOrAllOfIt) {
  for (const CrashKind kind : kCrashKinds) {
    SCOPED_TRACE(CrashName(kind));
    std::uint64_t n = 1;
    for (; n < kMaxSteps; ++n) {
      TempDir dir;
      const int status = RunInChild([&] {
        FaultyFileSystem faulty(engine::DefaultFileSystem());
        ArmCrash(faulty, kind, n);
        return CreateFromScripts(faulty, dir).ok() ? 0 : 1;
      });
      ASSERT_NE(status, -1) << "the creation crashed by itself at step " << n;
      if (status != testing_support::kCrashExitStatus) {
        ASSERT_EQ(status, 0) << "the creation failed without a fault";
        ExpectNothingOrAllOfIt(dir, "no crash");
        break;
      }
      ExpectNothingOrAllOfIt(dir,
                             std::string(CrashName(kind)) + " before change " + std::to_string(n));
      if (HasFailure()) return;
    }
    std::printf("  %s: %llu steps until the work ran through\n", CrashName(kind),
                static_cast<unsigned long long>(n));
    EXPECT_LT(n, kMaxSteps);
  }
}

}  // namespace
}  // namespace reliability
