#include "app/update_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/test_helpers.h"
#include "definitions/errors.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteDefinitions;

// Runs against a database folder and a separate working directory, with
// recorders in place of the window.
class UpdateRunTest : public testing::Test {
 protected:
  UpdateRunTest() : cwd_(work_.path()) {
    schema::SetMessageHandlers({[this](const std::string& text) { messages_.push_back(text); },
                                [this](const std::string& text) { statuses_.push_back(text); }});
  }
  ~UpdateRunTest() override { schema::SetMessageHandlers({}); }

  // Runs once with a recording step; returns the error text, or "" when the
  // run reached its end.
  std::string Execute() {
    UpdateRun run(table_, database_.folder(),
                  [this](const definitions::FieldDefinition& d, schema::TTable& table,
                         std::vector<std::string>& log) {
                    EXPECT_EQ(&table, &table_);
                    processed_.push_back(d.table_name);
                    if (d.size_text == "boom") throw definitions::EConvertError("'boom' is bad");
                    if (!d.field_name.empty()) log.push_back("entry " + d.field_name);
                  });
    try {
      run.Execute();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  fs::path LogPath() const { return work_.path() / "_LogTavrolin.txt"; }

  testing_support::TempDir database_;
  testing_support::TempDir work_;
  test::WorkingDirectory cwd_;
  schema::TTable table_{"Table1"};
  std::vector<std::string> messages_;
  std::vector<std::string> statuses_;
  std::vector<std::string> processed_;
};

TEST_F(UpdateRunTest, WalksDefinitionLinesAndWritesLogToWorkingDirectory) {
  WriteDefinitions(database_,
                   "Tabela;Campo;Tipo;Tamanho\r\n"
                   "\r\n"
                   "tbCLIENTES; NOME ;A;40\r\n"
                   "# comment\n"
                   " tbIGNORED;X;A;1\n"
                   "tbCLIENTES;Descri\xE7\xE3o;M;10;x\r"
                   "tbA\n"
                   "tbPEDIDOS;;0;");
  EXPECT_EQ(Execute(), "");
  EXPECT_EQ(processed_, (std::vector<std::string>{"CLIENTES", "CLIENTES", "", "PEDIDOS"}));
  EXPECT_EQ(statuses_, (std::vector<std::string>{"CLIENTES -  NOME  - A - 40",
                                                 "CLIENTES - Descri\xE7\xE3o - M - 10;x",
                                                 " -  -  - tbA", "PEDIDOS -  - 0 - "}));
  EXPECT_EQ(messages_, std::vector<std::string>{"Processo Encerrado !!"});
  EXPECT_EQ(table_.DatabaseName(), database_.folder());
  ASSERT_TRUE(fs::is_regular_file(LogPath()));
  EXPECT_EQ(ReadFile(LogPath()), "entry  NOME \r\nentry Descri\xE7\xE3o\r\n");
  EXPECT_FALSE(fs::exists(database_.path() / "_LogTavrolin.txt"));
  // Nothing but the log is left in the working directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 1);
}

TEST_F(UpdateRunTest, ErrorOfADefinitionEndsTheRunWithoutLog) {
  WriteDefinitions(database_, "tbA;X;A;1\ntbB;Y;A;boom\ntbC;Z;A;1\n");
  EXPECT_EQ(Execute(), "'boom' is bad");
  EXPECT_EQ(processed_, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(statuses_.back(), "B - Y - A - boom");
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(fs::exists(LogPath()));

  // The next run starts again from the first line with an empty log.
  WriteDefinitions(database_, "tbA;X;A;1\n");
  EXPECT_EQ(Execute(), "");
  EXPECT_EQ(ReadFile(LogPath()), "entry X\r\n");
}

TEST_F(UpdateRunTest, ReplacesAnEarlierLog) {
  WriteDefinitions(database_, "Tabela;Campo;Tipo;Tamanho\r\n");
  test::WriteFile(LogPath(), "** INCLUIDO Campo X na Tabela Y\r\n");
  EXPECT_EQ(Execute(), "");
  EXPECT_EQ(ReadFile(LogPath()), "");
}

TEST_F(UpdateRunTest, MissingDefinitionFileEndsRunWithoutLog) {
  EXPECT_EQ(Execute(), "Cannot open file \"" + database_.folder() +
                           "_CamposAtualizacaoMerkalo.csv\". No such file or directory");
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(UpdateRunTest, DefinitionFileFoundWhateverItsCaseButNeverGuessed) {
  test::WriteFile(database_.path() / "_CAMPOSATUALIZACAOMERKALO.CSV", "tbA;X;A;1\r\n");
  fs::create_directory(database_.path() / "_camposatualizacaomerkalo.csv.bak");
  EXPECT_EQ(Execute(), "");
  EXPECT_EQ(processed_, std::vector<std::string>{"A"});

  // A second spelling of the name: neither is read.
  processed_.clear();
  test::WriteFile(database_.path() / "_CamposAtualizacaoMerkalo.csv", "tbB;X;A;1\r\n");
  EXPECT_EQ(Execute(), "Cannot open file \"" + database_.folder() +
                           "_CAMPOSATUALIZACAOMERKALO.CSV\". Another file differs from it only "
                           "in letter case: \"" +
                           database_.folder() +
                           "_CamposAtualizacaoMerkalo.csv\". Keep one of the two");
  EXPECT_TRUE(processed_.empty());
}

// The log's place is checked before the first definition, so a log that
// could not be written ends the run before any table is touched.
TEST_F(UpdateRunTest, LogThatCannotBeCreatedEndsRunBeforeTheFirstDefinition) {
  WriteDefinitions(database_, "tbA;B;A;1\r\n");
  fs::create_directory(LogPath());  // a folder in the log's place
  EXPECT_EQ(Execute(), "Cannot create file \"" + LogPath().string() + "\". Is a directory");
  fs::remove(LogPath());
  const fs::path elsewhere = work_.path() / "missing" / "log.txt";
  {
    RunOptions options;
    options.log_path = elsewhere.string();
    UpdateRun run(table_, database_.folder(), options);
    try {
      run.Execute();
      ADD_FAILURE() << "no error";
    } catch (const definitions::EFileError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot create file \"" + elsewhere.string() + "\". No such file or directory");
    }
    EXPECT_TRUE(run.results().empty());
  }
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(processed_.empty());
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(fs::is_empty(work_.path()));
}

TEST(SaveLog, EntriesEndInCrLfBytesUnchanged) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "log.txt";
  SaveLog(path.string(),
          {"Sem Altera\xE7\xE3o - Tabela A / Campo  B ", "** ALTERADA Tabela A / Campo C"});
  EXPECT_EQ(ReadFile(path),
            "Sem Altera\xE7\xE3o - Tabela A / Campo  B \r\n** ALTERADA Tabela A / Campo C\r\n");
  // The mode any new file of the user gets, though it was written privately.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

// A run killed while it wrote its log leaves "<log>.<pid>.tmp": the next
// run removes those of processes that are gone, and nothing else.
TEST(SaveLog, RemovesUnfinishedLogsOfProcessesThatAreGone) {
  testing_support::TempDir dir;
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = "log.txt." + std::to_string(gone) + ".tmp";
  const std::string live = "log.txt." + std::to_string(getppid()) + ".tmp";
  const std::vector<std::string> kept = {live, "log.txt.abc.tmp",
                                         "other.txt." + std::to_string(gone) + ".tmp"};
  for (const std::string& name : kept) std::ofstream(dir.path() / name) << "x";
  std::ofstream(dir.path() / dead) << "x";
  SaveLog((dir.path() / "log.txt").string(), {"x"});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = kept;
  want.push_back("log.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST(SaveLog, UncreatableFileNamesItsFullPath) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "missing-folder" / "log.txt";
  try {
    SaveLog(path.string(), {"x"});
    FAIL() << "no error";
  } catch (const definitions::EFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + path.string() + "\". No such file or directory");
  }
}

}  // namespace
}  // namespace app
