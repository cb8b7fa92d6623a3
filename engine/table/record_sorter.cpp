#include "engine/table/record_sorter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/io/file_system.h"

namespace engine {

namespace {

constexpr std::size_t kWriteChunkBytes = 256u << 10;
// Ranges of slots this short are sorted by insertion instead of by radix.
constexpr std::size_t kInsertionSortMax = 32;

// Up to eight bytes of a key (zero-filled past its end) as a number that
// orders as memcmp orders them.
std::uint64_t KeyPrefix(const std::uint8_t* key, std::size_t left) {
  if (left >= 8) {
    return (std::uint64_t{key[0]} << 56) | (std::uint64_t{key[1]} << 48) |
           (std::uint64_t{key[2]} << 40) | (std::uint64_t{key[3]} << 32) |
           (std::uint64_t{key[4]} << 24) | (std::uint64_t{key[5]} << 16) |
           (std::uint64_t{key[6]} << 8) | std::uint64_t{key[7]};
  }
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < left ? key[i] : 0);
  return prefix;
}

}  // namespace

RecordSorter::RecordSorter(FileSystem& fs, std::string run_prefix, std::size_t record_size,
                           std::size_t key_width, std::size_t memory_bytes)
    : fs_(fs),
      run_prefix_(std::move(run_prefix)),
      record_size_(record_size),
      key_width_(std::min(key_width, record_size)),
      parallel_(fs.FilesWorkInParallel()) {
  // Each gathered record costs its bytes and two slots (the radix sort's
  // second array); with two halves, each gets half the budget.
  const std::size_t per_record = record_size + 2 * sizeof(Slot);
  capacity_ = std::max<std::size_t>(1, memory_bytes / per_record / (parallel_ ? 2 : 1));
}

RecordSorter::~RecordSorter() {
  (void)WaitForJob();
  if (file_ != nullptr) {
    // Where an open file can lose its name, the name goes first: the close
    // then frees the file's pages, which the POSIX layer does in the
    // background instead of holding up the rewrite.
    const std::string path = run_prefix_ + "0";
    const bool removed = fs_.ReplacesOpenFiles() && fs_.Remove(path).ok();
    file_.reset();
    if (!removed) (void)fs_.Remove(path);
  }
}

Result RecordSorter::Add(const std::uint8_t* record) {
  if (finished_) return Result::Error(Code::kInvalidParameter, "sort already finished");
  Gathered* g = &halves_[filling_];
  if (g->slots.size() == capacity_) {
    ENGINE_RETURN_IF_ERROR(Spill());
    g = &halves_[filling_];
  }
  // Reserved once when more than a few records come, so that growing the
  // buffers never holds two copies of them.
  if (g->slots.size() == 1024 && g->slots.capacity() < capacity_) {
    g->slots.reserve(capacity_);
    g->records.reserve(capacity_ * record_size_);
  }
  g->slots.push_back(
      Slot{KeyPrefix(record, key_width_), static_cast<std::uint32_t>(g->slots.size())});
  g->records.insert(g->records.end(), record, record + record_size_);
  ++count_;
  return Result::Ok();
}

// Sorts the slots of `g`; ties keep their arrival order.
void RecordSorter::Sort(Gathered& g) const {
  g.spare.resize(g.slots.size());
  std::vector<std::uint32_t> counts(8 * 256);
  SortRange(g.records.data(), g.slots.data(), g.spare.data(), counts.data(), g.slots.size(), 0);
}

