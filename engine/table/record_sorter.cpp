#include "engine/table/record_sorter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/io/file_system.h"

namespace engine {

namespace {

constexpr std::size_t kWriteChunkBytes = 256u << 10;
// Buffers the budget is split in where runs are written by jobs: one
// gathers while two are sorted and written.
constexpr std::size_t kParallelBuffers = 3;
// The merge job's batches: how many, and the bytes of records in each.
constexpr std::size_t kMergeBatches = 4;
constexpr std::size_t kMergeBatchBytes = 128u << 10;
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

// memcpy of a record of `n` bytes (buffers apart), in 16-byte moves instead
// of a call.
inline void CopyRecord(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n < 16) {
    std::memcpy(dst, src, n);
    return;
  }
  std::size_t at = 0;
  for (; at + 16 <= n; at += 16) std::memcpy(dst + at, src + at, 16);
  if (at < n) std::memcpy(dst + n - 16, src + n - 16, 16);
}

}  // namespace

RecordSorter::RecordSorter(FileSystem& fs, std::string run_prefix, std::size_t record_size,
                           std::size_t key_width, std::size_t memory_bytes)
    : fs_(fs),
      run_prefix_(std::move(run_prefix)),
      record_size_(record_size),
      key_width_(std::min(key_width, record_size)),
      parallel_(fs.FilesWorkInParallel()),
      buffers_(parallel_ ? kParallelBuffers : 1) {
  // Each gathered record costs its bytes and two slots (the radix sort's
  // second array); each buffer gets its share of the budget.
  const std::size_t per_record = record_size + 2 * sizeof(Slot);
  capacity_ = std::max<std::size_t>(1, memory_bytes / per_record / buffers_.size());
  // The key bytes of each eight-byte piece: the highest `bytes` of eight.
  const auto mask = [](std::size_t bytes) {
    return bytes >= 8 ? ~std::uint64_t{0} : bytes == 0 ? 0 : ~std::uint64_t{0} << (64 - 8 * bytes);
  };
  prefix_mask_ = mask(key_width_);
  prefix2_mask_ = mask(key_width_ > 8 ? key_width_ - 8 : 0);
}

RecordSorter::~RecordSorter() {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    merge_stop_ = true;
    done_.wait(hold, [this] { return !merge_running_; });
  }
  (void)WaitForJobs();
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    std::unique_ptr<File>& file = buffers_[i].file;
    if (file == nullptr) continue;
    // Where an open file can lose its name, the name goes first: the close
    // then frees the file's pages, which the POSIX layer does in the
    // background instead of holding up the rewrite.
    const std::string path = run_prefix_ + std::to_string(i);
    const bool removed = fs_.ReplacesOpenFiles() && fs_.Remove(path).ok();
    file.reset();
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
  Gathered* g = &buffers_[filling_];
  if (g->count == capacity_) {
    ENGINE_RETURN_IF_ERROR(Spill());
    g = &buffers_[filling_];
  }
  if (g->count == g->room) Grow(*g);
  *room = g->records.get() + g->count * record_size_;
  *count = g->room - g->count;
  return Result::Ok();
}

Result RecordSorter::Commit(std::size_t n) {
  Gathered& g = buffers_[filling_];
  if (finished_ || n > g.room - g.count)
    return Result::Error(Code::kInvalidParameter, "more records than the sort's room held");
  g.count += n;
  count_ += n;
  return Result::Ok();
}

// Makes room in `g` for more records: a little at first, so that a small
// sort stays small, then (once) the whole capacity, so that growing never
// holds two full copies. A buffer that fills after a run went out gets the
// whole capacity at once.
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
      ENGINE_RETURN_IF_ERROR(g.file->WriteAt(offset, chunk.data(), used));
      offset += used;
      used = 0;
    }
  }
  if (used > 0) ENGINE_RETURN_IF_ERROR(g.file->WriteAt(offset, chunk.data(), used));
  return Result::Ok();
}

// Waits until no job sorts or writes `g`; the first error of any job.
Result RecordSorter::WaitForBuffer(const Gathered& g) {
  std::unique_lock<std::mutex> hold(mutex_);
  done_.wait(hold, [&g] { return !g.writing; });
  return job_result_;
}

