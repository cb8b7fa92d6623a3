// Ctrl-C and a polite kill in the middle of a table's rewrite: the terminal
// program stops at the next safe point, removes its scratch files, leaves
// the table as it was, says so and exits 128 + the signal's number. The
// program's work is held a quarter of the way through its first pass
// (testing/hold_reads.cpp, preloaded), the signal is sent and taken there,
// and only then is the work let go on, so the signal always lands in the
// middle of the rewrite, however fast the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"
#include "testing/test_support.h"
#include "tests/e2e/e2e_support.h"

namespace fs = std::filesystem;
using engine::FieldDesc;
using engine::FieldType;
using testing_support::TempDir;

namespace {

// Enough records that the first pass reads the table in many blocks.
constexpr std::uint32_t kRecords = 400000;

const std::vector<FieldDesc>& Fields() {
  static const std::vector<FieldDesc> fields{{"ID", FieldType::kLong, 4},
                                             {"NOME", FieldType::kAlpha, 40},
                                             {"VALOR", FieldType::kNumber, 8}};
  return fields;
}

void WriteKeyedTable(const fs::path& dir) {
  engine::TableHeader header =
      engine::NewHeader(engine::FileType::kKeyedTable, engine::kLevel7, 16, Fields(), 1, "T.DB");
  engine::TablePaths paths;
  paths.db = (dir / "T.DB").string();
  paths.px = (dir / "T.PX").string();
  std::unique_ptr<engine::TableWriter> writer;
  engine::Result r =
      engine::TableWriter::Create(engine::DefaultFileSystem(), header, nullptr, paths, &writer);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(engine::RecordWidth(Fields())));
  for (std::uint32_t i = 0; r.ok() && i < kRecords; ++i) {
    std::fill(record.begin(), record.end(), 0);
    engine::EncodeLong(static_cast<std::int32_t>(i + 1), record.data());
    const std::string text = "REGISTRO " + std::to_string(i);
    std::memcpy(record.data() + 4, text.data(), text.size());
    r = writer->Append(record.data());
  }
  if (r.ok()) r = writer->Finish();
  ASSERT_TRUE(r.ok()) << r.message();
}

// Whether `dir` holds a scratch file of table T ("T.~DB", "T.~R0", ...).
bool HasScratch(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (engine::AsciiLower(entry.path().filename().string()).rfind("t.~", 0) == 0) return true;
  return false;
}

struct Stopped {
  int status = -1;
  bool signalled_mid_rewrite = false;
  std::string err;
};

// Waits up to a minute for `done`, or for child `pid` to end (then `*raw`
// holds its status and `*ended` is set).
template <typename Done>
bool WaitFor(pid_t pid, int* raw, bool* ended, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (::waitpid(pid, raw, WNOHANG) == pid) {
      *ended = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Starts `atualiza run` on `db` with its work held in its first pass over
// T.DB, sends `signal` there, lets the work go on once the program has said
// it took the signal, and waits for the program to end.
Stopped RunAndSignal(const fs::path& db, const fs::path& cwd, int signal) {
  const fs::path err = cwd / "err.txt";
  const fs::path hold = cwd / "hold";
  fs::create_directory(hold);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    std::FILE* out = std::freopen("/dev/null", "w", stdout);
    std::FILE* errors = std::freopen(err.c_str(), "w", stderr);
    if (out == nullptr || errors == nullptr) ::_exit(121);
    // The sanitizers' runtime would otherwise refuse a library loaded
    // before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    if (::setenv("ASAN_OPTIONS", asan_options.c_str(), 1) != 0 ||
        ::setenv("AM_HOLD_TABLE", "T.DB", 1) != 0 ||
        ::setenv("AM_HOLD_DIR", hold.c_str(), 1) != 0 ||
        ::setenv("LD_PRELOAD", AM_HOLD_READS_LIB, 1) != 0)
      ::_exit(123);
    ::execl(AM_ATUALIZA_EXE, AM_ATUALIZA_EXE, "run", "--database", db.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(122);
  }
  Stopped stopped;
  int raw = 0;
  bool ended = false;
  if (WaitFor(pid, &raw, &ended, [&] { return fs::exists(hold / "held-1"); })) {
    // Held inside the rewrite: its scratch files are there.
    const bool rewriting = HasScratch(db);
    ::kill(pid, signal);
    stopped.signalled_mid_rewrite =
        rewriting && WaitFor(pid, &raw, &ended, [&] {
          return e2e::ReadText(err).find("stopping at the next safe point") != std::string::npos;
        });
  }
  // Let the work go on past both holds, whatever happened.
  testing_support::WriteBytes(hold / "go-1", {});
  testing_support::WriteBytes(hold / "go-2", {});
  if (!ended) WaitFor(pid, &raw, &ended, [] { return false; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  stopped.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  stopped.err = e2e::ReadText(err);
  return stopped;
}

TEST(Interruption, StopsTheRewriteAndLeavesTheTableAsItWas) {
  struct Case {
    int signal;
    int status;
  };
  for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.signal);
    TempDir db, cwd;
    WriteKeyedTable(db.path());
    const std::string definitions = "Tabela;Campo;Tipo;Tamanho\r\ntbT;EXTRA;A;20\r\n";
    testing_support::WriteBytes(db.path() / "_CamposAtualizacaoMerkalo.csv",
                                std::vector<std::uint8_t>(definitions.begin(), definitions.end()));

    const std::string old_db = e2e::ReadText(db.path() / "T.DB");
    const std::string old_px = e2e::ReadText(db.path() / "T.PX");

    const Stopped stopped = RunAndSignal(db.path(), cwd.path(), c.signal);
    ASSERT_TRUE(stopped.signalled_mid_rewrite) << stopped.err;
    EXPECT_EQ(stopped.status, c.status) << stopped.err;
    EXPECT_NE(stopped.err.find("stopping at the next safe point"), std::string::npos)
        << stopped.err;
    EXPECT_NE(stopped.err.find("error: Operation interrupted."), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("table T is as it was before that line"), std::string::npos)
        << stopped.err;
    EXPECT_FALSE(HasScratch(db.path()));
    EXPECT_TRUE(e2e::ReadText(db.path() / "T.DB") == old_db) << "T.DB changed";
    EXPECT_TRUE(e2e::ReadText(db.path() / "T.PX") == old_px) << "T.PX changed";
    EXPECT_FALSE(fs::exists(cwd.path() / "_LogTavrolin.txt"));

    std::unique_ptr<engine::Table> table;
    const engine::Result opened = engine::Table::OpenForReading(
        engine::DefaultFileSystem(), db.path().string() + "/", "T", "", &table);
    ASSERT_TRUE(opened.ok()) << opened.message();
    EXPECT_EQ(table->fields().size(), Fields().size());
    EXPECT_EQ(table->header().num_records, kRecords);
  }
}

}  // namespace
