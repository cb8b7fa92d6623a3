#include "schema/text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "definitions/definition_file.h"
#include "definitions/errors.h"
#include "testing/test_support.h"

namespace schema {
namespace {

using Lines = std::vector<std::string>;

class LoadTextLinesTest : public testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    const std::string path = dir_.folder() + definitions::kDefinitionFileName;
    testing_support::WriteBytes(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return path;
  }
  testing_support::TempDir dir_;
};

TEST_F(LoadTextLinesTest, ReadsBytesUnchanged) {
  const std::string path = Write(
      std::string("Tabela;Campo\r\n\r\ntbA;Descri\xE7\xE3o;A;40\rtbB;X;N;0\n\0tbC;Y;A;1\n", 48));
  EXPECT_EQ(LoadTextLines(path),
            (Lines{"Tabela;Campo", "", "tbA;Descri\xE7\xE3o;A;40", "tbB;X;N;0"}));
}

// Files saved as UTF-8 (with the mark, or valid and holding multi-byte
// sequences) become Windows-1252; anything else is read byte for byte.
TEST_F(LoadTextLinesTest, Utf8FilesBecomeWindows1252) {
  struct Case {
    const char* what;
    std::string bytes;
    Lines lines;
    bool utf8;
  };
  const Case cases[] = {
      {"Windows-1252", "tbA;Descri\xE7\xE3o;A;40\r\n", {"tbA;Descri\xE7\xE3o;A;40"}, false},
      {"ASCII", "tbA;NOME;A;40\r\n", {"tbA;NOME;A;40"}, false},
      {"mark and ASCII",
       "\xEF\xBB\xBFTabela\r\ntbA;NOME;A;40\r\n",
       {"Tabela", "tbA;NOME;A;40"},
       true},
      {"mark and accents",
       "\xEF\xBB\xBFtbA;Observa\xC3\xA7\xC3\xA3o;A;40\r\n",
       {"tbA;Observa\xE7\xE3o;A;40"},
       true},
      {"no mark, valid",
       "Tabela\r\ntbA;PRE\xC3\x87O;N;0\r\ntbA;\xE2\x82\xAC;N;0",
       {"Tabela", "tbA;PRE\xC7O;N;0", "tbA;\x80;N;0"},
       true},
      // Windows-1252 bytes that happen to start sequences, broken further on.
      {"no mark, not all UTF-8",
       "tbA;\xC3\xA7;A;1\r\ntbA;\xE7;A;1\r\n",
       {"tbA;\xC3\xA7;A;1", "tbA;\xE7;A;1"},
       false},
      {"overlong form", "tbA;\xC0\xAF;A;1", {"tbA;\xC0\xAF;A;1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool utf8 = !c.utf8;
    EXPECT_EQ(LoadWindows1252Lines(Write(c.bytes), &utf8), c.lines);
    EXPECT_EQ(utf8, c.utf8);
  }
}

// A character Windows-1252 has no place for, or a marked file that is not
// UTF-8 after all, names the file and the line.
TEST_F(LoadTextLinesTest, Utf8ThatWindows1252CannotHoldIsRefused) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"Tabela\r\ntbA;NOME;A;40\r\ntbA;\xE4\xB8\xAD;A;1\r\n",
       "Line 3: the file is UTF-8, and its character U+4E2D has no place in Windows-1252"},
      {"\xEF\xBB\xBFtbA;NOME;A;40\r\ntbA;Descri\xE7\xE3o;A;40\r\n",
       "Line 2: the file starts with the UTF-8 byte-order mark, but this line is not UTF-8"},
  };
  for (const Case& c : cases) {
    const std::string path = Write(c.bytes);
    try {
      LoadWindows1252Lines(path);
      ADD_FAILURE() << "no error for " << c.reason;
    } catch (const definitions::EFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + path + "\". " + c.reason);
    }
  }
}

TEST_F(LoadTextLinesTest, MissingFileNamesPathAndReason) {
  const std::string path = dir_.folder() + definitions::kDefinitionFileName;
  try {
    LoadTextLines(path);
    FAIL() << "no error";
  } catch (const definitions::EFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + path + "\". No such file or directory");
  }
}

TEST_F(LoadTextLinesTest, FolderIsNotAFile) {
  try {
    LoadTextLines(dir_.path().string());
    FAIL() << "no error";
  } catch (const definitions::EFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + dir_.path().string() + "\". Is a directory");
  }
}

TEST_F(LoadTextLinesTest, FailsWhileAWriterHoldsTheFile) {
  const std::string path = Write("tbA;B;A;1\r\n");
  const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &lock), 0);
  try {
    LoadTextLines(path);
    ADD_FAILURE() << "no error";
  } catch (const definitions::EFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + path + "\". The file is being written by another process");
  }
  ::close(writer);
  EXPECT_EQ(LoadTextLines(path), Lines{"tbA;B;A;1"});
}

TEST_F(LoadTextLinesTest, OtherReadersDoNotBlock) {
  const std::string path = Write("tbA;B;A;1");
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(LoadTextLines(path), Lines{"tbA;B;A;1"});
  ::close(reader);
}

}  // namespace
}  // namespace schema
