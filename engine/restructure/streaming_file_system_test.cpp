#include "engine/restructure/streaming_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <vector>

#include "engine/io/overlay_file_system.h"
#include "testing/faulty_file_system.h"
#include "testing/test_support.h"

namespace engine::restructure {
namespace {

using testing_support::TempDir;

// Random runs of writes (mostly continuing one another, as a block writer
// does), reads (mostly sequential, as a cursor does), truncations and size
// queries: every read and size must match a plain byte model, and after
// Sync the file below holds exactly the model.
TEST(StreamingFileSystem, BehavesLikeTheFileBelow) {
  TempDir dir;
  StreamingFileSystem fs(DefaultFileSystem());
  std::mt19937 random(11);
  const std::string path = dir.folder() + "F";
  std::unique_ptr<File> file;
  ASSERT_TRUE(fs.Open(path, OpenMode::kCreateTruncate, &file).ok());
  std::vector<std::uint8_t> model;
  std::uint64_t write_at = 0, read_at = 0;
  for (int step = 0; step < 2000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned what = random() % 100;
    // Sizes from a byte to beyond the chunk.
    const std::size_t n = random() % 25 == 0
                              ? 1 + random() % (3 * StreamingFileSystem::kChunkBytes / 2)
                              : 1 + random() % 9000;
    if (what < 45) {
      if (random() % 8 == 0) write_at = random() % (model.size() + 1);
      std::vector<std::uint8_t> bytes(n);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      ASSERT_TRUE(file->WriteAt(write_at, bytes.data(), n).ok());
      if (model.size() < write_at + n) model.resize(write_at + n);
      std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(write_at));
      write_at += n;
    } else if (what < 90) {
      if (random() % 8 == 0) read_at = model.empty() ? 0 : random() % model.size();
      std::vector<std::uint8_t> got(n);
      const Result r = file->ReadAt(read_at, got.data(), n);
      if (read_at + n > model.size()) {
        EXPECT_FALSE(r.ok());
        read_at = 0;
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.message();
      ASSERT_TRUE(
          std::equal(got.begin(), got.end(), model.begin() + static_cast<std::ptrdiff_t>(read_at)));
      read_at += n;
    } else if (what < 95) {
      std::uint64_t size = 0;
      ASSERT_TRUE(file->Size(&size).ok());
      ASSERT_EQ(size, model.size());
    } else {
      model.resize(model.empty() ? 0 : random() % model.size());
      ASSERT_TRUE(file->Truncate(model.size()).ok());
    }
  }
  ASSERT_TRUE(file->Sync().ok());
  EXPECT_EQ(testing_support::ReadBytes(path), model);
}

// A write that fails below is reported by a later call of the same file
// (here Sync), never lost.
TEST(StreamingFileSystem, AFailedWriteIsReported) {
  TempDir dir;
  testing_support::FaultyFileSystem faulty(DefaultFileSystem());
  StreamingFileSystem fs(faulty);
  std::unique_ptr<File> file;
  ASSERT_TRUE(fs.Open(dir.folder() + "F", OpenMode::kCreateTruncate, &file).ok());
  faulty.FailAt(testing_support::kFsWrite, 1, ENOSPC);
  const std::vector<std::uint8_t> block(4096, 7);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(file->WriteAt(i * 4096u, block.data(), 4096).ok());
  EXPECT_FALSE(faulty.fired());
  const Result r = file->Sync();
  EXPECT_TRUE(faulty.fired());
  EXPECT_EQ(r.code(), Code::kNoDiskSpace) << r.message();
}

// Each layer passes on the calls it leaves alone: a folder's creation lock
// held on the disk is seen through it, a file renamed over one it has open
// is told apart, and whether files work in parallel is the layer below's
// unless the layer itself shares state between files.
TEST(FileSystemLayers, PassOnWhatTheyLeaveAlone) {
  TempDir dir;
  FileSystem& posix = PosixFileSystem();
  testing_support::FaultyFileSystem faulty(posix);
  StreamingFileSystem streaming(posix);
  StreamingFileSystem streaming_over_faulty(faulty);
  OverlayFileSystem overlay(posix);
  struct Case {
    const char* name;
    FileSystem& fs;
    bool parallel;
  };
  const Case cases[] = {{"fault layer", faulty, false},
                        {"streaming layer", streaming, true},
                        {"streaming over the fault layer", streaming_over_faulty, false},
                        {"overlay", overlay, false}};
  testing_support::WriteBytes(dir.folder() + "A", {1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fs.FilesWorkInParallel(), c.parallel);
    {
      std::unique_ptr<FolderLock> held;
      ASSERT_TRUE(posix.LockFolder(dir.folder(), &held).ok());
      std::unique_ptr<FolderLock> second;
      EXPECT_EQ(c.fs.LockFolder(dir.folder(), &second).code(), Code::kFileBusy);
    }
    std::unique_ptr<FolderLock> lock;
    EXPECT_TRUE(c.fs.LockFolder(dir.folder(), &lock).ok());
    EXPECT_NE(lock, nullptr);
    lock.reset();

    std::unique_ptr<File> file;
    ASSERT_TRUE(c.fs.Open(dir.folder() + "A", OpenMode::kRead, &file).ok());
    bool same = false;
    ASSERT_TRUE(c.fs.IsSameFile(*file, dir.folder() + "A", &same).ok());
    EXPECT_TRUE(same);
    testing_support::WriteBytes(dir.folder() + "B", {2});
    ASSERT_TRUE(posix.Rename(dir.folder() + "B", dir.folder() + "A").ok());
    if (&c.fs != &overlay) {  // the overlay keeps its own idea of what a path names
      ASSERT_TRUE(c.fs.IsSameFile(*file, dir.folder() + "A", &same).ok());
      EXPECT_FALSE(same);
    }
  }
}

}  // namespace
}  // namespace engine::restructure
