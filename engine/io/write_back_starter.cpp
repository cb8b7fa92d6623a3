#include "engine/io/write_back_starter.h"

#include <fcntl.h>

#include <thread>

namespace engine {

WriteBackStarter& WriteBackStarter::Instance() {
  static WriteBackStarter* starter = new WriteBackStarter();  // its thread outlives main
  return *starter;
}

void WriteBackStarter::Start(int fd, off_t from, off_t length) {
  if (::getpid() == owner_) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!started_ && !no_thread_) {
      try {
        std::thread(&WriteBackStarter::Work, this).detach();
        started_ = true;
      } catch (...) {
        no_thread_ = true;  // every start goes inline from now on
      }
    }
    if (started_) {
      pending_.push_back({fd, from, length});
      wake_.notify_one();
      return;
    }
  }
  (void)::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
}

void WriteBackStarter::Forget(int fd) {
  if (::getpid() != owner_) return;
  std::unique_lock<std::mutex> hold(mutex_);
  if (!started_) return;
  std::erase_if(pending_, [fd](const Range& r) { return r.fd == fd; });
  done_.wait(hold, [this, fd] { return busy_fd_ != fd; });
}

void WriteBackStarter::Work() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    wake_.wait(hold, [this] { return !pending_.empty(); });
    const Range r = pending_.front();
    pending_.pop_front();
    busy_fd_ = r.fd;
    hold.unlock();
    (void)::sync_file_range(r.fd, r.from, r.length, SYNC_FILE_RANGE_WRITE);
    hold.lock();
    busy_fd_ = -1;
    done_.notify_all();
  }
}

}  // namespace engine
