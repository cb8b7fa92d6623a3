// Helpers for the run tests: a working-directory switch that is always
// undone, and file set-up in a database folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "definitions/definition_file.h"
#include "testing/test_support.h"

namespace app::test {

// Makes `dir` the working directory until destroyed.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  testing_support::WriteBytes(file, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

inline void WriteDefinitions(const testing_support::TempDir& database, const std::string& bytes) {
  WriteFile(database.path() / definitions::kDefinitionFileName, bytes);
}

inline std::string ReadFile(const std::filesystem::path& file) {
  const std::vector<std::uint8_t> bytes = testing_support::ReadBytes(file);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace app::test