// Sorts `n` slots, in arrival order among equal keys, whose keys agree
// before byte `depth` and whose prefixes hold bytes depth..depth+7: a
// least-significant-first radix sort of the prefixes (stable, so equal
// prefixes stay in arrival order), then each run of equal prefixes alike
// on the next eight bytes. `spare` has room for n slots; `counts` for
// 8 x 256 counters.
void RecordSorter::SortRange(const std::uint8_t* records, Slot* slots, Slot* spare,
                             std::uint32_t* counts, std::size_t n, std::size_t depth) const {
  if (n < 2) return;
  const std::size_t size = record_size_;
  const std::size_t next = depth + 8;
  const std::size_t rest = key_width_ > next ? key_width_ - next : 0;
  if (n <= kInsertionSortMax) {
    const auto before = [&](const Slot& a, const Slot& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      if (rest > 0) {
        const int c = std::memcmp(records + std::size_t{a.index} * size + next,
                                  records + std::size_t{b.index} * size + next, rest);
        if (c != 0) return c < 0;
      }
      return a.index < b.index;
    };
    for (std::size_t i = 1; i < n; ++i) {
      const Slot moving = slots[i];
      std::size_t j = i;
      for (; j > 0 && before(moving, slots[j - 1]); --j) slots[j] = slots[j - 1];
      slots[j] = moving;
    }
    return;
  }
  std::fill(counts, counts + 8 * 256, 0u);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t p = slots[i].prefix;
    for (std::size_t b = 0; b < 8; ++b) ++counts[b * 256 + ((p >> (8 * b)) & 0xFF)];
  }
  Slot* from = slots;
  Slot* to = spare;
  for (std::size_t b = 0; b < 8; ++b) {
    std::uint32_t* count = counts + b * 256;
    const std::uint64_t first = (from[0].prefix >> (8 * b)) & 0xFF;
    if (count[first] == n) continue;  // every prefix has this byte
    std::uint32_t at = 0;
    for (std::size_t v = 0; v < 256; ++v) {
      const std::uint32_t c = count[v];
      count[v] = at;
      at += c;
    }
    const unsigned shift = static_cast<unsigned>(8 * b);
    for (std::size_t i = 0; i < n; ++i) to[count[(from[i].prefix >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != slots) std::memcpy(slots, from, n * sizeof(Slot));
  if (rest == 0) return;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && slots[j].prefix == slots[i].prefix) ++j;
    if (j - i > 1) {
      for (std::size_t k = i; k < j; ++k)
        slots[k].prefix = KeyPrefix(records + std::size_t{slots[k].index} * size + next, rest);
      SortRange(records, slots + i, spare + i, counts, j - i, next);
    }
    i = j;
  }
}

// Writes the records of sorted `g` in order at `offset` of the scratch file.
Result RecordSorter::WriteRun(const Gathered& g, std::uint64_t offset) const {
  std::vector<std::uint8_t> chunk(std::max(kWriteChunkBytes / record_size_, std::size_t{1}) *
                                  record_size_);
  std::size_t used = 0;
  for (const Slot& slot : g.slots) {
    std::memcpy(chunk.data() + used, g.records.data() + std::size_t{slot.index} * record_size_,
                record_size_);
    used += record_size_;
    if (used == chunk.size()) {
      ENGINE_RETURN_IF_ERROR(file_->WriteAt(offset, chunk.data(), used));
      offset += used;
      used = 0;
    }
  }
  if (used > 0) ENGINE_RETURN_IF_ERROR(file_->WriteAt(offset, chunk.data(), used));
  return Result::Ok();
}

// Waits for the job writing a run; the first error of any such job.
Result RecordSorter::WaitForJob() {
  std::unique_lock<std::mutex> hold(mutex_);
  done_.wait(hold, [this] { return !job_running_; });
  return job_result_;
}

// Runs `work` on a job of the file system when files work in parallel
// (its result then comes from the next WaitForJob()), else, or when the job
// is refused, at once. No job may be running.
Result RecordSorter::RunJob(std::function<Result()> work) {
  if (parallel_) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      job_running_ = true;
    }
    const bool scheduled = fs_.Schedule([this, work] {
      const Result result = work();
      std::lock_guard<std::mutex> hold(mutex_);
      if (job_result_.ok()) job_result_ = result;
      job_running_ = false;
      done_.notify_all();
    });
    if (scheduled) return Result::Ok();
    std::lock_guard<std::mutex> hold(mutex_);
    job_running_ = false;
  }
  return work();
}

// Sorts the half being filled and writes it out as the next run: on a job
// while the other half fills, or at once.
Result RecordSorter::Spill() {
  ENGINE_RETURN_IF_ERROR(WaitForJob());
  if (file_ == nullptr)
    ENGINE_RETURN_IF_ERROR(fs_.Open(run_prefix_ + "0", OpenMode::kCreateScratch, &file_));
  Gathered& g = halves_[filling_];
  const std::uint64_t offset = file_bytes_;
  disk_runs_.push_back(DiskRun{offset, g.slots.size()});
  file_bytes_ += std::uint64_t{g.slots.size()} * record_size_;
  ENGINE_RETURN_IF_ERROR(RunJob([this, &g, offset] {
    Sort(g);
    return WriteRun(g, offset);
  }));
  if (parallel_) filling_ ^= 1;
  Gathered& next = halves_[filling_];
  next.records.clear();
  next.slots.clear();
  return Result::Ok();
}

Result RecordSorter::Refill(Source& s) {
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(s.room, s.disk->records - s.read));
  if (n > 0)
    ENGINE_RETURN_IF_ERROR(
        file_->ReadAt(s.disk->offset + s.read * record_size_, s.window, n * record_size_));
  s.read += n;
  s.buffered = n;
  s.position = 0;
  return Result::Ok();
}

