// The POSIX layer's write-back starter. Starting the write-back of a range
// (sync_file_range) costs the caller what submitting the writes costs:
// allocating the file's blocks and building the requests, a fifth of a
// large rewrite. One background thread does it instead, while the writer
// goes on. A file that closes or syncs first takes back its queued ranges
// and waits for the one in progress. A child process after fork() starts
// its write-backs itself.
//
// Thread-safe. Only a hint: nothing is reported, failures show at the
// file's fsync. Without a thread (none could be started) the starts are
// made in the caller's thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace engine {

class WriteBackStarter {
 public:
  static WriteBackStarter& Instance();

  // Starts writing `length` bytes of `fd` from `from` to the disk.
  void Start(int fd, off_t from, off_t length);

  // Drops the queued ranges of `fd` and waits for one in progress.
  void Forget(int fd);

 private:
  struct Range {
    int fd;
    off_t from;
    off_t length;
  };

  WriteBackStarter() = default;
  void Work();

  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Range> pending_;
  int busy_fd_ = -1;  // whose range the thread is starting
  bool started_ = false;
  bool no_thread_ = false;
};

}  // namespace engine
