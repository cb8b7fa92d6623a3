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

// Records of 16 bytes: a key from a small range (many ties), then the
// arrival number; the result must be the stable sort on the key. A key of
// 3 bytes, and one of 11 whose first eight bytes are mostly the same.
TEST(RecordSorter, GivesEveryRecordInKeyOrderTiesInArrivalOrder) {
  struct Case {
    const char* what;
    std::size_t records, memory, key_width;
    bool spills;
  };
  const Case cases[] = {
      {"in memory", 5000, 1u << 20, 3, false},
      {"many runs", 5000, 16 * 97, 3, true},
      {"one record per run", 50, 1, 3, true},
      {"nothing", 0, 64, 3, false},
      {"long key in memory", 5000, 1u << 20, 11, false},
      {"long key, many runs", 5000, 16 * 97, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> expected;
    {
      RecordSorter sorted(DefaultFileSystem(), dir.folder() + "T.~R", 16, c.key_width, c.memory);
      for (std::uint32_t i = 0; i < c.records; ++i) {
        std::vector<std::uint8_t> record(16);
        const std::uint32_t key = random() % 300;
        const std::size_t at = c.key_width - 3;  // the varying bytes end the key
        if (random() % 8 == 0) record[0] = 1;
        record[at] = static_cast<std::uint8_t>(key >> 16);
        record[at + 1] = static_cast<std::uint8_t>(key >> 8);
        record[at + 2] = static_cast<std::uint8_t>(key);
        std::memcpy(record.data() + 12, &i, 4);
        ASSERT_TRUE(sorted.Add(record.data()).ok());
        expected.push_back(record);
      }
      std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
        return std::memcmp(a.data(), b.data(), c.key_width) < 0;
      });
      ASSERT_TRUE(sorted.Finish().ok());
      EXPECT_EQ(sorted.runs() > 0, c.spills);
      EXPECT_EQ(sorted.count(), c.records);
      std::vector<std::vector<std::uint8_t>> got;
      for (;;) {
        const std::uint8_t* record = nullptr;
        ASSERT_TRUE(sorted.Next(&record).ok());
        if (record == nullptr) break;
        got.emplace_back(record, record + 16);
      }
      EXPECT_EQ(got, expected);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "run files left behind";
  }
}

}  // namespace
}  // namespace engine
