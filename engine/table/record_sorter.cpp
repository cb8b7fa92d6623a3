#include "engine/table/record_sorter.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/format/short_copy.h"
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
// Runs from which the merge is split in two jobs.
constexpr std::size_t kTwoMergesFrom = 4;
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
    for (Merge& m : merges_) m.space.notify_all();
    done_.wait(hold, [this] {
      return std::none_of(merges_.begin(), merges_.end(), [](const Merge& m) { return m.running; });
    });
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

// Moves source `i` of `m` on to its next record (current null after its
// last).
Result RecordSorter::Advance(Merge& m, std::size_t i) {
  Source& s = m.sources[i];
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
inline bool RecordSorter::Before(const Merge& m, std::size_t a, std::size_t b) const {
  const Source& sa = m.sources[a];
  const Source& sb = m.sources[b];
  // A used-up source's prefix is the highest there is, so only a tie needs
  // to ask whether a source is used up.
  if (sa.prefix != sb.prefix) return sa.prefix < sb.prefix;
  return TieBefore(sa, sb, a < b);
}

// Before, for sources whose first eight key bytes are the same;
// `a_earlier`: a's run came first.
bool RecordSorter::TieBefore(const Source& sa, const Source& sb, bool a_earlier) const {
  if (sa.current == nullptr) return false;
  if (sb.current == nullptr) return true;
  if (sa.prefix2 != sb.prefix2) return sa.prefix2 < sb.prefix2;
  if (key_width_ > 16) {
    const int c = std::memcmp(sa.current + 16, sb.current + 16, key_width_ - 16);
    if (c != 0) return c < 0;
  }
  return a_earlier;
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
void RecordSorter::ReplayBuilt(Merge& m, std::size_t i) {
  std::size_t winner = i;
  for (std::size_t node = (i + m.sources.size()) / 2; node > 0; node /= 2) {
    const std::size_t other = m.tree[node];
    if (Before(m, other, winner)) {
      m.tree[node] = winner;
      winner = other;
    }
  }
  m.tree[0] = winner;
}

// Plays source `i`'s current record up the tree of losers from its leaf;
// the winner ends in tree[0]. The index sources.size() stands for a record
// before every other (while the tree is being built).
void RecordSorter::Replay(Merge& m, std::size_t i) {
  const std::size_t k = m.sources.size();
  std::size_t winner = i;
  for (std::size_t node = (i + k) / 2; node > 0; node /= 2) {
    const std::size_t other = m.tree[node];
    if (other == k || (winner != k && Before(m, other, winner))) {
      m.tree[node] = winner;
      winner = other;
    }
  }
  m.tree[0] = winner;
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
  std::vector<Source> sources;  // the runs on disk in order, then the records kept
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
      sources.push_back(s);
    }
  }
  if (kept_ != nullptr) {
    Source s;
    s.current = kept_->records.get() + std::size_t{kept_->slots[0].index} * record_size_;
    SetPrefixes(s);
    sources.push_back(s);
  }
  if (sources.empty()) return Result::Ok();
  // With jobs, the merge goes on ahead of Next(): of many runs in two
  // halves, the earlier runs and the later ones, each on a job of its own,
  // their streams merged by Next(). A refused job is done by Next() itself.
  const bool ahead = parallel_ && sources.size() > 1;
  const std::size_t parts = ahead && sources.size() >= kTwoMergesFrom ? 2 : 1;
  merges_ = std::vector<Merge>(parts);
  const std::size_t split = parts == 2 ? sources.size() - sources.size() / 2 : sources.size();
  merges_[0].sources.assign(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(split));
  if (parts == 2)
    merges_[1].sources.assign(sources.begin() + static_cast<std::ptrdiff_t>(split), sources.end());
  const std::size_t batch_records = std::max<std::size_t>(1, kMergeBatchBytes / record_size_);
  for (Merge& m : merges_) {
    m.tree.assign(m.sources.size(), m.sources.size());
    for (std::size_t i = m.sources.size(); i-- > 0;) Replay(m, i);
    if (!ahead) continue;
    m.batches.resize(kMergeBatches);
    for (Batch& b : m.batches) b.records.reset(new std::uint8_t[batch_records * record_size_]);
  }
  if (ahead)
    for (Merge& m : merges_) (void)StartMergeJob(m);
  return Result::Ok();
}

