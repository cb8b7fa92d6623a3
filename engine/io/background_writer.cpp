#include "engine/io/background_writer.h"

#include <utility>

#include "engine/io/file_system.h"

namespace engine {

BackgroundWriter::~BackgroundWriter() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !draining_; });
}

Result BackgroundWriter::Submit(File& file, std::uint64_t offset, std::vector<std::uint8_t>* buffer,
                                std::size_t length) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return pending_.size() < kDepth; });
  if (!result_.ok()) return result_;
  // Written at once, the buffer is free again as it is.
  if (inline_) {
    result_ = file.WriteAt(offset, buffer->data(), length);
    return result_;
  }
  std::vector<std::uint8_t> free;
  if (!done_.empty()) {
    free = std::move(done_.back());
    done_.pop_back();
  }
  pending_.push_back({&file, offset, length, std::move(*buffer)});
  *buffer = std::move(free);
  if (draining_) return Result::Ok();  // the running job takes it
  draining_ = true;
  lock.unlock();
  if (fs_.Schedule([this] { Drain(); })) return Result::Ok();
  // Refused: this write and every later one are made here.
  lock.lock();
  draining_ = false;
  inline_ = true;
  Write write = std::move(pending_.front());
  pending_.pop_front();
  result_ = write.file->WriteAt(write.offset, write.buffer.data(), write.length);
  done_.push_back(std::move(write.buffer));
  changed_.notify_all();
  return result_;
}

Result BackgroundWriter::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !draining_; });
  return result_;
}

void BackgroundWriter::Drain() {
  std::unique_lock lock(mutex_);
  while (!pending_.empty()) {
    // The write stays first in the queue while it runs, so that it counts
    // as pending; the owner touches neither its buffer nor its file.
    Write& write = pending_.front();
    if (result_.ok()) {
      lock.unlock();
      Result r = write.file->WriteAt(write.offset, write.buffer.data(), write.length);
      lock.lock();
      if (result_.ok()) result_ = std::move(r);
    }
    done_.push_back(std::move(write.buffer));
    pending_.pop_front();
    changed_.notify_all();
  }
  draining_ = false;
  // Notified under the lock: once it is released the writer may be gone.
  changed_.notify_all();
}

}  // namespace engine
