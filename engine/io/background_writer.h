// BackgroundWriter puts large sequential writes of one File down in the
// background, one buffer at a time and in the order they were handed over,
// so that the caller fills its next buffer while the ones before are being
// written. The caller hands over a filled buffer and gets back one whose
// write is done (or an empty one while fewer than kDepth have been handed
// over), so a few buffers take turns and no byte is copied on the way. Up
// to kDepth writes wait or run at a time: a writer that is briefly slower
// than its caller, or one whose caller is briefly slower, keeps going
// without waiting for the other.
//
// The writes are made by one job of the file system's executor
// (FileSystem::Schedule) at a time, which takes every write handed over by
// then. The file must be one its file system lets work beside other files
// on another thread (FileSystem::FilesWorkInParallel); while writes are
// pending nobody else may use the file, so every other call on it waits for
// Wait() first. A failed write comes back from the next Submit() or Wait(),
// and from every one after it (the writes after it are dropped): the file
// is then incomplete and the caller abandons it. Once the file system
// refuses a job the writes are made in the caller's thread, with the same
// results (the failed write's error from its own Submit()).
//
// One owner, one thread: Submit and Wait are not to be called concurrently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/result.h"

namespace engine {

class File;
class FileSystem;

class BackgroundWriter {
 public:
  // Writes handed over and not yet done, at most.
  static constexpr std::size_t kDepth = 4;

  // `fs` runs the writes; it outlives the writer.
  explicit BackgroundWriter(FileSystem& fs) : fs_(fs) {}
  // Waits for the writes pending, if any; their results are dropped.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Waits until fewer than kDepth writes are pending, then hands over the
  // write of the first `length` bytes of *buffer to `file` at `offset`.
  // *buffer gets in exchange a buffer whose write is done (empty while
  // there is none yet). Fails with the error of an earlier write; *buffer
  // is then neither written nor exchanged.
  Result Submit(File& file, std::uint64_t offset, std::vector<std::uint8_t>* buffer,
                std::size_t length);
  // Waits until no write is pending; the first error of any write so far.
  Result Wait();

 private:
  struct Write {
    File* file;
    std::uint64_t offset;
    std::size_t length;
    std::vector<std::uint8_t> buffer;
  };

  // Makes the writes handed over, in order, until none is left.
  void Drain();

  FileSystem& fs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inline_ = false;        // a job was refused: Submit writes itself
  bool draining_ = false;      // a job takes the pending writes
  std::deque<Write> pending_;  // handed over, not yet done (the first may be in progress)
  std::vector<std::vector<std::uint8_t>> done_;  // buffers whose write is done
  Result result_;                                // first failure so far
};

}  // namespace engine