// Has a job merge `m` ahead (MergeAhead); false when the job is refused.
bool RecordSorter::StartMergeJob(Merge& m) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    m.running = true;
  }
  const std::thread::id caller = std::this_thread::get_id();
  if (fs_.Schedule([this, &m, caller] { MergeAhead(m, std::this_thread::get_id() == caller); }))
    return true;
  std::lock_guard<std::mutex> hold(mutex_);
  m.running = false;
  return false;
}

// Fills batches of `m` in turn up to the last one, waiting for a free one
// while they are all full, until a stop is asked for. `on_reader`: run by
// the thread that reads the batches (a job run at once, or refused), which
// must not wait: it leaves once they are all full. Runs with m.running set,
// and clears it on leaving.
void RecordSorter::MergeAhead(Merge& m, bool on_reader) {
  for (;;) {
    Batch* b = nullptr;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      while (!merge_stop_ && !on_reader && m.filled - m.done == m.batches.size()) {
        m.filler_waits = true;
        m.space.wait(hold);
        m.filler_waits = false;
      }
      if (merge_stop_ || m.filled - m.done == m.batches.size()) {
        m.running = false;
        m.filled_one.notify_all();
        done_.notify_all();
        return;
      }
      b = &m.batches[m.filled % m.batches.size()];
    }
    FillBatch(m, *b);
    std::lock_guard<std::mutex> hold(mutex_);
    ++m.filled;
    // Only a waiting reader is woken (each wake costs a system call).
    if (m.reader_waits) m.filled_one.notify_one();
    if (b->last) {
      m.ended = true;
      m.running = false;
      m.filled_one.notify_all();
      done_.notify_all();
      return;
    }
  }
}

// The next records of `m` in order, copied into `b`, until it is full or
// the merge ends (b.last, with the read error that ended it if any).
void RecordSorter::FillBatch(Merge& m, Batch& b) {
  const std::size_t room = std::max<std::size_t>(1, kMergeBatchBytes / record_size_);
  std::uint8_t* out = b.records.get();
  for (b.count = 0; b.count < room; ++b.count, out += record_size_) {
    const std::size_t winner = m.tree[0];
    const std::uint8_t* record = m.sources[winner].current;
    if (record == nullptr) {
      b.last = true;
      return;
    }
    CopyShort(out, record, record_size_);
    const Result advanced = Advance(m, winner);
    if (!advanced.ok()) {
      ++b.count;
      b.result = advanced;
      b.last = true;
      return;
    }
    ReplayBuilt(m, winner);
  }
}

// The records of `m`'s batch being read that Next() has not handed out:
// *left of them from *first on, the batch made current once filled (the
// job started again where it stopped on a full set of batches, or the merge
// done here where it is refused). None after the last batch: its result.
Result RecordSorter::Peek(Merge& m, const std::uint8_t** first, std::size_t* left) {
  *left = 0;
  for (;;) {
    if (m.reading != nullptr) {
      if (m.reading_at < m.reading->count) {
        *first = m.reading->records.get() + m.reading_at * record_size_;
        *left = m.reading->count - m.reading_at;
        return Result::Ok();
      }
      if (m.reading->last) return m.reading->result;
      bool restart = false;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        ++m.done;
        restart = !m.running && !m.ended;
        if (m.filler_waits) m.space.notify_one();
      }
      m.reading = nullptr;
      if (restart) (void)StartMergeJob(m);
    }
    std::unique_lock<std::mutex> hold(mutex_);
    while (m.filled == m.done) {
      if (m.running) {
        m.reader_waits = true;
        m.filled_one.wait(hold);
        m.reader_waits = false;
        continue;
      }
      hold.unlock();
      if (!StartMergeJob(m)) {
        {
          std::lock_guard<std::mutex> here(mutex_);
          m.running = true;
        }
        MergeAhead(m, true);
      }
      hold.lock();
    }
    m.reading = &m.batches[m.done % m.batches.size()];
    m.reading_at = 0;
  }
}

