// The POSIX layer's background closer. Closing the last descriptor of a
// file whose name is gone (renamed over by its successor, or removed) frees
// its blocks and drops its cached pages: for a large table that costs about
// half as much as copying it. Such a close (of a file of 4 MiB or more) is
// handed to a background job, so that a rewrite is done once its new
// family is durable, not once the kernel has freed the old one. What other
// programs see does not change: the file has no name left to open, and its
// lock is released at once, before the hand-over. The closes are finished
// before the process exits; a write that finds the disk full waits for them
// and tries once more, as the space they give back may be what it lacks. A
// child process after fork() closes its descriptors itself.
//
// The closes run as one job of the file system's executor at a time (see
// Executor), which takes every close queued by then. A close whose job is
// refused is made at once, in the caller's thread. Thread-safe.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/io/posix_errors.h"

namespace engine {

class Executor;

class BackgroundCloser {
 public:
  static BackgroundCloser& Instance();

  // Closes `fd`: at once, or through `executor` when it is a descriptor
  // of a large regular file with no name left (its lock is dropped first).
  void Close(int fd, Executor& executor);

  // Waits until every handed-over close is done; true when there were any.
  bool WaitIdle();

 private:
  BackgroundCloser() = default;
  void Drain();

  const pid_t owner_ = CurrentProcessId();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<int> pending_;
  bool draining_ = false;    // a job takes the queued closes
  bool exit_waits_ = false;  // the process's exit waits for the closes
};

}  // namespace engine
