#include "engine/io/background_closer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/io/executor.h"
#include "engine/io/file_system.h"
#include "engine/io/posix_errors.h"

namespace engine {

namespace {

constexpr off_t kBackgroundBytes = 4 << 20;

}  // namespace

BackgroundCloser& BackgroundCloser::Instance() {
  // Never destroyed: the process's exit waits for it through atexit.
  static BackgroundCloser* closer = new BackgroundCloser();
  return *closer;
}

void BackgroundCloser::Close(int fd, Executor& executor) {
  struct stat st;
  if (CurrentProcessId() != owner_ || ::fstat(fd, &st) != 0 || st.st_nlink != 0 ||
      !S_ISREG(st.st_mode) || st.st_size < kBackgroundBytes) {
    ::close(fd);
    return;
  }
  (void)UnlockWholeFile(fd);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!exit_waits_) {
      exit_waits_ = true;
      std::atexit([] { (void)Instance().WaitIdle(); });
    }
    pending_.push_back(fd);
    if (draining_) return;  // the running job takes it
    draining_ = true;
  }
  if (!executor.Schedule([this] { Drain(); })) Drain();
}

bool BackgroundCloser::WaitIdle() {
  if (CurrentProcessId() != owner_) return false;
  std::unique_lock<std::mutex> hold(mutex_);
  const bool any = !pending_.empty() || draining_;
  idle_.wait(hold, [this] { return pending_.empty() && !draining_; });
  return any;
}

void BackgroundCloser::Drain() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!pending_.empty()) {
    const int fd = pending_.front();
    pending_.pop_front();
    hold.unlock();
    ::close(fd);
    hold.lock();
  }
  draining_ = false;
  idle_.notify_all();
}

void WaitForBackgroundCloses() { (void)BackgroundCloser::Instance().WaitIdle(); }

}  // namespace engine
