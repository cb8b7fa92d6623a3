// BackgroundWriter puts large sequential writes of one File down on a thread of
// its own, one buffer at a time, so that the caller fills its next buffer
// while the last one is being written. The caller hands over a buffer and
// gets back the one written before, so two buffers take turns and no byte
// is copied on the way.
//
// The file must be one its file system lets work beside other files on
// another thread (FileSystem::FilesWorkInParallel); while a write is in
// flight nobody else may use the file, so every other call on it waits for
// Wait() first. A failed write comes back from the next Submit() or Wait(),
// and from every one after it: the file is then incomplete and the caller
// abandons it. Without a thread (none could be started) the writes are
// made in the caller's thread, with the same results.
//
// One owner, one thread: Submit and Wait are not to be called concurrently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/result.h"

namespace engine {

class File;

class BackgroundWriter {
 public:
  BackgroundWriter() = default;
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
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool started_ = false;  // thread_ runs (or could not be started: writes go inline)
  bool inline_ = false;   // no thread: Submit writes itself
  bool busy_ = false;     // a write is handed over and not yet done
  bool stop_ = false;
  File* file_ = nullptr;
  std::uint64_t offset_ = 0;
  std::size_t length_ = 0;
  std::vector<std::uint8_t> buffer_;  // the write in flight, or the last one written
  Result result_;                     // first failure so far
};

}  // namespace engine
