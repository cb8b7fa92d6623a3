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
  for (std::size_t i = 0; i < left; ++i) prefix |= std::uint64_t{key[i]} << (56 - 8 * i);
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
  // The key bytes of each eight-byte piece: the highest `bytes` of eight.
  const auto mask = [](std::size_t bytes) {
    return bytes >= 8 ? ~std::uint64_t{0} : bytes == 0 ? 0 : ~std::uint64_t{0} << (64 - 8 * bytes);
  };
  prefix_mask_ = mask(key_width_);
  prefix2_mask_ = mask(key_width_ > 8 ? key_width_ - 8 : 0);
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
  std::uint8_t* room = nullptr;
  std::size_t fit = 0;
  ENGINE_RETURN_IF_ERROR(Room(&room, &fit));
  std::memcpy(room, record, record_size_);
  return Commit(1);
}

Result RecordSorter::Room(std::uint8_t** room, std::size_t* count) {
  if (finished_) return Result::Error(Code::kInvalidParameter, "sort already finished");
  Gathered* g = &halves_[filling_];
  if (g->count == capacity_) {
    ENGINE_RETURN_IF_ERROR(Spill());
    g = &halves_[filling_];
  }
  if (g->count == g->room) Grow(*g);
  *room = g->records.get() + g->count * record_size_;
  *count = g->room - g->count;
  return Result::Ok();
}

Result RecordSorter::Commit(std::size_t n) {
  Gathered& g = halves_[filling_];
  if (finished_ || n > g.room - g.count)
    return Result::Error(Code::kInvalidParameter, "more records than the sort's room held");
  g.count += n;
  count_ += n;
  return Result::Ok();
}

// Makes room in `g` for more records: a little at first, so that a small
// sort stays small, then (once) the whole capacity, so that growing never
// holds two full copies. A half that fills again after a run went out gets
// the whole capacity at once.
void RecordSorter::Grow(Gathered& g) const {
  constexpr std::size_t kFirstRoom = 1024;
  const std::size_t room =
      g.room == 0 && disk_runs_.empty() ? std::min(capacity_, kFirstRoom) : capacity_;
  std::unique_ptr<std::uint8_t[]> records(new std::uint8_t[room * record_size_]);
  if (g.count > 0) std::memcpy(records.get(), g.records.get(), g.count * record_size_);
  g.records = std::move(records);
  g.room = room;
}

