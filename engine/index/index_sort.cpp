// Sorting X records with bounded memory: sorted runs on disk, merged
// through a heap.

#include <algorithm>
#include <cstring>

#include "engine/index/index_internal.h"
#include "engine/io/file_system.h"

namespace engine::index_internal {

struct SortedXRecords::Run {
  std::string path;
  std::unique_ptr<File> file;
  std::uint64_t offset = 0;  // next byte of the file to read
  std::uint64_t size = 0;    // bytes in the file
  std::vector<std::uint8_t> buffer;
  std::size_t pos = 0;  // current record in buffer
  std::size_t len = 0;  // bytes of buffer in use
  const std::uint8_t* current() const { return buffer.data() + pos; }
};

namespace {
constexpr std::size_t kRunBufferBytes = 64 * 1024;
}

SortedXRecords::SortedXRecords(FileSystem& fs, const XLayout& layout, std::string temp_stem,
                               std::size_t memory_bytes)
    : fs_(fs), layout_(layout), temp_stem_(std::move(temp_stem)) {
  const std::size_t per_record =
      static_cast<std::size_t>(layout.record_size) + sizeof(std::uint32_t);
  capacity_ = std::max<std::size_t>(1, memory_bytes / per_record);
}

SortedXRecords::~SortedXRecords() {
  for (const auto& run : runs_) {
    run->file.reset();
    if (fs_.IsFile(run->path)) (void)fs_.Remove(run->path);
  }
}

Result SortedXRecords::Add(const std::uint8_t* record) {
  if (finished_) return Result::Error(Code::kInvalidParameter, "record added after the sort");
  if (order_.size() >= capacity_) ENGINE_RETURN_IF_ERROR(Spill());
  const std::size_t rs = static_cast<std::size_t>(layout_.record_size);
  order_.push_back(static_cast<std::uint32_t>(order_.size()));
  buffer_.insert(buffer_.end(), record, record + rs);
  ++count_;
  return Result::Ok();
}

Result SortedXRecords::Spill() {
  const std::size_t rs = static_cast<std::size_t>(layout_.record_size);
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return CompareX(layout_, buffer_.data() + a * rs, buffer_.data() + b * rs) < 0;
  });
  auto run = std::make_unique<Run>();
  run->path = temp_stem_ + ".~s" + std::to_string(runs_.size());
  runs_.push_back(std::move(run));
  Run& r = *runs_.back();
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs_.Open(r.path, OpenMode::kCreateTruncate, &file));
  std::vector<std::uint8_t> chunk;
  chunk.reserve(kRunBufferBytes + rs);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const std::uint8_t* record = buffer_.data() + order_[i] * rs;
    chunk.insert(chunk.end(), record, record + rs);
    if (chunk.size() >= kRunBufferBytes || i + 1 == order_.size()) {
      ENGINE_RETURN_IF_ERROR(file->WriteAt(offset, chunk.data(), chunk.size()));
      offset += chunk.size();
      chunk.clear();
    }
  }
  r.size = offset;
  buffer_.clear();
  order_.clear();
  return Result::Ok();
}

Result SortedXRecords::Refill(Run& run) {
  const std::size_t rs = static_cast<std::size_t>(layout_.record_size);
  const std::size_t want = std::max(rs, kRunBufferBytes / rs * rs);
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(want, run.size - run.offset));
  run.buffer.resize(want);
  if (n > 0) ENGINE_RETURN_IF_ERROR(run.file->ReadAt(run.offset, run.buffer.data(), n));
  run.offset += n;
  run.pos = 0;
  run.len = n;
  return Result::Ok();
}

namespace {
// Orders the heap so that the run with the lowest current record is on top.
struct RunAfter {
  const XLayout* layout;
  template <typename R>
  bool operator()(const R* a, const R* b) const {
    return CompareX(*layout, a->current(), b->current()) > 0;
  }
};
}  // namespace

Result SortedXRecords::Finish() {
  if (finished_) return Result::Ok();
  finished_ = true;
  const std::size_t rs = static_cast<std::size_t>(layout_.record_size);
  if (runs_.empty()) {
    std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return CompareX(layout_, buffer_.data() + a * rs, buffer_.data() + b * rs) < 0;
    });
    return Result::Ok();
  }
  if (!order_.empty()) ENGINE_RETURN_IF_ERROR(Spill());
  for (const auto& run : runs_) {
    ENGINE_RETURN_IF_ERROR(fs_.Open(run->path, OpenMode::kRead, &run->file));
    ENGINE_RETURN_IF_ERROR(Refill(*run));
    if (run->len >= rs) heap_.push_back(run.get());
  }
  std::make_heap(heap_.begin(), heap_.end(), RunAfter{&layout_});
  return Result::Ok();
}

Result SortedXRecords::Next(const std::uint8_t** record) {
  *record = nullptr;
  if (!finished_) return Result::Error(Code::kInvalidParameter, "sort not finished");
  const std::size_t rs = static_cast<std::size_t>(layout_.record_size);
  if (runs_.empty()) {
    if (next_in_memory_ < order_.size()) *record = buffer_.data() + order_[next_in_memory_++] * rs;
    return Result::Ok();
  }
  // The run whose record was handed out last moves on only now, so that the
  // record stayed valid until this call.
  if (!heap_.empty() && heap_.back() != nullptr && pending_) {
    Run* run = heap_.back();
    heap_.pop_back();
    run->pos += rs;
    if (run->pos + rs > run->len) ENGINE_RETURN_IF_ERROR(Refill(*run));
    if (run->len >= rs) {
      heap_.push_back(run);
      std::push_heap(heap_.begin(), heap_.end(), RunAfter{&layout_});
    }
  }
  pending_ = false;
  if (heap_.empty()) return Result::Ok();
  std::pop_heap(heap_.begin(), heap_.end(), RunAfter{&layout_});
  *record = heap_.back()->current();
  pending_ = true;
  return Result::Ok();
}

}  // namespace engine::index_internal