// Moves source `i` on to its next record (current null after its last).
Result RecordSorter::Advance(std::size_t i) {
  Source& s = sources_[i];
  ++s.position;
  if (s.disk == nullptr) {
    s.current =
        s.position < kept_->slots.size()
            ? kept_->records.data() + std::size_t{kept_->slots[s.position].index} * record_size_
            : nullptr;
  } else {
    if (s.position == s.buffered) ENGINE_RETURN_IF_ERROR(Refill(s));
    s.current = s.buffered > 0 ? s.window + s.position * record_size_ : nullptr;
  }
  if (s.current != nullptr) s.prefix = KeyPrefix(s.current, key_width_);
  return Result::Ok();
}

// Whether source a's current record comes before source b's: a used-up
// source comes after every other, equal keys from the earlier source first.
bool RecordSorter::Before(std::size_t a, std::size_t b) const {
  const Source& sa = sources_[a];
  const Source& sb = sources_[b];
  if (sa.current == nullptr) return false;
  if (sb.current == nullptr) return true;
  if (sa.prefix != sb.prefix) return sa.prefix < sb.prefix;
  if (key_width_ > 8) {
    const int c = std::memcmp(sa.current + 8, sb.current + 8, key_width_ - 8);
    if (c != 0) return c < 0;
  }
  return a < b;
}

// Plays source `i`'s current record up the tree of losers from its leaf;
// the winner ends in tree_[0]. The index sources_.size() stands for a
// record before every other (while the tree is being built).
void RecordSorter::Replay(std::size_t i) {
  const std::size_t k = sources_.size();
  std::size_t winner = i;
  for (std::size_t node = (i + k) / 2; node > 0; node /= 2) {
    const std::size_t other = tree_[node];
    if (other == k || (winner != k && Before(other, winner))) {
      tree_[node] = winner;
      winner = other;
    }
  }
  tree_[0] = winner;
}

Result RecordSorter::Finish() {
  if (finished_) return Result::Ok();
  finished_ = true;
  ENGINE_RETURN_IF_ERROR(WaitForJob());
  Gathered& last = halves_[filling_];
  if (!disk_runs_.empty() && !parallel_ && !last.slots.empty()) {
    // One buffer: the last records go out too, to make room for reading.
    ENGINE_RETURN_IF_ERROR(Spill());
  }
  if (!last.slots.empty()) {
    Sort(last);
    kept_ = &last;
  } else if (parallel_) {
    std::vector<std::uint8_t>().swap(last.records);
  }
  std::vector<Slot>().swap(last.spare);
  if (!disk_runs_.empty()) {
    // The runs on disk share the buffer of records no longer gathered: the
    // other half, or the only one once written out.
    Gathered& free = parallel_ ? halves_[filling_ ^ 1] : last;
    windows_.swap(free.records);
    if (kept_ != &free) std::vector<Slot>().swap(free.slots);
    std::vector<Slot>().swap(free.spare);
    const std::size_t per_run =
        std::max<std::size_t>(1, windows_.capacity() / disk_runs_.size() / record_size_);
    windows_.resize(std::max(windows_.capacity(), per_run * disk_runs_.size() * record_size_));
    for (std::size_t i = 0; i < disk_runs_.size(); ++i) {
      Source s;
      s.disk = &disk_runs_[i];
      s.window = windows_.data() + i * per_run * record_size_;
      s.room = per_run;
      ENGINE_RETURN_IF_ERROR(Refill(s));
      if (s.buffered > 0) {
        s.current = s.window;
        s.prefix = KeyPrefix(s.current, key_width_);
      }
      sources_.push_back(s);
    }
  }
  if (kept_ != nullptr) {
    Source s;
    s.current = kept_->records.data() + std::size_t{kept_->slots[0].index} * record_size_;
    s.prefix = KeyPrefix(s.current, key_width_);
    sources_.push_back(s);
  }
  tree_.assign(sources_.size(), sources_.size());
  for (std::size_t i = sources_.size(); i-- > 0;) Replay(i);
  return Result::Ok();
}

Result RecordSorter::Next(const std::uint8_t** record) {
  *record = nullptr;
  if (!finished_) return Result::Error(Code::kInvalidParameter, "sort not finished");
  if (sources_.empty()) return Result::Ok();
  if (pending_advance_) {
    pending_advance_ = false;
    const std::size_t winner = tree_[0];
    ENGINE_RETURN_IF_ERROR(Advance(winner));
    Replay(winner);
  }
  *record = sources_[tree_[0]].current;
  pending_advance_ = *record != nullptr;
  return Result::Ok();
}

}  // namespace engine
