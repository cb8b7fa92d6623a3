#include "engine/io/executor.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace engine {

namespace {

// Jobs wait in one queue; a thread takes the first, and a job that finds no
// idle thread starts one.
class ThreadPool final : public Executor {
 public:
  bool Schedule(std::function<void()> job) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (owner_ != ::getpid()) {
      // The threads stayed with the parent process.
      owner_ = ::getpid();
      threads_ = 0;
      idle_ = 0;
      pending_.clear();
    }
    if (idle_ <= pending_.size()) {
      try {
        std::thread([this] { Work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (idle_ == 0) return false;  // nobody would ever run it
      }
    }
    pending_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

  void WaitUntilIdle() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (owner_ != ::getpid()) return;  // no thread of this process yet
    all_idle_.wait(hold, [this] { return pending_.empty() && idle_ == threads_; });
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      ++idle_;
      if (pending_.empty() && idle_ == threads_) all_idle_.notify_all();
      wake_.wait(hold, [this] { return !pending_.empty(); });
      --idle_;
      std::function<void()> job = std::move(pending_.front());
      pending_.pop_front();
      hold.unlock();
      job();
      job = nullptr;
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_idle_;
  std::deque<std::function<void()>> pending_;
  std::size_t threads_ = 0;  // threads started by this process
  std::size_t idle_ = 0;     // threads waiting for a job
  pid_t owner_ = ::getpid();
};

class Inline final : public Executor {
 public:
  bool Schedule(std::function<void()> job) override {
    job();
    return true;
  }
};

class Refusing final : public Executor {
 public:
  bool Schedule(std::function<void()> job) override {
    (void)job;
    return false;
  }
};

ThreadPool& Pool() {
  static ThreadPool* pool = new ThreadPool();  // its threads outlive main
  return *pool;
}

}  // namespace

Executor& ThreadExecutor() { return Pool(); }

void WaitUntilThreadsIdle() { Pool().WaitUntilIdle(); }

Executor& InlineExecutor() {
  static Inline executor;
  return executor;
}

Executor& RefusingExecutor() {
  static Refusing executor;
  return executor;
}

}  // namespace engine
