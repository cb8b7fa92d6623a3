#include "engine/io/background_writer.h"

#include <utility>

#include "engine/io/file_system.h"

namespace engine {

BackgroundWriter::~BackgroundWriter() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

Result BackgroundWriter::Submit(File& file, std::uint64_t offset, std::vector<std::uint8_t>* buffer,
                                std::size_t length) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  if (!result_.ok()) return result_;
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
  if (fs_.Schedule([this] { Run(); })) return Result::Ok();
  // Refused: this write and every later one are made here.
  lock.lock();
  busy_ = false;
  inline_ = true;
  result_ = file.WriteAt(offset, buffer_.data(), length);
  return result_;
}

Result BackgroundWriter::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  return result_;
}

void BackgroundWriter::Run() {
  // The buffer and the file are the write's own until busy_ drops: the
  // owner waits for that before touching either.
  Result r = file_->WriteAt(offset_, buffer_.data(), length_);
  std::lock_guard lock(mutex_);
  if (result_.ok()) result_ = std::move(r);
  busy_ = false;
  // Notified under the lock: once it is released the writer may be gone.
  changed_.notify_all();
}

}  // namespace engine