// Whether a's key comes before b's (their cached pieces, then the rest).
inline bool RecordSorter::KeyLess(const Source& a, const Source& b) const {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (a.prefix2 != b.prefix2) return a.prefix2 < b.prefix2;
  return key_width_ > 16 && std::memcmp(a.current + 16, b.current + 16, key_width_ - 16) < 0;
}

// `record` with its key's first pieces cached.
inline RecordSorter::Source RecordSorter::Head(const std::uint8_t* record) const {
  Source s;
  s.current = record;
  SetPrefixes(s);
  return s;
}

Result RecordSorter::Next(const std::uint8_t** record) {
  std::size_t count = 0;
  ENGINE_RETURN_IF_ERROR(NextUpTo(record, &count, 1));
  if (count == 0) *record = nullptr;
  return Result::Ok();
}

Result RecordSorter::NextRecords(const std::uint8_t** records, std::size_t* count) {
  return NextUpTo(records, count, ~std::size_t{0});
}

// NextRecords, at most `most` records.
Result RecordSorter::NextUpTo(const std::uint8_t** records, std::size_t* count, std::size_t most) {
  *count = 0;
  if (!finished_) return Result::Error(Code::kInvalidParameter, "sort not finished");
  if (merges_.empty()) return Result::Ok();
  Merge& m = merges_[0];
  if (m.batches.empty()) {
    // Merged here, a record at a time.
    if (m.pending_advance) {
      m.pending_advance = false;
      const std::size_t winner = m.tree[0];
      ENGINE_RETURN_IF_ERROR(Advance(m, winner));
      ReplayBuilt(m, winner);
    }
    *records = m.sources[m.tree[0]].current;
    m.pending_advance = *records != nullptr;
    *count = *records != nullptr ? 1 : 0;
    return Result::Ok();
  }
  // What was handed out last is done with.
  for (Merge& each : merges_) {
    each.reading_at += each.handed;
    each.handed = 0;
  }
  if (merges_.size() == 1) {
    std::size_t left = 0;
    ENGINE_RETURN_IF_ERROR(Peek(m, records, &left));
    *count = m.handed = std::min(left, most);
    return Result::Ok();
  }
  // Two streams: the records of the one whose first key is lower (the
  // earlier runs' on a tie) up to the first that the other's first key
  // comes before.
  const std::uint8_t* first[2] = {nullptr, nullptr};
  std::size_t left[2] = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) ENGINE_RETURN_IF_ERROR(Peek(merges_[i], &first[i], &left[i]));
  if (left[0] == 0 || left[1] == 0) {
    const std::size_t i = left[0] == 0 ? 1 : 0;
    *records = first[i];
    *count = merges_[i].handed = std::min(left[i], most);
    return Result::Ok();
  }
  const Source heads[2] = {Head(first[0]), Head(first[1])};
  const bool earlier_first = !KeyLess(heads[1], heads[0]);
  const std::size_t i = earlier_first ? 0 : 1;
  const Source& other = heads[1 - i];
  const std::size_t limit = std::min(left[i], most);
  std::size_t n = 1;
  const std::uint8_t* next = first[i] + record_size_;
  if (earlier_first) {
    // Records of the earlier runs go while the other's key is not lower.
    for (; n < limit && !KeyLess(other, Head(next)); ++n) next += record_size_;
  } else {
    for (; n < limit && KeyLess(Head(next), other); ++n) next += record_size_;
  }
  *records = first[i];
  *count = merges_[i].handed = n;
  return Result::Ok();
}

}  // namespace engine