// Sorts the slots of `g`; ties keep their arrival order.
void RecordSorter::Sort(Gathered& g) const {
  g.slots.resize(g.count);
  const std::uint8_t* record = g.records.get();
  for (std::size_t i = 0; i < g.count; ++i, record += record_size_)
    g.slots[i] = Slot{KeyPrefix(record, key_width_), static_cast<std::uint32_t>(i)};
  g.spare.resize(g.count);
  std::vector<std::uint32_t> counts(8 * 256);
  SortRange(g.records.get(), g.slots.data(), g.spare.data(), counts.data(), g.count, 0);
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
    std::memcpy(chunk.data() + used, g.records.get() + std::size_t{slot.index} * record_size_,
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
  disk_runs_.push_back(DiskRun{offset, g.count});
  file_bytes_ += std::uint64_t{g.count} * record_size_;
  ENGINE_RETURN_IF_ERROR(RunJob([this, &g, offset] {
    Sort(g);
    return WriteRun(g, offset);
  }));
  if (parallel_) filling_ ^= 1;
  Gathered& next = halves_[filling_];
  next.count = 0;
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
  if (s.disk != nullptr && s.position < s.buffered) {  // the next record of the window
    s.current += record_size_;
    SetPrefixes(s);
    return Result::Ok();
  }
  if (s.disk == nullptr) {
    s.current =
        s.position < kept_->slots.size()
            ? kept_->records.get() + std::size_t{kept_->slots[s.position].index} * record_size_
            : nullptr;
  } else {
    if (s.position == s.buffered) ENGINE_RETURN_IF_ERROR(Refill(s));
    s.current = s.buffered > 0 ? s.window + s.position * record_size_ : nullptr;
  }
  if (s.current != nullptr) {
    SetPrefixes(s);
  } else {
    s.prefix = ~std::uint64_t{0};
  }
  return Result::Ok();
}

// Whether source a's current record comes before source b's: a used-up
// source comes after every other, equal keys from the earlier source first.
inline bool RecordSorter::Before(std::size_t a, std::size_t b) const {
  const Source& sa = sources_[a];
  const Source& sb = sources_[b];
  // A used-up source's prefix is the highest there is, so only a tie needs
  // to ask whether a source is used up.
  if (sa.prefix != sb.prefix) return sa.prefix < sb.prefix;
  return TieBefore(a, b);
}

// Before, for sources whose first eight key bytes are the same.
bool RecordSorter::TieBefore(std::size_t a, std::size_t b) const {
  const Source& sa = sources_[a];
  const Source& sb = sources_[b];
  if (sa.current == nullptr) return false;
  if (sb.current == nullptr) return true;
  if (sa.prefix2 != sb.prefix2) return sa.prefix2 < sb.prefix2;
  if (key_width_ > 16) {
    const int c = std::memcmp(sa.current + 16, sb.current + 16, key_width_ - 16);
    if (c != 0) return c < 0;
  }
  return a < b;
}

// Caches the first sixteen key bytes of source `s`'s current record.
void RecordSorter::SetPrefixes(Source& s) const {
  if (record_size_ >= 16) {
    // Both eight-byte pieces lie inside the record: read whole, with the
    // bytes past the key masked off.
    s.prefix = KeyPrefix(s.current, 8) & prefix_mask_;
    s.prefix2 = KeyPrefix(s.current + 8, 8) & prefix2_mask_;
    return;
  }
  s.prefix = KeyPrefix(s.current, key_width_);
  s.prefix2 = key_width_ > 8 ? KeyPrefix(s.current + 8, key_width_ - 8) : 0;
}

// Replay once the tree is built, when every node holds a source.
void RecordSorter::ReplayBuilt(std::size_t i) {
  std::size_t winner = i;
  for (std::size_t node = (i + sources_.size()) / 2; node > 0; node /= 2) {
    const std::size_t other = tree_[node];
    if (Before(other, winner)) {
      tree_[node] = winner;
      winner = other;
    }
  }
  tree_[0] = winner;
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
  if (!disk_runs_.empty() && !parallel_ && last.count > 0) {
    // One buffer: the last records go out too, to make room for reading.
    ENGINE_RETURN_IF_ERROR(Spill());
  }
  if (last.count > 0) {
    Sort(last);
    kept_ = &last;
  } else if (parallel_) {
    last.records.reset();
    last.room = 0;
  }
  std::vector<Slot>().swap(last.spare);
  if (!disk_runs_.empty()) {
    // The runs on disk share the buffer of records no longer gathered: the
    // other half, or the only one once written out.
    Gathered& free = parallel_ ? halves_[filling_ ^ 1] : last;
    std::size_t window_records = free.room;
    windows_ = std::move(free.records);
    free.room = 0;
    free.count = 0;
    if (kept_ != &free) std::vector<Slot>().swap(free.slots);
    std::vector<Slot>().swap(free.spare);
    const std::size_t per_run = std::max<std::size_t>(1, window_records / disk_runs_.size());
    if (per_run * disk_runs_.size() > window_records) {
      window_records = per_run * disk_runs_.size();
      windows_.reset(new std::uint8_t[window_records * record_size_]);
    }
    for (std::size_t i = 0; i < disk_runs_.size(); ++i) {
      Source s;
      s.disk = &disk_runs_[i];
      s.window = windows_.get() + i * per_run * record_size_;
      s.room = per_run;
      ENGINE_RETURN_IF_ERROR(Refill(s));
      if (s.buffered > 0) {
        s.current = s.window;
        SetPrefixes(s);
      }
      sources_.push_back(s);
    }
  }
  if (kept_ != nullptr) {
    Source s;
    s.current = kept_->records.get() + std::size_t{kept_->slots[0].index} * record_size_;
    SetPrefixes(s);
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
    ReplayBuilt(winner);
  }
  *record = sources_[tree_[0]].current;
  pending_advance_ = *record != nullptr;
  return Result::Ok();
}

}  // namespace engine
