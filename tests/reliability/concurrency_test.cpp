// Two processes on one table family: a restructure held mid-way while
// another process tries to restructure or open the same table, a reader
// holding the table while a restructure wants it, and holders that die.
// Every conflict must be refused with "Table is busy." or proceed safely;
// no record may be lost and no file damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/update_run.h"
#include "definitions/definition_file.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/sql/sql.h"
#include "engine/table/table.h"
#include "schema/engine_interface.h"
#include "testing/faulty_file_system.h"
#include "testing/restructure_request.h"
#include "testing/test_support.h"
#include "tests/reliability/reliability_support.h"

namespace reliability {
namespace {

constexpr std::int16_t kAddedLength = 12;

using testing_support::FaultyFileSystem;
using testing_support::TempDir;

constexpr const char* kTable = "CUSTOMER";

// A meeting point between a forked child and the test: the child arrives
// and waits until the test lets it go on.
class Rendezvous {
 public:
  Rendezvous() {
    if (pipe(arrived_) != 0 || pipe(release_) != 0) ADD_FAILURE() << "pipe failed";
  }
  ~Rendezvous() {
    for (int fd : {arrived_[0], arrived_[1], release_[0], release_[1]}) close(fd);
  }
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Child side.
  void ArriveAndWait() {
    char c = 1;
    (void)!write(arrived_[1], &c, 1);
    (void)!read(release_[0], &c, 1);
  }
  // Test side: false when the child did not arrive within `ms`.
  bool WaitArrived(int ms = 20000) {
    pollfd p{arrived_[0], POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char c;
    return read(arrived_[0], &c, 1) == 1;
  }
  void Release() {
    char c = 1;
    (void)!write(release_[1], &c, 1);
  }

 private:
  int arrived_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

// Forks `work`; the parent gets the child's pid.
pid_t Spawn(const std::function<int()>& work) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(work());
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ExpectBusy(const engine::Result& r, const std::string& what) {
  EXPECT_EQ(r.code(), engine::Code::kFileBusy) << what << ": " << r.message();
  EXPECT_EQ(r.message().rfind("Table is busy.", 0), 0u) << what << ": " << r.message();
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    AM_REQUIRE_FIXTURES();
    testing_support::CopyFixture("db/CUSTOMER.DB", dir_.path());
    engine::Result r = ReadContents(fs(), dir_.folder(), kTable, &old_);
    if (r.code() == engine::Code::kNotSupported) GTEST_SKIP() << "tables cannot be read yet";
    ASSERT_TRUE(r.ok()) << r.message();
    TempDir probe;
    testing_support::CopyFixture("db/CUSTOMER.DB", probe.path());
    r = engine::RestructureTable(fs(), probe.folder(), kTable, Fields("PROBE"));
    if (r.code() == engine::Code::kNotSupported) GTEST_SKIP() << "restructure not built yet";
    ASSERT_TRUE(r.ok()) << r.message();
    original_ = SnapshotFolder(dir_.folder());
  }

  static engine::FileSystem& fs() { return engine::DefaultFileSystem(); }
  std::vector<engine::RestructureField> Fields(const std::string& name) const {
    return testing_support::AddingAlpha(old_.fields, name, kAddedLength);
  }

  // The table opens with every record, and either its old fields or the old
  // ones plus `added`; nothing temporary is left.
  void ExpectIntact(const std::vector<std::string>& added) {
    TableContents now;
    engine::Result r = ReadContents(fs(), dir_.folder(), kTable, &now);
    ASSERT_TRUE(r.ok()) << r.message();
    TableContents want = old_;
    for (const std::string& name : added)
      want = WithAddedField(want, {name, engine::FieldType::kAlpha, 12});
    EXPECT_EQ(now, want);
    EXPECT_TRUE(Leftovers(dir_.folder()).empty())
        << ::testing::PrintToString(Leftovers(dir_.folder()));
  }

  // Starts a restructure in a child that stops at the `nth` operation of
  // kind `at` and waits there.
  pid_t StartHeldRestructure(Rendezvous& meet, unsigned at, const std::string& name,
                             std::uint64_t nth = 1) {
    const std::vector<engine::RestructureField> fields = Fields(name);
    return Spawn([&, fields, nth] {
      FaultyFileSystem faulty(fs());
      faulty.CallAt(at, nth,
                    [&](testing_support::FsOp, const std::string&) { meet.ArriveAndWait(); });
      engine::Result r = engine::RestructureTable(faulty, dir_.folder(), kTable, fields);
      if (!r.ok()) std::fprintf(stderr, "held restructure failed: %s\n", r.message().c_str());
      return r.ok() ? 0 : 1;
    });
  }

  TempDir dir_;
  TableContents old_;
  std::map<std::string, std::string> original_;
};

TEST_F(TwoProcesses, SecondUserIsRefusedWhileARestructureRuns) {
  struct HoldPoint {
    const char* name;
    unsigned kinds;
  };
  const HoldPoint points[] = {
      {"first write", testing_support::kFsWrite},
      {"first sync", testing_support::kFsSync},
      {"first rename", testing_support::kFsRename},
  };
  int round = 0;
  for (const HoldPoint& point : points) {
    SCOPED_TRACE(point.name);
    const std::string name = "F" + std::to_string(round);
    Rendezvous meet;
    const pid_t child = StartHeldRestructure(meet, point.kinds, name);
    ASSERT_TRUE(meet.WaitArrived()) << "the restructure never reached the " << point.name;

    ExpectBusy(engine::RestructureTable(fs(), dir_.folder(), kTable, Fields("OTHER")),
               "second restructure");
    std::unique_ptr<engine::Table> table;
    ExpectBusy(engine::Table::Open(fs(), dir_.folder(), kTable, false, {}, &table), "shared open");
    ExpectBusy(engine::Table::Open(fs(), dir_.folder(), kTable, true, {}, &table),
               "exclusive open");

    meet.Release();
    EXPECT_EQ(Wait(child), 0) << "the first restructure did not complete";
    ExpectIntact({name});
    ASSERT_FALSE(HasFailure());
    // The next round starts from the table this one left.
    TableContents now;
    ASSERT_TRUE(ReadContents(fs(), dir_.folder(), kTable, &now).ok());
    old_ = now;
    ++round;
  }
}

// The operator's view: a whole update run on the folder while another
// process restructures the table ends with the engine's busy error.
TEST_F(TwoProcesses, SecondUpdateRunStopsWithBusyWhileARestructureRuns) {
  std::ofstream(dir_.path() / definitions::kDefinitionFileName, std::ios::binary)
      << "tbCUSTOMER;RUN2;A;5\r\n";
  Rendezvous meet;
  const pid_t child = StartHeldRestructure(meet, testing_support::kFsRename, "FIRST");
  ASSERT_TRUE(meet.WaitArrived());

  TempDir cwd;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  std::string error;
  {
    // The plan, too, finds the table busy, and predicts where the run stops.
    PlannedRun plan(dir_.folder());
    schema::TTable table("Table1");
    app::UpdateRun run(table, dir_.folder(), plan.Options());
    try {
      run.Execute();
    } catch (const std::exception& e) {
      error = e.what();
    }
    table.Close();
    plan.ExpectAgreement(run, &error);
    ASSERT_FALSE(plan.planned().empty());
    EXPECT_NE(plan.planned().back().find("Table is busy."), std::string::npos)
        << plan.planned().back();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(error.rfind("Table is busy.", 0), 0u) << error;

  meet.Release();
  EXPECT_EQ(Wait(child), 0) << "the first restructure did not complete";
  ExpectIntact({"FIRST"});
}

// A second user arriving while a restructure puts its new family in place
// (held at each of its renames in turn) waits for the replacement and then
// finds the table with its change, and the first one completes as if it
// were alone; before the journal is written the second is refused busy.
TEST_F(TwoProcesses, SecondUserWaitsForAReplacementAndSeesItsChange) {
  std::uint64_t renames = 0;
  {
    TempDir probe;
    testing_support::CopyFixture("db/CUSTOMER.DB", probe.path());
    FaultyFileSystem counting(fs());
    counting.CallAt(testing_support::kFsRename, 1u << 30,
                    [](testing_support::FsOp, const std::string&) {});
    ASSERT_TRUE(engine::RestructureTable(counting, probe.folder(), kTable, Fields("PROBE")).ok());
    renames = counting.count();
  }
  ASSERT_GT(renames, 1u);
  int waited = 0;
  for (std::uint64_t n = 1; n <= renames; ++n) {
    SCOPED_TRACE("held at rename " + std::to_string(n));
    Rendezvous meet;
    const pid_t child = StartHeldRestructure(meet, testing_support::kFsRename, "HELD", n);
    ASSERT_TRUE(meet.WaitArrived());
    const bool replacing = std::filesystem::exists(dir_.path() / "CUSTOMER.~JNL");
    // Timed from before the release is even planned, so that "did not
    // wait" cannot be a thread that started late.
    const auto start = std::chrono::steady_clock::now();
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      meet.Release();
    });
    std::unique_ptr<engine::Table> table;
    const engine::Result r = engine::Table::Open(fs(), dir_.folder(), kTable, true, {}, &table);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    release.join();
    if (replacing) {
      ++waited;
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_GE(elapsed, std::chrono::milliseconds(250)) << "did not wait";
      EXPECT_EQ(table->fields().back().name, "HELD");
    } else {
      ExpectBusy(r, "open before the journal");
    }
    table.reset();
    EXPECT_EQ(Wait(child), 0) << "the restructure did not complete";
    ExpectIntact({"HELD"});
    ASSERT_FALSE(HasFailure());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove(entry.path(), ec);
    testing_support::CopyFixture("db/CUSTOMER.DB", dir_.path());
  }
  EXPECT_GT(waited, 0) << "no rename was held inside the replacement";
}

TEST_F(TwoProcesses, RestructureIsRefusedWhileAReaderHoldsTheTable) {
  Rendezvous meet;
  const pid_t reader = Spawn([&] {
    std::unique_ptr<engine::Table> table;
    if (!engine::Table::Open(fs(), dir_.folder(), kTable, false, {}, &table).ok()) return 1;
    meet.ArriveAndWait();
    return 0;
  });
  ASSERT_TRUE(meet.WaitArrived());
  ExpectBusy(engine::RestructureTable(fs(), dir_.folder(), kTable, Fields("NEW")), "restructure");
  std::unique_ptr<engine::Table> table;
  ExpectBusy(engine::Table::Open(fs(), dir_.folder(), kTable, true, {}, &table), "exclusive open");
  // A second reader is welcome.
  EXPECT_TRUE(engine::Table::Open(fs(), dir_.folder(), kTable, false, {}, &table).ok());
  table.reset();
  EXPECT_EQ(SnapshotFolder(dir_.folder()), original_) << "a refused restructure changed files";

  meet.Release();
  EXPECT_EQ(Wait(reader), 0);
  engine::Result r = engine::RestructureTable(fs(), dir_.folder(), kTable, Fields("NEW"));
  EXPECT_TRUE(r.ok()) << r.message();
  ExpectIntact({"NEW"});
}

// The Paradox lock files (the folder's, and the table's T.LCK): left behind
// after a crash (no lock held) they block nobody; a live program holding
// any lock on one refuses the restructure until it is gone.
TEST_F(TwoProcesses, ParadoxLockFilesBlockOnlyWhileSomebodyHoldsThem) {
  for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK"}) {
    std::ofstream(dir_.path() / name, std::ios::binary) << std::string(300, '\xFF');
  }
  const auto files = SnapshotFolder(dir_.folder());
  engine::Result r = engine::RestructureTable(fs(), dir_.folder(), kTable, Fields("STALE"));
  ASSERT_TRUE(r.ok()) << "stale lock files blocked the restructure: " << r.message();
  TableContents now;
  ASSERT_TRUE(ReadContents(fs(), dir_.folder(), kTable, &now).ok());
  old_ = now;
  EXPECT_EQ(SnapshotFolder(dir_.folder()).at("PARADOX.LCK"), files.at("PARADOX.LCK"))
      << "a lock file was written";

