// The POSIX layer's write-back starter. Starting the write-back of a range
// (sync_file_range) costs the caller what submitting the writes costs:
// allocating the file's blocks and building the requests, a fifth of a
// large rewrite. A background job does it instead, while the writer goes
// on. A file that closes or syncs first takes back its queued ranges
// and waits for the one in progress. A child process after fork() starts
// its write-backs itself.
//
// The starts run as one job of the file system's executor at a time (see
// Executor), which takes every range queued by then; when the job is
// refused they are made in the caller's thread. Thread-safe. Only a hint:
// nothing is reported, failures show at the file's fsync.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/io/posix_errors.h"

namespace engine {

class Executor;

class WriteBackStarter {
 public:
  static WriteBackStarter& Instance();

  // Starts writing `length` bytes of `fd` from `from` to the disk, through
  // `executor`.
  void Start(int fd, off_t from, off_t length, Executor& executor);

  // Drops the queued ranges of `fd` and waits for one in progress.
  void Forget(int fd);

 private:
  struct Range {
    int fd;
    off_t from;
    off_t length;
  };

  WriteBackStarter() = default;
  void Drain();

  const pid_t owner_ = CurrentProcessId();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Range> pending_;
  int busy_fd_ = -1;       // whose range the job is starting
  bool draining_ = false;  // a job takes the queued ranges
};

}  // namespace engine
