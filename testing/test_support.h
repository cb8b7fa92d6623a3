// Helpers shared by the test suites: a fresh temporary folder per test, the
// real Paradox fixtures (copied, never opened in place) and byte-level file
// edits for corruption tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace engine {
class Table;
struct BlockSummary;
}  // namespace engine

namespace testing_support {

// A temporary folder, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // path() as a string ending in '/'.
  std::string folder() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

// The folder of real Paradox tables (the AM_FIXTURES_DIR environment
// variable, else the build setting), or empty when it does not exist.
std::filesystem::path FixturesDir();

// True when the AM_SKIP_MISSING_FIXTURES environment variable is set to
// anything but "" or "0": a local run without the fixtures that asks for
// their tests to be skipped.
bool MissingFixturesMaySkip();

// Fails the current test when the fixtures are absent, so that a run
// without its real inputs never passes; skips it instead when the run asks
// for that (MissingFixturesMaySkip). Use as `AM_REQUIRE_FIXTURES();` at the
// top of a test body or SetUp().
#define AM_REQUIRE_FIXTURES()                                                           \
  do {                                                                                  \
    if (::testing_support::FixturesDir().empty()) {                                     \
      if (::testing_support::MissingFixturesMaySkip())                                  \
        GTEST_SKIP() << "Paradox fixtures not found (AM_SKIP_MISSING_FIXTURES is set)"; \
      FAIL() << "Paradox fixtures not found: set AM_FIXTURES_DIR to their folder, or "  \
                "AM_SKIP_MISSING_FIXTURES=1 to skip the tests that need them";          \
    }                                                                                   \
  } while (0)

// Copies file `from` to `to`, replacing a file there. (A file in the way is
// removed first: libstdc++ on Windows takes any two files for the same one,
// having no inode numbers there, and refuses to copy one over the other.)
void CopyOver(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the files and folders inside `from` into the folder `to` (made
// when missing), replacing files of the same name as CopyOver does.
void CopyTree(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies fixture files `relative` (e.g. "db/CUSTOMER.DB") into `dir`, with
// write permission; returns the copy's path. Copies the whole family when
// `family` is set (every file with the same stem, any extension).
std::filesystem::path CopyFixture(const std::string& relative, const std::filesystem::path& dir,
                                  bool family = true);

// `prefix` followed by `n` in decimal ("N" and 7 give "N7"). Appends rather
// than writing prefix + std::to_string(n), which GCC 12 at -O3 reports as an
// overlapping copy (-Wrestrict) when the prefix is a short literal.
std::string Numbered(std::string prefix, long long n);

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file);
void WriteBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);
void PatchByte(const std::filesystem::path& file, std::uint64_t offset, std::uint8_t value);
void Truncate(const std::filesystem::path& file, std::uint64_t size);

// The record lines of the dump of table `table` in `folder` (opened with
// `password`), each with `extra` appended; a failed dump fails the test.
std::vector<std::string> DumpRecordLines(const std::string& folder, const std::string& table,
                                         const std::string& password = "",
                                         const std::string& extra = "");

// The data blocks of `table` in file order, as its primary index describes
// them (number, record count, the first record's key bytes); a cursor that
// cannot be made fails the test.
std::vector<engine::BlockSummary> DataBlocks(engine::Table& table);

}  // namespace testing_support
