#include "engine/table/record_sorter.h"

#include <algorithm>
#include <cstring>

#include "engine/io/file_system.h"

namespace engine {

namespace {

constexpr std::size_t kWriteChunkBytes = 256u << 10;

// The first eight bytes of a key (fewer, zero-filled, for a shorter key) as
// a number that orders as memcmp orders them.
std::uint64_t KeyPrefix(const std::uint8_t* key, std::size_t key_width) {
  std::uint64_t prefix = 0;
  const std::size_t n = key_width < 8 ? key_width : 8;
  for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < n ? key[i] : 0);
  return prefix;
}

}  // namespace

// One sorted run on disk and the window of it held in memory.
struct RecordSorter::Run {
  std::string path;
  std::unique_ptr<File> file;
  std::uint64_t records = 0;       // records in the file
  std::uint64_t read = 0;          // records read from the file so far
  std::uint8_t* buffer = nullptr;  // its window: room records of the gathering buffer
  std::size_t room = 0;
  std::size_t buffered = 0;  // records in buffer
  std::size_t position = 0;  // current record in buffer
};

RecordSorter::RecordSorter(FileSystem& fs, std::string run_prefix, std::size_t record_size,
                           std::size_t key_width, std::size_t memory_bytes)
    : fs_(fs),
      run_prefix_(std::move(run_prefix)),
      record_size_(record_size),
      key_width_(std::min(key_width, record_size)),
      capacity_(std::max<std::size_t>(1, memory_bytes / (record_size + sizeof(Slot)))) {}

RecordSorter::~RecordSorter() {
  for (const std::unique_ptr<Run>& run : runs_) {
    run->file.reset();
    (void)fs_.Remove(run->path);
  }
}

Result RecordSorter::Add(const std::uint8_t* record) {
  if (finished_) return Result::Error(Code::kInvalidParameter, "sort already finished");
  if (order_.size() == capacity_) ENGINE_RETURN_IF_ERROR(Spill());
  // Reserved once when more than a few records come, so that growing the
  // buffers never holds two copies of them.
  if (order_.size() == 1024 && order_.capacity() < capacity_) {
    order_.reserve(capacity_);
    buffer_.reserve(capacity_ * record_size_);
  }
  order_.push_back(Slot{KeyPrefix(record, key_width_), static_cast<std::uint32_t>(order_.size())});
  buffer_.insert(buffer_.end(), record, record + record_size_);
  ++count_;
  return Result::Ok();
}

// Sorts the gathered records' slots; ties keep their arrival order.
void RecordSorter::SortGathered() {
  const std::uint8_t* records = buffer_.data();
  const std::size_t size = record_size_;
  const std::size_t rest = key_width_ > 8 ? key_width_ - 8 : 0;
  std::sort(order_.begin(), order_.end(), [records, size, rest](const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (rest > 0) {
      const int c = std::memcmp(records + std::size_t{a.index} * size + 8,
                                records + std::size_t{b.index} * size + 8, rest);
      if (c != 0) return c < 0;
    }
    return a.index < b.index;
  });
}

Result RecordSorter::Spill() {
  SortGathered();
  auto run = std::make_unique<Run>();
  run->path = run_prefix_ + std::to_string(runs_.size());
  ENGINE_RETURN_IF_ERROR(fs_.Open(run->path, OpenMode::kCreateScratch, &run->file));
  run->records = order_.size();
  runs_.push_back(std::move(run));
  File& file = *runs_.back()->file;
  std::vector<std::uint8_t> chunk;
  chunk.reserve(std::max(kWriteChunkBytes, record_size_));
  std::uint64_t offset = 0;
  for (const Slot& slot : order_) {
    const std::uint8_t* record = buffer_.data() + std::size_t{slot.index} * record_size_;
    chunk.insert(chunk.end(), record, record + record_size_);
    if (chunk.size() + record_size_ > chunk.capacity()) {
      ENGINE_RETURN_IF_ERROR(file.WriteAt(offset, chunk.data(), chunk.size()));
      offset += chunk.size();
      chunk.clear();
    }
  }
  if (!chunk.empty()) ENGINE_RETURN_IF_ERROR(file.WriteAt(offset, chunk.data(), chunk.size()));
  order_.clear();
  buffer_.clear();
  return Result::Ok();
}

Result RecordSorter::Refill(Run& run) {
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(run.room, run.records - run.read));
  if (n > 0)
    ENGINE_RETURN_IF_ERROR(run.file->ReadAt(run.read * record_size_, run.buffer, n * record_size_));
  run.read += n;
  run.buffered = n;
  run.position = 0;
  return Result::Ok();
}

// Whether run a's current record comes after run b's (the heap keeps the
// smallest on top); equal keys come from the earlier run first.
bool RecordSorter::RunAfter(std::size_t a, std::size_t b) const {
  const Run& ra = *runs_[a];
  const Run& rb = *runs_[b];
  const int c = std::memcmp(ra.buffer + ra.position * record_size_,
                            rb.buffer + rb.position * record_size_, key_width_);
  return c > 0 || (c == 0 && a > b);
}

Result RecordSorter::Finish() {
  if (finished_) return Result::Ok();
  finished_ = true;
  if (runs_.empty()) {
    SortGathered();
    return Result::Ok();
  }
  if (!order_.empty()) ENGINE_RETURN_IF_ERROR(Spill());
  std::vector<Slot>().swap(order_);
  // The merge shares the budget among the runs, at least one record each;
  // their windows are carved out of the gathering buffer, which is kept for
  // that (allocating them anew would leave the freed buffer to the heap).
  const std::size_t per_run =
      std::max<std::size_t>(1, buffer_.capacity() / runs_.size() / record_size_);
  buffer_.resize(std::max(buffer_.capacity(), per_run * runs_.size() * record_size_));
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    Run& run = *runs_[i];
    run.buffer = buffer_.data() + i * per_run * record_size_;
    run.room = per_run;
    ENGINE_RETURN_IF_ERROR(Refill(run));
    if (run.buffered > 0) heap_.push_back(i);
  }
  auto later = [this](std::size_t a, std::size_t b) { return RunAfter(a, b); };
  std::make_heap(heap_.begin(), heap_.end(), later);
  return Result::Ok();
}

Result RecordSorter::Next(const std::uint8_t** record) {
  *record = nullptr;
  if (!finished_) return Result::Error(Code::kInvalidParameter, "sort not finished");
  if (runs_.empty()) {
    if (next_in_memory_ < order_.size())
      *record = buffer_.data() + std::size_t{order_[next_in_memory_++].index} * record_size_;
    return Result::Ok();
  }
  auto later = [this](std::size_t a, std::size_t b) { return RunAfter(a, b); };
  if (pending_pop_) {
    pending_pop_ = false;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Run& run = *runs_[heap_.back()];
    if (++run.position == run.buffered) ENGINE_RETURN_IF_ERROR(Refill(run));
    if (run.buffered == 0) {
      heap_.pop_back();
    } else {
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
  }
  if (heap_.empty()) return Result::Ok();
  const Run& top = *runs_[heap_.front()];
  *record = top.buffer + top.position * record_size_;
  pending_pop_ = true;
  return Result::Ok();
}

}  // namespace engine
