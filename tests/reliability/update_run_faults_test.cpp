// A whole update run (an existing table changed, a missing one created from
// its scripts and then changed) with the N-th file operation failing, or the
// process stopped there (a crash or a power cut), for N = 1, 2, ...; the
// definition file, the scripts and the log go through the same file layer
// as the tables. After each
// failure the operator must have been told, every table must open with its
// old or new structure and all its records, and pressing the button again
// must finish the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/update_run.h"
#include "definitions/definition_file.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/tools/verify.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
#include "testing/faulty_file_system.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace fs = std::filesystem;

namespace reliability {

// What ctest shows beside each crash test's name.
static void PrintTo(CrashKind kind, std::ostream* os) { *os << CrashName(kind); }

namespace {

using testing_support::FaultyFileSystem;
using testing_support::TempDir;

constexpr std::uint64_t kMaxSteps = 20000;

// AM_FAULT_FROM=n starts the loops at step n, to look at one failure.
std::uint64_t FirstStep() {
  const char* from = std::getenv("AM_FAULT_FROM");
  return from ? std::strtoull(from, nullptr, 10) : 1;
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct RunOutcome {
  bool completed = false;
  std::string said;  // the error that ended the run and every message shown
};

// db/ holds CUSTOMER, the scripts of NEWT and the definition file; the run
// works in cwd/.
class RunFolder {
 public:
  RunFolder() {
    fs::create_directories(root_.path() / "cwd");
    fs::create_directories(db());
    testing_support::CopyFixture("db/CUSTOMER.DB", db());
    WriteText(db() / "tabelas" / ".NEWT.txt",
              "CREATE TABLE NEWT (K INTEGER, NOME CHAR(20), PRIMARY KEY (K))");
    WriteText(db() / "tabelas" / ".NEWT-idx1.txt", "CREATE INDEX NOME ON NEWT (NOME)");
    WriteText(db() / definitions::kDefinitionFileName,
              "Tabela;Campo;Tipo;Tamanho\r\n"
              "tbCUSTOMER;EXTRA;A;20\r\n"
              "tbCUSTOMER;LastName;A;60\r\n"
              "tbNEWT;NOME;A;30\r\n"
              "tbNEWT;OBS;M;20\r\n");
  }
  fs::path db() const { return root_.path() / "db"; }
  std::string folder() const { return db().string() + "/"; }
  fs::path cwd() const { return root_.path() / "cwd"; }
  fs::path backups() const { return root_.path() / "backups"; }

  // With `planned`, the run is planned first and must do what the plan said
  // (not under an injected fault, which a plan cannot foresee).
  // With `backup`, the run keeps the tables it changes in that place.
  RunOutcome Run(bool planned = false, const std::string& backup = {}) {
    RunOutcome outcome;
    schema::SetMessageHandlers(
        {[&](const std::string& text) { outcome.said += "\n" + text; }, [](const std::string&) {}});
    const fs::path previous = fs::current_path();
    fs::current_path(root_.path() / "cwd");
    {
      std::optional<PlannedRun> plan;
      if (planned) plan.emplace(folder());
      schema::TTable table("Table1");
      app::RunOptions options = plan ? plan->Options() : app::RunOptions();
      options.backup_folder = backup;
      app::UpdateRun run(table, folder(), options);
      std::string error;
      try {
        run.Execute();
        outcome.completed = true;
      } catch (const std::exception& e) {
        error = e.what();
        outcome.said += std::string("\n") + e.what();
      }
      table.Close();
      if (plan) plan->ExpectAgreement(run, outcome.completed ? nullptr : &error);
    }
    fs::current_path(previous);
    schema::SetMessageHandlers({});
    return outcome;
  }

 private:
  TempDir root_;
};

std::vector<std::string> FieldNames(const TableContents& t) {
  std::vector<std::string> names;
  for (const auto& f : t.fields) names.push_back(f.name);
  return names;
}

class UpdateRunFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    AM_REQUIRE_FIXTURES();
    RunFolder probe;
    engine::Result r = ReadContents(engine::DefaultFileSystem(), probe.folder(), "CUSTOMER", &old_);
    if (r.code() == engine::Code::kNotSupported) GTEST_SKIP() << "tables cannot be read yet";
    ASSERT_TRUE(r.ok()) << r.message();
    const RunOutcome o = probe.Run(/*planned=*/true);
    ASSERT_TRUE(o.completed) << o.said;
    if (o.said.find("Erro ao Criar Campo") != std::string::npos)
      GTEST_SKIP() << "the run cannot do its work yet:" << o.said;
    ASSERT_TRUE(ReadContents(engine::DefaultFileSystem(), probe.folder(), "CUSTOMER", &new_).ok());
    ASSERT_TRUE(ReadContents(engine::DefaultFileSystem(), probe.folder(), "NEWT", &newt_).ok());
  }