// Waits for every job writing a run; the first error of any of them.
Result RecordSorter::WaitForJobs() {
  std::unique_lock<std::mutex> hold(mutex_);
  done_.wait(hold, [this] { return jobs_running_ == 0; });
  return job_result_;
}

// Runs `work` on buffer `g` on a job of the file system when files work in
// parallel (its result then comes from a later wait), else, or when the job
// is refused, at once. No job may be running on `g`.
Result RecordSorter::RunJob(Gathered& g, std::function<Result()> work) {
  if (parallel_) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      g.writing = true;
      ++jobs_running_;
    }
    const bool scheduled = fs_.Schedule([this, &g, work] {
      const Result result = work();
      std::lock_guard<std::mutex> hold(mutex_);
      if (job_result_.ok()) job_result_ = result;
      g.writing = false;
      --jobs_running_;
      done_.notify_all();
    });
    if (scheduled) return Result::Ok();
    std::lock_guard<std::mutex> hold(mutex_);
    g.writing = false;
    --jobs_running_;
  }
  return work();
}

// Sorts the buffer being filled and writes it out as the next run of its
// scratch file: on a job while the next buffer fills (once no job holds
// it any more), or at once.
Result RecordSorter::Spill() {
  Gathered& g = buffers_[filling_];
  if (g.file == nullptr)
    ENGINE_RETURN_IF_ERROR(
        fs_.Open(run_prefix_ + std::to_string(filling_), OpenMode::kCreateScratch, &g.file));
  const std::uint64_t offset = g.file_bytes;
  disk_runs_.push_back(DiskRun{g.file.get(), offset, g.count});
  g.file_bytes += std::uint64_t{g.count} * record_size_;
  ENGINE_RETURN_IF_ERROR(RunJob(g, [this, &g, offset] {
    Sort(g);
    return WriteRun(g, offset);
  }));
  filling_ = (filling_ + 1) % buffers_.size();
  Gathered& next = buffers_[filling_];
  ENGINE_RETURN_IF_ERROR(WaitForBuffer(next));
  next.count = 0;
  next.slots.clear();
  return Result::Ok();
}

Result RecordSorter::Refill(Source& s) {
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(s.room, s.disk->records - s.read));
  if (n > 0)
    ENGINE_RETURN_IF_ERROR(
        s.disk->file->ReadAt(s.disk->offset + s.read * record_size_, s.window, n * record_size_));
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
  ENGINE_RETURN_IF_ERROR(WaitForJobs());
  Gathered& last = buffers_[filling_];
  if (!disk_runs_.empty() && buffers_.size() == 1 && last.count > 0) {
    // One buffer: the last records go out too, to make room for reading.
    ENGINE_RETURN_IF_ERROR(Spill());
  }
  if (last.count > 0) {
    Sort(last);
    kept_ = &last;
  }
  std::vector<Slot>().swap(last.spare);
  // The runs on disk read through the buffers of records no longer
  // gathered; with no run on disk those are let go.
  std::vector<Gathered*> free;
  std::size_t free_records = 0;
  for (Gathered& g : buffers_) {
    if (&g == kept_) continue;
    g.count = 0;
    std::vector<Slot>().swap(g.slots);
    std::vector<Slot>().swap(g.spare);
    if (disk_runs_.empty() || g.room == 0) {
      g.records.reset();
      g.room = 0;
      continue;
    }
    free.push_back(&g);
    free_records += g.room;
  }
  if (!disk_runs_.empty()) {
    const std::size_t runs = disk_runs_.size();
    // The largest window with which every run's window lies inside one
    // buffer; without room for one record a run, fresh room of one each.
    const auto windows_fit = [&free, runs](std::size_t per_run) {
      std::size_t n = 0;
      for (const Gathered* g : free) n += g->room / per_run;
      return n >= runs;
    };
    std::size_t per_run = free_records / runs;
    while (per_run > 0 && !windows_fit(per_run)) --per_run;
    if (per_run == 0) {
      for (Gathered* g : free) {
        g->records.reset();
        g->room = 0;
      }
      free.clear();
      per_run = 1;
      windows_.reset(new std::uint8_t[runs * record_size_]);
    }
    std::size_t buffer = 0, in_buffer = 0;
    for (std::size_t i = 0; i < runs; ++i) {
      Source s;
      s.disk = &disk_runs_[i];
      if (windows_ != nullptr) {
        s.window = windows_.get() + i * record_size_;
      } else {
        while (in_buffer == free[buffer]->room / per_run) {
          ++buffer;
          in_buffer = 0;
        }
        s.window = free[buffer]->records.get() + in_buffer++ * per_run * record_size_;
      }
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
  if (parallel_ && sources_.size() > 1) {
    // The merge goes on ahead on a job; refused, Next() merges itself.
    batches_.resize(kMergeBatches);
    const std::size_t batch_records = std::max<std::size_t>(1, kMergeBatchBytes / record_size_);
    for (Batch& b : batches_) b.records.reset(new std::uint8_t[batch_records * record_size_]);
    if (!StartMergeJob()) batches_.clear();
  }
  return Result::Ok();
}

// Has a job merge ahead (MergeAhead); false when the job is refused.
bool RecordSorter::StartMergeJob() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    merge_running_ = true;
  }
  if (fs_.Schedule([this] { MergeAhead(); })) return true;
  std::lock_guard<std::mutex> hold(mutex_);
  merge_running_ = false;
  return false;
}

