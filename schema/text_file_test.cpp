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