  // The state a failed or stopped run left, then a second run that must
  // complete it.
  void ExpectRecoverable(RunFolder& folder, const std::string& where) {
    SCOPED_TRACE(where);
    engine::FileSystem& real = engine::DefaultFileSystem();
    TableContents now;
    engine::Result r = ReadContents(real, folder.folder(), "CUSTOMER", &now);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(now.records.size(), old_.records.size()) << "records lost";
    // Each field change is one restructure: any prefix of them may be done.
    const std::vector<std::string> names = FieldNames(now);
    EXPECT_TRUE(names == FieldNames(old_) || names == FieldNames(new_))
        << ::testing::PrintToString(names);
    // Whatever step failed, the family left is sound to its last stamp.
    std::vector<std::string> problems;
    ASSERT_TRUE(engine::VerifyTable(real, folder.folder(), "CUSTOMER", "", &problems).ok());
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    const bool newt_exists = real.IsFile(folder.folder() + "NEWT.DB");
    if (newt_exists) {
      r = ReadContents(real, folder.folder(), "NEWT", &now);
      EXPECT_TRUE(r.ok()) << r.message();
      // A table made from scripts comes with its index or not at all.
      std::vector<engine::SecondaryIndexFiles> indexes;
      r = engine::FindSecondaryIndexes(real, folder.folder(), "NEWT", &indexes);
      EXPECT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(indexes.size(), 1u) << "NEWT without its index";
    }
    // Temporary files of a table that was never created wait for the next
    // creation to clear them (checked after the second run).
    for (const std::string& name : Leftovers(folder.folder()))
      EXPECT_TRUE(!newt_exists && name.rfind("NEWT.", 0) == 0) << "left behind: " << name;

    const RunOutcome again = folder.Run(/*planned=*/true);
    EXPECT_TRUE(again.completed) << again.said;
    EXPECT_EQ(again.said.find("Erro ao Criar Campo"), std::string::npos) << again.said;
    ASSERT_TRUE(ReadContents(real, folder.folder(), "CUSTOMER", &now).ok());
    EXPECT_EQ(now, new_) << "the second run did not reach the wanted structure";
    ASSERT_TRUE(ReadContents(real, folder.folder(), "NEWT", &now).ok());
    EXPECT_EQ(now, newt_);
    for (const char* table : {"CUSTOMER", "NEWT"}) {
      problems.clear();
      ASSERT_TRUE(engine::VerifyTable(real, folder.folder(), table, "", &problems).ok());
      EXPECT_TRUE(problems.empty()) << table << ": " << ::testing::PrintToString(problems);
    }
    EXPECT_TRUE(Leftovers(folder.folder()).empty())
        << ::testing::PrintToString(Leftovers(folder.folder()));
    // The log is complete, and a stopped run's unfinished log is gone.
    std::vector<std::string> in_cwd;
    for (const auto& entry : fs::directory_iterator(folder.cwd()))
      in_cwd.push_back(entry.path().filename().string());
    EXPECT_EQ(in_cwd, std::vector<std::string>{"_LogTavrolin.txt"});
    std::ifstream log(folder.cwd() / "_LogTavrolin.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("NEWT"), std::string::npos) << text;
  }

  TableContents old_, new_, newt_;
};

// Each kind of failure and each kind of crash is a test of its own, so that
// the loops, the longest of the suite, run side by side and each stays well
// inside the time a test may take on a small machine.
struct FailureCase {
  const char* name;
  unsigned kinds;
  int error;
  bool sticky;
};
constexpr FailureCase kFailureCases[] = {
    {"EioAnywhere", testing_support::kFsAll, EIO, false},
    {"FullDisk", testing_support::kFsWrite, ENOSPC, true},
};

// What ctest shows beside each test's name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateRunFailures : public UpdateRunFaults,
                          public ::testing::WithParamInterface<FailureCase> {};
class UpdateRunCrashes : public UpdateRunFaults, public ::testing::WithParamInterface<CrashKind> {};

// "power loss, renames kept" -> "PowerLossRenamesKept", as test names go.
std::string TestName(const std::string& words) {
  std::string name;
  bool upper = true;
  for (const char c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

TEST_P(UpdateRunFailures, EveryFailingOperationIsReportedAndRecoverable) {
  const FailureCase& c = GetParam();
  std::uint64_t n = FirstStep();
  for (; n < kMaxSteps; ++n) {
    RunFolder folder;
    FaultyFileSystem faulty(engine::DefaultFileSystem());
    faulty.FailAt(c.kinds, n, c.error, c.sticky);
    RunOutcome o;
    {
      testing_support::ScopedDefaultFileSystem installed(&faulty);
      o = folder.Run();
    }
    if (!faulty.fired()) {
      EXPECT_TRUE(o.completed) << o.said;
      break;
    }
    const std::string where = "fault " + std::to_string(n) + " at " +
                              testing_support::FsOpName(faulty.fired_op()) + " " +
                              faulty.fired_path();
    // The operator saw the failure: the run stopped with it, or a message
    // box carried the engine's text. A fault the engine worked around is
    // fine when nothing is left to do (the second run checks that).
    const bool told = o.said.find("Injected") != std::string::npos;
    EXPECT_TRUE(told || o.completed) << where << ": the run stopped with another error:" << o.said;
    if (!told) {
      TableContents now;
      ASSERT_TRUE(
          ReadContents(engine::DefaultFileSystem(), folder.folder(), "CUSTOMER", &now).ok());
      EXPECT_EQ(now, new_) << where << ": a failure nobody was told about" << o.said;
    }
    ExpectRecoverable(folder, where);
    if (HasFailure()) {
      ADD_FAILURE() << "first failing step: " << where << o.said;
      return;
    }
  }
  std::printf("  %llu steps until the work ran through\n", static_cast<unsigned long long>(n));
  EXPECT_LT(n, kMaxSteps);
}

// A run with a backup place stopped at every change of the disk, then the
// same run again: the older copy of CUSTOMER, which the stopped run made
// when it got that far, is the table before either run, and the second run
// kept its own beside it.
TEST_F(UpdateRunFaults, BackupFromBeforeACrashOutlivesTheNextRun) {
  const auto original =
      testing_support::ReadBytes(testing_support::FixturesDir() / "db/CUSTOMER.DB");
  std::uint64_t n = FirstStep();
  for (; n < kMaxSteps; ++n) {
    RunFolder folder;
    const int status = RunInChild([&] {
      FaultyFileSystem faulty(engine::DefaultFileSystem());
      ArmCrash(faulty, CrashKind::kExit, n);
      testing_support::ScopedDefaultFileSystem installed(&faulty);
      return folder.Run(false, folder.backups().string()).completed ? 0 : 1;
    });
    ASSERT_NE(status, -1) << "the run crashed by itself at step " << n;
    if (status != testing_support::kCrashExitStatus) {
      EXPECT_EQ(status, 0);
      break;
    }
    SCOPED_TRACE("stopped before change " + std::to_string(n));
    ASSERT_TRUE(folder.Run(false, folder.backups().string()).completed);
    std::vector<fs::path> copies;
    for (const auto& run : fs::directory_iterator(folder.backups()))
      if (fs::exists(run.path() / "CUSTOMER" / "MANIFEST.txt"))
        copies.push_back(run.path() / "CUSTOMER" / "CUSTOMER.DB");
    std::sort(copies.begin(), copies.end());
    ASSERT_FALSE(copies.empty());
    EXPECT_TRUE(testing_support::ReadBytes(copies.front()) == original) << copies.front();
    if (HasFailure()) return;
  }
  std::printf("  %llu steps until the work ran through\n", static_cast<unsigned long long>(n));
  EXPECT_LT(n, kMaxSteps);
}

TEST_P(UpdateRunCrashes, CrashAtEveryChangeIsRecoverable) {
  const CrashKind kind = GetParam();
  std::uint64_t n = FirstStep();
  for (; n < kMaxSteps; ++n) {
    RunFolder folder;
    const int status = RunInChild([&] {
      FaultyFileSystem faulty(engine::DefaultFileSystem());
      ArmCrash(faulty, kind, n);
      testing_support::ScopedDefaultFileSystem installed(&faulty);
      return folder.Run().completed ? 0 : 1;
    });
    ASSERT_NE(status, -1) << "the run crashed by itself at step " << n;
    if (status != testing_support::kCrashExitStatus) {
      EXPECT_EQ(status, 0);
      break;
    }
    ExpectRecoverable(folder, std::string(CrashName(kind)) + " before change " + std::to_string(n));
    if (HasFailure()) return;
  }
  std::printf("  %s: %llu steps until the work ran through\n", CrashName(kind),
              static_cast<unsigned long long>(n));
  EXPECT_LT(n, kMaxSteps);
}

INSTANTIATE_TEST_SUITE_P(UpdateRunFaults, UpdateRunFailures, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                           return std::string(param.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(UpdateRunFaults, UpdateRunCrashes, ::testing::ValuesIn(kCrashKinds),
                         [](const ::testing::TestParamInfo<CrashKind>& param) {
                           return TestName(CrashName(param.param));
                         });

}  // namespace
}  // namespace reliability
