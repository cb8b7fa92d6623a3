// Executor runs jobs that need not hold up their caller: the background
// writer's writes, the closes of large replaced files, the start of a
// file's write-back. Every such job goes through the file system's
// FileSystem::Schedule, which the POSIX layer answers with ThreadExecutor(),
// so that a test layer can run the jobs in its caller's thread or refuse
// them. Whoever schedules a job must cope with both: a job refused is work
// the caller does itself, and a job may run before Schedule returns.
#pragma once

#include <functional>

namespace engine {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `job` once, on another thread or before returning; false when the
  // job is refused (it then never runs and the caller does the work).
  [[nodiscard]] virtual bool Schedule(std::function<void()> job) = 0;
};

// Threads of the process that run one job each at a time: a job goes to a
// thread that is idle, or to a new one. Idle threads wait for the next job
// and are never ended; a child process after fork() starts threads of its
// own. Refuses a job only when no thread can be started. Thread-safe.
Executor& ThreadExecutor();

// Waits until every job given to ThreadExecutor() has run and each of its
// threads waits for the next one. A fork() while one of them works can
// leave a lock it held (the pool's, a file layer helper's, the memory
// allocator's) held for ever in the child; a fork() after this, with no job
// scheduled in between, leaves none of theirs held.
void WaitUntilThreadsIdle();

// Runs every job in the caller's thread before returning.
Executor& InlineExecutor();

// Refuses every job.
Executor& RefusingExecutor();

}  // namespace engine
