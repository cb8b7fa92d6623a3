// BackgroundWriter puts large sequential writes of one File down in the
// background, one buffer at a time, so that the caller fills its next buffer
// while the last one is being written. The caller hands over a buffer and
// gets back the one written before, so two buffers take turns and no byte
// is copied on the way.
//
// Each write is a job of the file system's executor (FileSystem::Schedule).
// The file must be one its file system lets work beside other files on
// another thread (FileSystem::FilesWorkInParallel); while a write is in
// flight nobody else may use the file, so every other call on it waits for
// Wait() first. A failed write comes back from the next Submit() or Wait(),
// and from every one after it: the file is then incomplete and the caller
// abandons it. Once the file system refuses a job the writes are made in
// the caller's thread, with the same results (the failed write's error
// from its own Submit()).
//
// One owner, one thread: Submit and Wait are not to be called concurrently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/result.h"

namespace engine {

class File;
class FileSystem;

class BackgroundWriter {
 public:
  // `fs` runs the writes; it outlives the writer.
  explicit BackgroundWriter(FileSystem& fs) : fs_(fs) {}
  // Waits for the write in flight, if any; its result is dropped.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Waits for the write in flight, then starts writing the first `length`
  // bytes of *buffer to `file` at `offset`. *buffer gets the buffer of the
  // write before (empty at first) in exchange. Fails with the error of an
  // earlier write; *buffer is then neither written nor exchanged.
  Result Submit(File& file, std::uint64_t offset, std::vector<std::uint8_t>* buffer,
                std::size_t length);
  // Waits until no write is in flight; the first error of any write so far.
  Result Wait();

 private:
  // Makes the write handed over and records its result.
  void Run();

  FileSystem& fs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inline_ = false;  // a job was refused: Submit writes itself
  bool busy_ = false;    // a write is handed over and not yet done
  File* file_ = nullptr;
  std::uint64_t offset_ = 0;
  std::size_t length_ = 0;
  std::vector<std::uint8_t> buffer_;  // the write in flight, or the last one written
  Result result_;                     // first failure so far
};

}  // namespace engine
