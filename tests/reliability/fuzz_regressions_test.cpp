// Replays every input a fuzz harness once failed on (fuzz/regressions/
// <harness>/<input>) through the same harness body; a regression aborts the
// program with the harness's finding or a sanitizer report.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harnesses/harnesses.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> ReadInput(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(FuzzRegressions, EverySavedInputRunsCleanly) {
  const fs::path root = AM_FUZZ_REGRESSIONS_DIR;
  int replayed = 0;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(root, ec)) {
    if (!dir.is_directory()) continue;
    const std::string name = dir.path().filename().string();
    const fuzz::Harness* harness = fuzz::FindHarness(name);
    ASSERT_NE(harness, nullptr) << "regression folder of an unknown harness: " << name;
    for (const auto& input : fs::directory_iterator(dir.path())) {
      if (!input.is_regular_file()) continue;
      // Printed first so that an abort names the input.
      std::fprintf(stderr, "replaying %s\n", input.path().c_str());
      const std::vector<std::uint8_t> bytes = ReadInput(input.path());
      EXPECT_EQ(harness->entry(bytes.data(), bytes.size()), 0) << input.path();
      ++replayed;
    }
  }
  std::fprintf(stderr, "%d saved inputs replayed\n", replayed);
}

// A few inputs of every harness that no fixture gives: empty, one byte,
// a header-sized block of 0xFF.
TEST(FuzzRegressions, TrivialInputsRunCleanly) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, {0}, std::vector<std::uint8_t>(2048, 0xFF), std::vector<std::uint8_t>(2048, 0)};
  for (const fuzz::Harness& h : fuzz::AllHarnesses()) {
    for (const auto& bytes : inputs) {
      SCOPED_TRACE(std::string(h.name));
      EXPECT_EQ(h.entry(bytes.data(), bytes.size()), 0);
    }
  }
}

}  // namespace