  // Any lock another program holds on one of them means "in use": the ones
  // Paradox programs take (exclusive or shared record locks on a few bytes)
  // and flock() locks, on the folder's files or the table's own T.LCK.
  const struct {
    const char* file;
    const char* how;
    std::function<bool(int fd)> lock;
  } holders[] = {
      {"PARADOX.LCK", "exclusive record lock",
       [](int fd) {
         struct flock fl {};
         fl.l_type = F_WRLCK;
         fl.l_whence = SEEK_SET;
         return fcntl(fd, F_SETLK, &fl) == 0;
       }},
      {"PDOXUSRS.LCK", "shared record lock on one byte",
       [](int fd) {
         struct flock fl {};
         fl.l_type = F_RDLCK;
         fl.l_whence = SEEK_SET;
         fl.l_start = 128;
         fl.l_len = 1;
         return fcntl(fd, F_SETLK, &fl) == 0;
       }},
      {"PARADOX.LCK", "shared flock", [](int fd) { return flock(fd, LOCK_SH | LOCK_NB) == 0; }},
      {"CUSTOMER.LCK", "exclusive record lock on a range",
       [](int fd) {
         struct flock fl {};
         fl.l_type = F_WRLCK;
         fl.l_whence = SEEK_SET;
         fl.l_start = 0x40;
         fl.l_len = 8;
         return fcntl(fd, F_SETLK, &fl) == 0;
       }},
      {"customer.lck", "exclusive flock", [](int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }},
  };
  int round = 0;
  for (const auto& h : holders) {
    SCOPED_TRACE(std::string(h.file) + ", " + h.how);
    for (const char* other : {"CUSTOMER.LCK", "customer.lck"})
      std::filesystem::remove(dir_.path() / other);
    std::ofstream(dir_.path() / h.file, std::ios::binary) << std::string(300, '\xFF');
    Rendezvous meet;
    const pid_t holder = Spawn([&] {
      const int fd = open((dir_.folder() + h.file).c_str(), O_RDWR);
      if (fd < 0 || !h.lock(fd)) return 1;
      meet.ArriveAndWait();
      return 0;
    });
    ASSERT_TRUE(meet.WaitArrived());
    const auto before = SnapshotFolder(dir_.folder());
    ExpectBusy(engine::RestructureTable(fs(), dir_.folder(), kTable, Fields("HELD")),
               "restructure");
    EXPECT_EQ(SnapshotFolder(dir_.folder()), before) << "a refused restructure changed files";

    kill(holder, SIGKILL);
    EXPECT_EQ(Wait(holder), -1);
    const std::string name = "AFTER" + std::to_string(round++);
    r = engine::RestructureTable(fs(), dir_.folder(), kTable, Fields(name));
    EXPECT_TRUE(r.ok()) << r.message();
    ExpectIntact({name});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(ReadContents(fs(), dir_.folder(), kTable, &now).ok());
    old_ = now;
  }
}

// The other way round: while a change runs, a Paradox program entering the
// folder cannot take its locks in the lock files there (whatever range it
// picks, before or past their end); once the change is over it can. The
// lock files' bytes never change.
TEST_F(TwoProcesses, AChangeKeepsParadoxProgramsOutOfTheLockFilesUntilItEnds) {
  for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK", "customer.lck"})
    std::ofstream(dir_.path() / name, std::ios::binary) << std::string(300, '\x5A');
  const auto lock_files = [&] {
    std::map<std::string, std::string> bytes;
    for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK", "customer.lck"})
      bytes[name] = SnapshotFolder(dir_.folder()).at(name);
    return bytes;
  };
  const auto before = lock_files();
  ASSERT_EQ(before.size(), 3u);
  const struct {
    const char* file;
    const char* offset;
    const char* length;
  } attempts[] = {
      {"PDOXUSRS.LCK", "0", "1"},
      {"PARADOX.LCK", "0x40000000", "1"},
      {"customer.lck", "0", "0"},
  };
  const auto attempt = [&](const auto& a) {
    const std::string command = "'" AM_LOCK_HOLDER_EXE "' '" + dir_.folder() + a.file + "' " +
                                a.offset + " " + a.length + " </dev/null >/dev/null";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  Rendezvous meet;
  const pid_t change = StartHeldRestructure(meet, testing_support::kFsRename, "HELD");
  ASSERT_TRUE(meet.WaitArrived());
  for (const auto& a : attempts) EXPECT_EQ(attempt(a), 2) << a.file << " was not held";
  meet.Release();
  EXPECT_EQ(Wait(change), 0);
  for (const auto& a : attempts) EXPECT_EQ(attempt(a), 0) << a.file << " is still held";
  EXPECT_EQ(lock_files(), before) << "a lock file was written";
  ExpectIntact({"HELD"});
}

// A program that locks the .DB itself with flock() keeps a change out, as
// one that holds the lock files does.
TEST_F(TwoProcesses, FlockOnTheDbKeepsAChangeOut) {
  const int fd = ::open((dir_.path() / "CUSTOMER.DB").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ExpectBusy(engine::RestructureTable(fs(), dir_.folder(), kTable, Fields("F")), "restructure");
  std::unique_ptr<engine::Table> table;
  ExpectBusy(engine::Table::Open(fs(), dir_.folder(), kTable, true, {}, &table), "exclusive open");
  EXPECT_EQ(SnapshotFolder(dir_.folder()), original_);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  const engine::Result r = engine::RestructureTable(fs(), dir_.folder(), kTable, Fields("F"));
  ASSERT_TRUE(r.ok()) << r.message();
  ExpectIntact({"F"});
}

TEST_F(TwoProcesses, HolderThatDiedBlocksNobody) {
  // An exclusive holder that ends without closing: its lock goes with it.
  const pid_t holder = Spawn([&] {
    auto* table = new std::unique_ptr<engine::Table>;  // never closed
    return engine::Table::Open(fs(), dir_.folder(), kTable, true, {}, table).ok() ? 0 : 1;
  });
  ASSERT_EQ(Wait(holder), 0);
  engine::Result r = engine::RestructureTable(fs(), dir_.folder(), kTable, Fields("AFTER1"));
  ASSERT_TRUE(r.ok()) << r.message();
  ExpectIntact({"AFTER1"});
}

TEST_F(TwoProcesses, RestructureKilledMidwayIsRecoveredByTheNextUser) {
  const unsigned points[] = {testing_support::kFsWrite, testing_support::kFsRename,
                             testing_support::kFsRemove};
  for (unsigned at : points) {
    SCOPED_TRACE(testing_support::FsOpName(static_cast<testing_support::FsOp>(at)));
    TableContents before;
    ASSERT_TRUE(ReadContents(fs(), dir_.folder(), kTable, &before).ok());
    Rendezvous meet;
    const pid_t child = StartHeldRestructure(meet, at, "KILLED");
    ASSERT_TRUE(meet.WaitArrived());
    kill(child, SIGKILL);
    EXPECT_EQ(Wait(child), -1);

    // The next user opens the table (recovering it) and restructures it.
    TableContents now;
    engine::Result r = ReadContents(fs(), dir_.folder(), kTable, &now);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(now == before ||
                now == WithAddedField(before, {"KILLED", engine::FieldType::kAlpha, 12}))
        << "neither the old nor the new table";
    EXPECT_TRUE(Leftovers(dir_.folder()).empty())
        << ::testing::PrintToString(Leftovers(dir_.folder()));
    r = engine::RestructureTable(fs(), dir_.folder(), kTable,
                                 testing_support::AddingAlpha(now.fields, "NEXT", kAddedLength));
    EXPECT_TRUE(r.ok()) << r.message();
    ASSERT_FALSE(HasFailure());
    // Start the next round from a fresh copy.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove(entry.path(), ec);
    testing_support::CopyFixture("db/CUSTOMER.DB", dir_.path());
  }
}

// ---- two processes creating one table ---------------------------------------

constexpr const char* kCreateTable =
    "CREATE TABLE FORN (CODIGO INTEGER, NOME CHAR(30), PRIMARY KEY (CODIGO))";
constexpr const char* kCreateIndex = "CREATE INDEX NOME ON FORN (NOME)";

// After any mix of creations: one complete table with at most its one index,
// nothing temporary, and a further creation refused as existing.
void ExpectOneCompleteTable(const TempDir& dir) {
  TableContents contents;
  engine::Result r = ReadContents(engine::DefaultFileSystem(), dir.folder(), "FORN", &contents);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(contents.fields.size(), 2u);
  r = engine::CheckSecondaryIndexes(engine::DefaultFileSystem(), dir.folder(), "FORN");
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(Leftovers(dir.folder()).empty()) << ::testing::PrintToString(Leftovers(dir.folder()));
  EXPECT_EQ(engine::ExecuteSql(engine::DefaultFileSystem(), dir.folder(), kCreateTable).code(),
            engine::Code::kTableExists);
}

// A creation held mid-way (its files being written, its journal written, or
// its .DB already renamed into place) is waited for and then reported busy
// (or existing, once its .DB is there); nobody removes its files, and it
// completes once let go.
TEST(TwoCreations, SecondCreatorWaitsAndLeavesTheFirstOnesFilesAlone) {
  const struct {
    const char* name;
    unsigned kinds;
    std::uint64_t nth;
    bool db_visible;  // the held creation's .DB is already in place
  } points[] = {
      {"first write", testing_support::kFsWrite, 1, false},
      {"journal written", testing_support::kFsRename, 1, false},
      {"family in place, journal not yet removed", testing_support::kFsRemove, 1, true},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    TempDir dir;
    Rendezvous meet;
    const pid_t first = Spawn([&] {
      FaultyFileSystem faulty(engine::DefaultFileSystem());
      faulty.CallAt(point.kinds, point.nth,
                    [&](testing_support::FsOp, const std::string&) { meet.ArriveAndWait(); });
      return engine::ExecuteSql(faulty, dir.folder(), kCreateTable).ok() ? 0 : 1;
    });
    ASSERT_TRUE(meet.WaitArrived());
    const auto before = SnapshotFolder(dir.folder());
    const engine::Result second =
        engine::ExecuteSql(engine::DefaultFileSystem(), dir.folder(), kCreateTable);
    if (point.db_visible) {
      EXPECT_EQ(second.code(), engine::Code::kTableExists) << second.message();
    } else {
      ExpectBusy(second, "second creation");
    }
    std::unique_ptr<engine::Table> table;
    const engine::Result opened =
        engine::Table::Open(engine::DefaultFileSystem(), dir.folder(), "FORN", false, {}, &table);
    EXPECT_TRUE(opened.code() == engine::Code::kNoSuchTable ||
                opened.code() == engine::Code::kFileBusy)
        << opened.message();
    EXPECT_EQ(SnapshotFolder(dir.folder()), before) << "the waiting process touched the files";
    meet.Release();
    EXPECT_EQ(Wait(first), 0);
    EXPECT_TRUE(engine::ExecuteSql(engine::DefaultFileSystem(), dir.folder(), kCreateIndex).ok());
    ExpectOneCompleteTable(dir);
  }
}

// Two processes started together create the same table and its index, many
// times over: each gets success, "exists" or "busy", and one table results.
TEST(TwoCreations, SimultaneousCreationsLeaveOneCompleteTable) {
  constexpr int kPairs = 60;
  int both_done = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    TempDir dir;
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t children[2];
    for (pid_t& child : children)
      child = Spawn([&] {
        close(start[1]);
        char c;
        (void)!read(start[0], &c, 1);  // returns when the parent closes its end
        for (const char* statement : {kCreateTable, kCreateIndex}) {
          const engine::Code code =
              engine::ExecuteSql(engine::DefaultFileSystem(), dir.folder(), statement).code();
          if (code != engine::Code::kOk && code != engine::Code::kTableExists &&
              code != engine::Code::kIndexExists && code != engine::Code::kFileBusy)
            return 1;
        }
        return 0;
      });
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) EXPECT_EQ(Wait(child), 0) << "pair " << pair;
    ExpectOneCompleteTable(dir);
    std::vector<engine::SecondaryIndexFiles> indexes;
    if (engine::FindSecondaryIndexes(engine::DefaultFileSystem(), dir.folder(), "FORN", &indexes)
            .ok() &&
        indexes.size() == 1)
      ++both_done;
    if (HasFailure()) {
      ADD_FAILURE() << "pair " << pair;
      return;
    }
  }
  std::printf("  %d concurrent pairs, %d with the index made\n", kPairs, both_done);
}

// The operator's view: two update runs started together on a folder whose
// definition file asks only for a table made from its scripts. Each run
// completes or stops with "Table is busy."; the table is there once, with
// its index, and the next run has nothing left to do.
TEST(TwoCreations, SimultaneousUpdateRunsCreateTheTableOnce) {
  constexpr int kPairs = 30;
  int busy = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    TempDir root;
    const std::filesystem::path db = root.path() / "db";
    std::filesystem::create_directories(db / "tabelas");
    std::ofstream(db / "tabelas" / ".FORNECEDORES.txt", std::ios::binary)
        << "CREATE TABLE FORNECEDORES (CODIGO INTEGER, RAZAO CHAR(40), CNPJ CHAR(18),\r\n"
           "  CONTATO CHAR(30), PRIMARY KEY (CODIGO))\r\n";
    std::ofstream(db / "tabelas" / ".FORNECEDORES-idx1.txt", std::ios::binary)
        << "CREATE INDEX RAZAO ON FORNECEDORES (RAZAO)\r\n";
    std::ofstream(db / definitions::kDefinitionFileName, std::ios::binary)
        << "Tabela;Campo;Tipo;Tamanho\r\ntbFORNECEDORES;;0;\r\n";
    const auto run = [&](const std::string& cwd) {
      std::filesystem::create_directories(root.path() / cwd);
      std::filesystem::current_path(root.path() / cwd);
      schema::TTable table("Table1");
      app::UpdateRun update(table, db.string() + "/");
      try {
        update.Execute();
        return 0;
      } catch (const std::exception& e) {
        if (std::string(e.what()).rfind("Table is busy.", 0) == 0) return 2;
        std::fprintf(stderr, "run failed: %s\n", e.what());
        return 1;
      }
    };
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t children[2];
    for (int i = 0; i < 2; ++i)
      children[i] = Spawn([&, i] {
        close(start[1]);
        char c;
        (void)!read(start[0], &c, 1);
        return run("cwd" + std::to_string(i));
      });
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) {
      const int status = Wait(child);
      EXPECT_TRUE(status == 0 || status == 2) << "pair " << pair << ": " << status;
      busy += status == 2;
    }
    TableContents contents;
    engine::Result r =
        ReadContents(engine::DefaultFileSystem(), db.string() + "/", "FORNECEDORES", &contents);
    ASSERT_TRUE(r.ok()) << "pair " << pair << ": " << r.message();
    std::vector<engine::SecondaryIndexFiles> indexes;
    ASSERT_TRUE(engine::FindSecondaryIndexes(engine::DefaultFileSystem(), db.string() + "/",
                                             "FORNECEDORES", &indexes)
                    .ok());
    EXPECT_EQ(indexes.size(), 1u) << "pair " << pair;
    EXPECT_TRUE(Leftovers(db.string() + "/").empty()) << "pair " << pair;
    const std::filesystem::path previous = std::filesystem::current_path();
    EXPECT_EQ(RunInChild([&] { return run("cwd3"); }), 0) << "pair " << pair;
    std::filesystem::current_path(previous);
    if (HasFailure()) return;
  }
  std::printf("  %d pairs of simultaneous update runs, %d runs stopped busy\n", kPairs, busy);
}

}  // namespace
}  // namespace reliability
