#include "engine/table/record_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "engine/io/executor.h"
#include "engine/io/file_system.h"
#include "engine/io/file_system_wrapper.h"
#include "testing/test_support.h"

namespace engine {
namespace {

// The platform's file system with its files said to work on one thread
// only, or its jobs refused or run at once.
class Layer final : public FileSystemWrapper {
 public:
  enum Kind { kParallel, kOneThread, kRefusesJobs, kInlineJobs };
  explicit Layer(Kind kind) : FileSystemWrapper(DefaultFileSystem()), kind_(kind) {}
  bool FilesWorkInParallel() override { return kind_ != kOneThread; }
  bool Schedule(std::function<void()> job) override {
    if (kind_ == kRefusesJobs) return false;
    if (kind_ == kInlineJobs) return InlineExecutor().Schedule(std::move(job));
    return FileSystemWrapper::Schedule(std::move(job));
  }

 private:
  Kind kind_;
};

// Records of 16 bytes (24 for the longest key): a key from a small range
// (many ties), then the arrival number; the result must be the stable sort
// on the key. A key of 3 bytes, and ones of 11 and 19 whose first eight
// bytes are mostly the same; runs
// written on another thread, on the caller's, and by jobs run at once;
// records added one by one and built in the sorter's room in pieces; read
// one by one and as many as each call gives (from one merge, or from the
// two streams of the earlier and the later runs, ties across them too).
TEST(RecordSorter, GivesEveryRecordInKeyOrderTiesInArrivalOrder) {
  struct Case {
    const char* what;
    std::size_t records, memory, key_width;
    bool spills;
    std::size_t size = 16;
  };
  const Case cases[] = {
      {"in memory", 5000, 1u << 20, 3, false},
      {"many runs", 5000, 16 * 97, 3, true},
      {"one record per run", 50, 1, 3, true},
      {"nothing", 0, 64, 3, false},
      {"long key in memory", 5000, 1u << 20, 11, false},
      {"long key, many runs", 5000, 16 * 97, 11, true},
      {"longer key, many runs", 5000, 24 * 97, 19, true, 24},
      {"windows in the buffers let go", 700, 14400, 3, true},
  };
  const Layer::Kind kinds[] = {Layer::kParallel, Layer::kOneThread, Layer::kRefusesJobs,
                               Layer::kInlineJobs};
  for (const bool in_place : {false, true})
    for (const bool by_records : {false, true})
      for (const Layer::Kind kind : kinds)
        for (const Case& c : cases) {
          SCOPED_TRACE(c.what);
          SCOPED_TRACE(kind);
          SCOPED_TRACE(in_place ? "built in place" : "added");
          SCOPED_TRACE(by_records ? "read by NextRecords" : "read by Next");
          Layer layer(kind);
          testing_support::TempDir dir;
          std::mt19937 random(7);
          std::vector<std::vector<std::uint8_t>> expected;
          {
            RecordSorter sorted(layer, dir.folder() + "T.~R", c.size, c.key_width, c.memory);
            std::uint8_t* room = nullptr;
            std::size_t fit = 0, used = 0, piece = 1;
            for (std::uint32_t i = 0; i < c.records; ++i) {
              std::vector<std::uint8_t> record(c.size);
              const std::uint32_t key = random() % 300;
              const std::size_t at = c.key_width - 3;  // the varying bytes end the key
              if (random() % 8 == 0) record[0] = 1;
              record[at] = static_cast<std::uint8_t>(key >> 16);
              record[at + 1] = static_cast<std::uint8_t>(key >> 8);
              record[at + 2] = static_cast<std::uint8_t>(key);
              std::memcpy(record.data() + c.size - 4, &i, 4);
              expected.push_back(record);
              if (!in_place) {
                ASSERT_TRUE(sorted.Add(record.data()).ok());
                continue;
              }
              // Pieces of 1 to 7 records, each at most what the room holds.
              if (used == std::min(fit, piece)) {
                if (used > 0) {
                  ASSERT_TRUE(sorted.Commit(used).ok());
                }
                ASSERT_TRUE(sorted.Room(&room, &fit).ok());
                ASSERT_GE(fit, 1u);
                used = 0;
                piece = piece % 7 + 1;
              }
              std::memcpy(room + c.size * used++, record.data(), c.size);
            }
            if (used > 0) {
              ASSERT_TRUE(sorted.Commit(used).ok());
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
              std::size_t n = 1;
              if (by_records) {
                ASSERT_TRUE(sorted.NextRecords(&record, &n).ok());
                if (n == 0) break;
              } else {
                ASSERT_TRUE(sorted.Next(&record).ok());
                if (record == nullptr) break;
              }
              for (; n > 0; --n, record += c.size) got.emplace_back(record, record + c.size);
            }
            EXPECT_EQ(got, expected);
          }
          EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "run files left behind";
        }
}

// More records committed than the room held, or any after Finish(), are
// refused.
TEST(RecordSorter, RefusesACommitBeyondItsRoom) {
  testing_support::TempDir dir;
  RecordSorter sorted(DefaultFileSystem(), dir.folder() + "T.~R", 16, 4, 1u << 20);
  std::uint8_t* room = nullptr;
  std::size_t fit = 0;
  ASSERT_TRUE(sorted.Room(&room, &fit).ok());
  std::memset(room, 0, 16);
  EXPECT_EQ(sorted.Commit(fit + 1).code(), Code::kInvalidParameter);
  EXPECT_TRUE(sorted.Commit(1).ok());
  EXPECT_EQ(sorted.count(), 1u);
  ASSERT_TRUE(sorted.Finish().ok());
  EXPECT_EQ(sorted.Room(&room, &fit).code(), Code::kInvalidParameter);
  EXPECT_EQ(sorted.Commit(0).code(), Code::kInvalidParameter);
}

// A sort given up in the middle of its merge, with jobs merging ahead,
// stops them and still removes its scratch files.
TEST(RecordSorter, GivenUpWhileMergingLeavesNothingBehind) {
  for (const Layer::Kind kind : {Layer::kParallel, Layer::kInlineJobs}) {
    SCOPED_TRACE(kind);
    Layer layer(kind);
    testing_support::TempDir dir;
    {
      RecordSorter sorted(layer, dir.folder() + "T.~R", 16, 4, 16 * 97);
      std::vector<std::uint8_t> record(16);
      for (std::uint32_t i = 0; i < 20000; ++i) {
        const std::uint32_t key = (i * 7919u) % 20000u;
        std::memcpy(record.data(), &key, 4);
        ASSERT_TRUE(sorted.Add(record.data()).ok());
      }
      ASSERT_TRUE(sorted.Finish().ok());
      ASSERT_GT(sorted.runs(), 3u);
      const std::uint8_t* next = nullptr;
      std::size_t n = 0;
      ASSERT_TRUE(sorted.NextRecords(&next, &n).ok());
      ASSERT_GT(n, 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "run files left behind";
  }
}

// A run that cannot be written, or read back after the merge has begun,
// fails the sort whichever thread wrote or merged it, and the scratch file
// is still removed.
TEST(RecordSorter, AFailedRunWriteOrReadFailsTheSort) {
  class BadDisk final : public FileSystemWrapper {
   public:
    explicit BadDisk(FileSystem& base) : FileSystemWrapper(base) {}
    Result Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
      ENGINE_RETURN_IF_ERROR(FileSystemWrapper::Open(path, mode, out));
      *out = std::make_unique<Bad>(std::move(*out), *this);
      return Result::Ok();
    }
    bool writes_fail = false;
    std::atomic<int> reads_left{1 << 30};  // then reads fail

   private:
    struct Bad final : FileWrapper {
      Bad(std::unique_ptr<File> base, BadDisk& owner) : FileWrapper(std::move(base)), disk(owner) {}
      Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
        if (disk.writes_fail) return Result::Error(Code::kWriteError, "disk full");
        return FileWrapper::WriteAt(offset, buf, n);
      }
      Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) override {
        if (disk.reads_left-- <= 0) return Result::Error(Code::kReadError, "bad sector");
        return FileWrapper::ReadAt(offset, buf, n);
      }
      BadDisk& disk;
    };
  };
  for (const bool reads : {false, true})
    for (const Layer::Kind kind : {Layer::kParallel, Layer::kOneThread}) {
      SCOPED_TRACE(kind);
      SCOPED_TRACE(reads ? "reads fail" : "writes fail");
      Layer layer(kind);
      BadDisk bad(layer);
      bad.writes_fail = !reads;
      testing_support::TempDir dir;
      {
        RecordSorter sorted(bad, dir.folder() + "T.~R", 16, 4, 16 * 97);
        std::vector<std::uint8_t> record(16);
        Result r = Result::Ok();
        for (std::uint32_t i = 0; r.ok() && i < 1000; ++i) {
          std::memcpy(record.data(), &i, 4);
          r = sorted.Add(record.data());
        }
        // Each run's first window is read by Finish(), the rest later.
        bad.reads_left = static_cast<int>(sorted.runs()) + 1;
        if (r.ok()) r = sorted.Finish();
        for (const std::uint8_t* next = nullptr; r.ok();) {
          r = sorted.Next(&next);
          if (next == nullptr) break;
        }
        EXPECT_EQ(r.code(), reads ? Code::kReadError : Code::kWriteError);
      }
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "run file left behind";
    }
}

}  // namespace
}  // namespace engine
