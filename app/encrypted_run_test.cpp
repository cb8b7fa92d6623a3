// The update run over a password-protected table: the password comes from
// the handler the window or the terminal program installs, is kept for the
// rest of the run, and the restructured table stays encrypted with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/password_file.h"
#include "app/test_helpers.h"
#include "app/update_run.h"
#include "definitions/errors.h"
#include "engine/format/crypt.h"
#include "engine/io/file_system.h"
#include "engine/tools/dump.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "123";  // the password of the encrypt/ fixtures

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

class EncryptedRunTest : public testing::Test {
 protected:
  EncryptedRunTest() : cwd_(work_.path()) {
    schema::SetMessageHandlers(
        {[this](const std::string& text) { messages_.push_back(text); }, {}});
  }
  ~EncryptedRunTest() override {
    schema::SetPasswordHandler({});
    schema::SetMessageHandlers({});
  }

  // Answers the asks with `answers` in turn (nothing past the end),
  // recording each ask.
  void Answer(std::vector<std::string> answers) {
    schema::SetPasswordHandler(
        [this, answers](const std::string& table, int attempt) -> std::optional<std::string> {
          asks_.push_back(table + "#" + std::to_string(attempt));
          const std::size_t i = asks_.size() - 1;
          if (i >= answers.size()) return std::nullopt;
          return answers[i];
        });
  }

  std::string Execute() {
    schema::TTable table("Table1");
    UpdateRun run(table, database_.folder());
    try {
      run.Execute();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The record lines of the table's dump, opened with the fixture password.
  std::vector<std::string> Records(const std::string& extra = "") {
    return testing_support::DumpRecordLines(database_.folder(), "encryptedmemo", kPassword, extra);
  }

  testing_support::TempDir database_;
  testing_support::TempDir work_;
  test::WorkingDirectory cwd_;
  std::vector<std::string> messages_;
  std::vector<std::string> asks_;
};

TEST_F(EncryptedRunTest, RestructureKeepsTheTableEncryptedWithEveryRecordAndMemo) {
  AM_REQUIRE_FIXTURES();
  const fs::path db = testing_support::CopyFixture("encrypt/encryptedmemo.db", database_.path());
  const std::vector<std::string> before = Records("|<null>|<null>");
  ASSERT_EQ(before.size(), 2u);
  // The second line needs the password again: the session still has it.
  test::WriteDefinitions(database_,
                         "tbencryptedmemo;NOVO;A;10\r\n"
                         "tbencryptedmemo;OUTRO;A;5\r\n");
  Answer({"wrong", kPassword});
  EXPECT_EQ(Execute(), "");
  EXPECT_EQ(asks_, (std::vector<std::string>{"encryptedmemo#0", "encryptedmemo#1"}));
  EXPECT_EQ(test::ReadFile(work_.path() / "_LogTavrolin.txt"),
            "** INCLUIDO Campo NOVO na Tabela encryptedmemo\r\n"
            "** INCLUIDO Campo OUTRO na Tabela encryptedmemo\r\n");
  EXPECT_EQ(messages_, std::vector<std::string>{"Processo Encerrado !!"});

  const std::vector<std::uint8_t> header = testing_support::ReadBytes(db);
  EXPECT_EQ(Le32(header, 0x5C), engine::PasswordChecksum(kPassword)) << "same password";
  EXPECT_EQ(Records(), before) << "every record and memo kept";
  std::ostringstream ignored;
  EXPECT_EQ(engine::DumpTable(engine::DefaultFileSystem(), database_.folder(), "encryptedmemo", "",
                              ignored)
                .code(),
            engine::Code::kPasswordRequired);

  // A new run forgets the passwords of the last one.
  asks_.clear();
  test::WriteDefinitions(database_, "tbencryptedmemo;NOVO;A;10\r\n");
  Answer({kPassword});
  EXPECT_EQ(Execute(), "");
  EXPECT_EQ(asks_, std::vector<std::string>{"encryptedmemo#0"});
}

TEST_F(EncryptedRunTest, GivingUpEndsTheRunWithThePasswordErrorAndChangesNothing) {
  AM_REQUIRE_FIXTURES();
  const fs::path db = testing_support::CopyFixture("encrypt/encryptedmemo.db", database_.path());
  const fs::path mb = database_.path() / "encryptedmemo.mb";
  const auto db_bytes = testing_support::ReadBytes(db);
  const auto mb_bytes = testing_support::ReadBytes(mb);
  test::WriteDefinitions(database_, "tbencryptedmemo;NOVO;A;10\r\ntbOUTRA;;0;\r\n");
  for (const std::vector<std::string>& answers :
       {std::vector<std::string>{}, std::vector<std::string>{"wrong", "also wrong"}}) {
    SCOPED_TRACE(answers.size());
    asks_.clear();
    Answer(answers);
    const std::string error = Execute();
    EXPECT_EQ(error.rfind("Insufficient table rights for operation. Password required.", 0), 0u)
        << error;
    EXPECT_EQ(error.find("wrong"), std::string::npos) << "no password in the message";
    EXPECT_EQ(asks_.size(), answers.size() + 1);
    EXPECT_TRUE(messages_.empty());
    EXPECT_FALSE(fs::exists(work_.path() / "_LogTavrolin.txt"));
    EXPECT_EQ(testing_support::ReadBytes(db), db_bytes);
    EXPECT_EQ(testing_support::ReadBytes(mb), mb_bytes);
  }
}

TEST_F(EncryptedRunTest, PasswordFileOffersItsLinesInOrderForEveryTable) {
  AM_REQUIRE_FIXTURES();
  testing_support::CopyFixture("encrypt/encryptedmemo.db", database_.path());
  testing_support::CopyFixture("encrypt/encrypted.db", database_.path());
  // "Senha" in UTF-8 with a c-cedilla: offered as written, then in
  // Windows-1252; the empty line is skipped.
  const fs::path file = work_.path() / "senhas.txt";
  test::WriteFile(file,
                  "first\r\n\r\nsenh\xC3\xA7"
                  "a\n123\n");
  EXPECT_EQ(ReadPasswordFile(file.string()), (std::vector<std::string>{"first",
                                                                       "senh\xC3\xA7"
                                                                       "a",
                                                                       "senh\xE7"
                                                                       "a",
                                                                       "123"}));
  schema::SetPasswordHandler(PasswordsInOrder(ReadPasswordFile(file.string())));
  test::WriteDefinitions(database_,
                         "tbencryptedmemo;NOVO;A;10\r\n"
                         "tbencrypted;NOVO;A;10\r\n");
  EXPECT_EQ(Execute(), "");
  EXPECT_EQ(test::ReadFile(work_.path() / "_LogTavrolin.txt"),
            "** INCLUIDO Campo NOVO na Tabela encryptedmemo\r\n"
            "** INCLUIDO Campo NOVO na Tabela encrypted\r\n");

  try {
    ReadPasswordFile((work_.path() / "missing.txt").string());
    FAIL() << "no error";
  } catch (const definitions::EFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" +
                                         (work_.path() / "missing.txt").string() +
                                         "\". No such file or directory");
  }
}

}  // namespace
}  // namespace app