// Fills batches in turn while one is free and no stop is asked for, up to
// the last one. Runs with merge_running_ set, and clears it on leaving.
void RecordSorter::MergeAhead() {
  for (;;) {
    Batch* b = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (merge_stop_ || batches_filled_ - batches_done_ == batches_.size()) {
        merge_running_ = false;
        done_.notify_all();
        return;
      }
      b = &batches_[batches_filled_ % batches_.size()];
    }
    FillBatch(*b);
    std::lock_guard<std::mutex> hold(mutex_);
    ++batches_filled_;
    if (b->last) {
      merge_ended_ = true;
      merge_running_ = false;
    }
    done_.notify_all();
    if (b->last) return;
  }
}

// The next records in order, copied into `b`, until it is full or the
// merge ends (b.last, with the read error that ended it if any).
void RecordSorter::FillBatch(Batch& b) {
  const std::size_t room = std::max<std::size_t>(1, kMergeBatchBytes / record_size_);
  std::uint8_t* out = b.records.get();
  for (b.count = 0; b.count < room; ++b.count, out += record_size_) {
    const std::size_t winner = tree_[0];
    const std::uint8_t* record = sources_[winner].current;
    if (record == nullptr) {
      b.last = true;
      return;
    }
    CopyRecord(out, record, record_size_);
    const Result advanced = Advance(winner);
    if (!advanced.ok()) {
      ++b.count;
      b.result = advanced;
      b.last = true;
      return;
    }
    ReplayBuilt(winner);
  }
}

// Next() from the merge job's batches: the records of the batch being read,
// then the next batch once filled (the job started again where it stopped
// on a full set of batches, or the merge done here where it is refused).
// After the last batch, its result.
Result RecordSorter::NextFromBatches(const std::uint8_t** record) {
  for (;;) {
    if (reading_ != nullptr) {
      if (reading_at_ < reading_->count) {
        *record = reading_->records.get() + reading_at_++ * record_size_;
        return Result::Ok();
      }
      if (reading_->last) return reading_->result;
      bool restart = false;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        ++batches_done_;
        restart = !merge_running_ && !merge_ended_;
      }
      reading_ = nullptr;
      if (restart) (void)StartMergeJob();
    }
    std::unique_lock<std::mutex> hold(mutex_);
    while (batches_filled_ == batches_done_) {
      if (merge_running_) {
        done_.wait(hold);
        continue;
      }
      hold.unlock();
      if (!StartMergeJob()) {
        {
          std::lock_guard<std::mutex> here(mutex_);
          merge_running_ = true;
        }
        MergeAhead();
      }
      hold.lock();
    }
    reading_ = &batches_[batches_done_ % batches_.size()];
    reading_at_ = 0;
  }
}

Result RecordSorter::Next(const std::uint8_t** record) {
  *record = nullptr;
  if (!finished_) return Result::Error(Code::kInvalidParameter, "sort not finished");
  if (sources_.empty()) return Result::Ok();
  if (!batches_.empty()) return NextFromBatches(record);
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
