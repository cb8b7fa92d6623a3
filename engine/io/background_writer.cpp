#include "engine/io/background_writer.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "engine/io/file_system.h"

namespace engine {

BackgroundWriter::~BackgroundWriter() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result BackgroundWriter::Submit(File& file, std::uint64_t offset, std::vector<std::uint8_t>* buffer,
                                std::size_t length) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  if (!result_.ok()) return result_;
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: write here instead
    }
  }
  buffer_.swap(*buffer);
  if (inline_) {
    result_ = file.WriteAt(offset, buffer_.data(), length);
    return result_;
  }
  file_ = &file;
  offset_ = offset;
  length_ = length;
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
  return Result::Ok();
}

Result BackgroundWriter::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  return result_;
}

void BackgroundWriter::Run() {
  (void)pthread_setname_np(pthread_self(), "am-writer");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    if (!busy_) return;
    // The buffer and the file are the write's own until busy_ drops: the
    // owner waits for that before touching either.
    lock.unlock();
    Result r = file_->WriteAt(offset_, buffer_.data(), length_);
    lock.lock();
    if (result_.ok()) result_ = std::move(r);
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace engine
