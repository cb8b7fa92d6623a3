#include "engine/restructure/streaming_file_system.h"

#include <algorithm>
#include <cstring>

namespace engine::restructure {

namespace {

class StreamingFile : public FileWrapper {
 public:
  explicit StreamingFile(std::unique_ptr<File> base) : FileWrapper(std::move(base)) {}
  ~StreamingFile() override { (void)Flush(); }

  Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) override {
    ENGINE_RETURN_IF_ERROR(Flush());
    if (n == 0) return base().ReadAt(offset, buf, n);
    if (offset >= ahead_offset_ && offset - ahead_offset_ <= ahead_.size() &&
        n <= ahead_.size() - (offset - ahead_offset_)) {
      std::memcpy(buf, ahead_.data() + (offset - ahead_offset_), n);
      next_read_ = offset + n;
      return Result::Ok();
    }
    // Only a read that continues the one before starts reading ahead;
    // scattered reads (blobs) go down as they are.
    const bool sequential = offset == next_read_;
    next_read_ = offset + n;
    if (!sequential || n >= StreamingFileSystem::kChunkBytes) return base().ReadAt(offset, buf, n);
    std::uint64_t size = 0;
    ENGINE_RETURN_IF_ERROR(base().Size(&size));
    // A read past the end goes down too, so that the layer below reports it.
    if (offset > size || n > size - offset) return base().ReadAt(offset, buf, n);
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(StreamingFileSystem::kChunkBytes, size - offset));
    ahead_.resize(want);
    Result r = base().ReadAt(offset, ahead_.data(), want);
    if (!r.ok()) {
      ahead_.clear();
      return r;
    }
    ahead_offset_ = offset;
    std::memcpy(buf, ahead_.data(), n);
    return Result::Ok();
  }

  Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    ahead_.clear();
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    if (!pending_.empty() && offset == pending_offset_ + pending_.size() &&
        pending_.size() + n <= StreamingFileSystem::kChunkBytes) {
      pending_.insert(pending_.end(), bytes, bytes + n);
      return Result::Ok();
    }
    ENGINE_RETURN_IF_ERROR(Flush());
    if (n >= StreamingFileSystem::kChunkBytes) return base().WriteAt(offset, buf, n);
    pending_.reserve(StreamingFileSystem::kChunkBytes);
    pending_offset_ = offset;
    pending_.assign(bytes, bytes + n);
    return Result::Ok();
  }

  Result Size(std::uint64_t* size) override {
    ENGINE_RETURN_IF_ERROR(Flush());
    return base().Size(size);
  }
  Result Truncate(std::uint64_t size) override {
    ENGINE_RETURN_IF_ERROR(Flush());
    ahead_.clear();
    return base().Truncate(size);
  }
  Result Sync() override {
    ENGINE_RETURN_IF_ERROR(Flush());
    return base().Sync();
  }

 private:
  // Puts the pending writes down. They are dropped even when that fails:
  // the error goes to the caller, who abandons the file.
  Result Flush() {
    if (pending_.empty()) return Result::Ok();
    Result r = base().WriteAt(pending_offset_, pending_.data(), pending_.size());
    pending_.clear();
    return r;
  }

  std::vector<std::uint8_t> pending_;  // writes not yet passed down, contiguous
  std::uint64_t pending_offset_ = 0;
  std::vector<std::uint8_t> ahead_;  // bytes read ahead, from ahead_offset_
  std::uint64_t ahead_offset_ = 0;
  std::uint64_t next_read_ = 0;  // where a read continuing the last one starts
};

}  // namespace

Result StreamingFileSystem::Open(const std::string& path, OpenMode mode,
                                 std::unique_ptr<File>* out) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(base().Open(path, mode, &file));
  *out = std::make_unique<StreamingFile>(std::move(file));
  return Result::Ok();
}

}  // namespace engine::restructure
