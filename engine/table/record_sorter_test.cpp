#include "engine/table/record_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "engine/io/file_system.h"
#include "testing/test_support.h"

namespace engine {
namespace {

// Records of 8 bytes: a 3-byte key from a small range (many ties), then the
// arrival number; the result must be the stable sort on the key.
TEST(RecordSorter, GivesEveryRecordInKeyOrderTiesInArrivalOrder) {
  struct Case {
    const char* what;
    std::size_t records, memory;
    bool spills;
  };
  const Case cases[] = {
      {"in memory", 5000, 1u << 20, false},
      {"many runs", 5000, 8 * 97, true},
      {"one record per run", 50, 1, true},
      {"nothing", 0, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> expected;
    {
      const auto on_key = [](const std::uint8_t* a, const std::uint8_t* b) {
        return std::memcmp(a, b, 3);
      };
      RecordSorter sorted(DefaultFileSystem(), dir.folder() + "T.~R", 8, on_key, c.memory);
      for (std::uint32_t i = 0; i < c.records; ++i) {
        std::vector<std::uint8_t> record(8);
        const std::uint32_t key = random() % 300;
        record[0] = static_cast<std::uint8_t>(key >> 16);
        record[1] = static_cast<std::uint8_t>(key >> 8);
        record[2] = static_cast<std::uint8_t>(key);
        std::memcpy(record.data() + 4, &i, 4);
        ASSERT_TRUE(sorted.Add(record.data()).ok());
        expected.push_back(record);
      }
      std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return std::memcmp(a.data(), b.data(), 3) < 0;
      });
      ASSERT_TRUE(sorted.Finish().ok());
      EXPECT_EQ(sorted.runs() > 0, c.spills);
      EXPECT_EQ(sorted.count(), c.records);
      std::vector<std::vector<std::uint8_t>> got;
      for (;;) {
        const std::uint8_t* record = nullptr;
        ASSERT_TRUE(sorted.Next(&record).ok());
        if (record == nullptr) break;
        got.emplace_back(record, record + 8);
      }
      EXPECT_EQ(got, expected);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "run files left behind";
  }
}

}  // namespace
}  // namespace engine
