// The POSIX layer's background closer. Closing the last descriptor of a
// file whose name is gone (renamed over by its successor, or removed) frees
// its blocks and drops its cached pages: for a large table that costs about
// half as much as copying it. Such a close (of a file of 4 MiB or more) is
// handed to one background thread, so that a rewrite is done once its new
// family is durable, not once the kernel has freed the old one. What other
// programs see does not change: the file has no name left to open, and its
// lock is released at once, before the hand-over. The closes are finished
// before the process exits; a write that finds the disk full waits for them
// and tries once more, as the space they give back may be what it lacks. A
// child process after fork() closes its descriptors itself.
//
// Thread-safe. A close that cannot be handed over (no thread to be had) is
// made at once.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace engine {

class BackgroundCloser {
 public:
  static BackgroundCloser& Instance();

  // Closes `fd`: at once, or on the thread when it is the last name-less
  // descriptor of a large regular file (its lock is dropped first).
  void Close(int fd);

  // Waits until every handed-over close is done; true when there were any.
  bool WaitIdle();

 private:
  BackgroundCloser() = default;
  void Work();

  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<int> pending_;
  bool closing_ = false;
  bool started_ = false;
};

}  // namespace engine
