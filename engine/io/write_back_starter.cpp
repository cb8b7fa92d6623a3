#include "engine/io/write_back_starter.h"

#include <fcntl.h>

#include "engine/io/executor.h"
#include "engine/io/posix_errors.h"

namespace engine {

WriteBackStarter& WriteBackStarter::Instance() {
  static WriteBackStarter* starter = new WriteBackStarter();  // its jobs may outlive main
  return *starter;
}

void WriteBackStarter::Start(int fd, off_t from, off_t length, Executor& executor) {
  if (CurrentProcessId() != owner_) {
    (void)::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    pending_.push_back({fd, from, length});
    if (draining_) return;  // the running job takes it
    draining_ = true;
  }
  if (!executor.Schedule([this] { Drain(); })) Drain();
}

void WriteBackStarter::Forget(int fd) {
  if (CurrentProcessId() != owner_) return;
  std::unique_lock<std::mutex> hold(mutex_);
  std::erase_if(pending_, [fd](const Range& r) { return r.fd == fd; });
  done_.wait(hold, [this, fd] { return busy_fd_ != fd; });
}

void WriteBackStarter::Drain() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!pending_.empty()) {
    const Range r = pending_.front();
    pending_.pop_front();
    busy_fd_ = r.fd;
    hold.unlock();
    (void)::sync_file_range(r.fd, r.from, r.length, SYNC_FILE_RANGE_WRITE);
    hold.lock();
    busy_fd_ = -1;
    done_.notify_all();
  }
  draining_ = false;
}

}  // namespace engine
