// Reading a secondary index back and comparing it with its table.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/format/coding.h"
#include "engine/index/index_internal.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/table/family.h"
#include "engine/table/family_counters.h"
#include "engine/table/primary_index.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"

namespace engine {
namespace {

using index_internal::XLayout;

std::atomic<std::uint64_t> sorted_checks{0};

Result OutOfDate(const std::string& path, const std::string& what) {
  return Result::Error(Code::kIndexOutOfDate, "File: " + path, what);
}

// Copies `n` bytes in words, the last overlapping the one before: values a
// few words wide, whose widths vary, copied without a call.
void Copy(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  const auto word = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, in + at, 8);
    std::memcpy(out + at, &w, 8);
  };
  if (n >= 8) {
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) word(at);
    if (at < n) word(n - 8);
  } else if (n >= 4) {
    std::uint32_t low, high;
    std::memcpy(&low, in, 4);
    std::memcpy(&high, in + n - 4, 4);
    std::memcpy(out, &low, 4);
    std::memcpy(out + n - 4, &high, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
  }
}

// How the X key of a keyed table's record is made from the record: pieces
// copied in order, Alpha values of a case-insensitive index upper-cased
// (what MakeXRecord writes before "Blk Num"), neighbouring plain copies
// taken as one.
struct KeyPlan {
  struct Piece {
    std::size_t from = 0;  // offset in the table record
    std::size_t width = 0;
    bool fold = false;
  };
  std::vector<Piece> pieces;

  explicit KeyPlan(const XLayout& layout) {
    for (std::size_t i = 0; i < layout.widths.size(); ++i) {
      const Piece piece{static_cast<std::size_t>(layout.source_offsets[i]),
                        static_cast<std::size_t>(layout.widths[i]), layout.fold[i]};
      if (!pieces.empty() && !piece.fold && !pieces.back().fold &&
          pieces.back().from + pieces.back().width == piece.from)
        pieces.back().width += piece.width;
      else
        pieces.push_back(piece);
    }
  }

  void Make(const XLayout& layout, const std::uint8_t* record, std::uint8_t* out) const {
    for (const Piece& piece : pieces) {
      Copy(out, record + piece.from, piece.width);
      if (piece.fold) layout.collation.Upper(out, piece.width);
      out += piece.width;
    }
  }
};

// What the check of one index reads from its X file and from the table
// before the two are compared: the X side's records in index order, each
// naming a block the table has (keyed tables), and an order-free digest of
// each side.
struct Reading {
  SecondaryIndexFiles index;
  XLayout layout;
  Result prepared;  // the layout, and the X header agreeing with it
  Result x_read;    // the X file's walk
  TableHeader x;
  std::vector<BlockSummary> blocks;
  bool in_order = true;
  index_internal::XDigest in_index;
  Result table_read;  // the table's walk (counts only when the X side is in order)
  index_internal::XDigest in_table;

  // Keyed tables: "Blk Num" is a hint, so it stays out of the comparison.
  std::size_t compared() const {
    return static_cast<std::size_t>(layout.keyed ? layout.key_width : layout.record_size);
  }
};

// The layout of the index on `table`, which the X file's must match before
// records are compared byte for byte.
Result Prepare(FileSystem& fs, const Table& table, Reading* reading) {
  const TableHeader& db = table.header();
  const std::string& x_path = reading->index.x_path;
  XLayout& layout = reading->layout;
  ENGINE_RETURN_IF_ERROR(
      index_internal::MakeLayout(db, reading->index.definition, table.files().db, &layout));
  TableHeader x_header;
  {
    std::unique_ptr<File> file;
    ENGINE_RETURN_IF_ERROR(fs.Open(x_path, OpenMode::kRead, &file));
    ENGINE_RETURN_IF_ERROR(ReadHeader(*file, &x_header));
  }
  if (x_header.record_size != layout.record_size || x_header.fields.size() != layout.fields.size())
    return OutOfDate(x_path, "Its record layout does not match the table's fields.");
  for (std::size_t i = 0; i < layout.fields.size(); ++i)
    if (x_header.fields[i].type != layout.fields[i].type ||
        x_header.fields[i].size != layout.fields[i].size)
      return OutOfDate(x_path,
                       "Its field " + std::to_string(i + 1) + " does not match the table's field.");
  return Result::Ok();
}

// The bytes X records are ordered by: their sort key, or their X key.
std::size_t OrderWidth(const XLayout& layout) {
  return layout.sort_key_width != 0 ? layout.sort_key_width
                                    : static_cast<std::size_t>(layout.key_width);
}

// Whether X record `b` may follow X record `a` in index order; `keys`
// holds room for two sort keys.
bool Follows(const XLayout& layout, const std::uint8_t* a, const std::uint8_t* b,
             std::vector<std::uint8_t>& keys) {
  const std::size_t width = OrderWidth(layout);
  if (layout.sort_key_width == 0) return std::memcmp(a, b, width) <= 0;
  keys.resize(2 * width);
  index_internal::MakeSortKey(layout, a, keys.data());
  index_internal::MakeSortKey(layout, b, keys.data() + width);
  return std::memcmp(keys.data(), keys.data() + width, width) <= 0;
}

// `count` X records that follow each other in the X file, `record_size`
// bytes apart: added to *digest; *sound is cleared unless each follows the
// one before in index order and names a block the table has (keyed
// tables; `file_blocks` of them).
void ScanXRecords(const XLayout& layout, std::size_t compared, std::uint32_t file_blocks,
                  const std::uint8_t* records, std::size_t count, std::size_t record_size,
                  index_internal::XDigest* digest, bool* sound) {
  const std::size_t order_width = OrderWidth(layout);
  std::vector<std::uint8_t> keys(layout.sort_key_width != 0 ? 2 * order_width : 0);
  std::uint8_t* previous = keys.data();
  std::uint8_t* current = keys.data() + (keys.empty() ? 0 : order_width);
  bool in_order = *sound;
  const std::uint8_t* record = records;
  for (std::size_t i = 0; i < count; ++i, record += record_size) {
    digest->Add(record, compared);
    if (!in_order) continue;
    if (layout.sort_key_width != 0) {
      index_internal::MakeSortKey(layout, record, current);
      if (i > 0 && std::memcmp(previous, current, order_width) > 0) in_order = false;
      std::swap(previous, current);
    } else if (i > 0 && std::memcmp(record - record_size, record, order_width) > 0) {
      in_order = false;
    }
    if (layout.keyed) {
      const std::uint16_t number = DecodeIndexWord(record + layout.key_width);
      if (number == 0 || number > file_blocks) in_order = false;
    }
  }
  *sound = in_order;
}

// The X side on the caller's thread: its records' digest, and whether each
// follows the one before in index order and names a block the table has.
void ReadXSide(FileSystem& fs, const Table& table, Reading* reading) {
  const XLayout& layout = reading->layout;
  std::vector<std::uint8_t> last(static_cast<std::size_t>(layout.record_size)), keys;
  bool first = true, sound = true;
  index_internal::XDigest digest;
  const auto visit = [&](const index_internal::XBlock& block) -> Result {
    if (sound && !first && !Follows(layout, last.data(), block.records, keys)) sound = false;
    first = false;
    ScanXRecords(layout, reading->compared(), table.header().file_blocks, block.records,
                 static_cast<std::size_t>(block.count), block.record_size, &digest, &sound);
    std::memcpy(last.data(),
                block.records + static_cast<std::size_t>(block.count - 1) * block.record_size,
                std::min(last.size(), block.record_size));
    return Result::Ok();
  };
  reading->x_read = index_internal::WalkXBlocks(fs, reading->index.x_path, &reading->x,
                                                static_cast<std::size_t>(layout.key_width), visit,
                                                &reading->blocks);
  reading->in_order = sound;
  reading->in_index = digest;
}

// The table's records' X keys for the keyed indexes being read, each
// index's digest in its own slot of *digests.
void ScanTableRecords(const std::vector<Reading*>& readings, const std::vector<KeyPlan>& plans,
                      const std::uint8_t* records, std::size_t count, std::size_t record_size,
                      std::vector<index_internal::XDigest>* digests) {
  std::size_t widest = 0;
  for (const Reading* reading : readings) widest = std::max(widest, reading->compared());
  std::vector<std::uint8_t> key(widest);
  for (std::size_t r = 0; r < readings.size(); ++r) {
    const XLayout& layout = readings[r]->layout;
    const std::size_t width = readings[r]->compared();
    index_internal::XDigest& digest = (*digests)[r];
    const std::uint8_t* record = records;
    for (std::size_t i = 0; i < count; ++i, record += record_size) {
      plans[r].Make(layout, record, key.data());
      digest.Add(key.data(), width);
    }
  }
}

// How many bytes of a table record the X keys of `readings` are made from.
std::size_t SourceWidth(const std::vector<KeyPlan>& plans) {
  std::size_t width = 0;
  for (const KeyPlan& plan : plans)
    for (const KeyPlan::Piece& piece : plan.pieces)
      width = std::max(width, piece.from + piece.width);
  return width;
}

// The table side on the caller's thread: the digest of the X records its
// records give.
void ReadTableSide(FileSystem& fs, const Table& table, Reading* reading) {
  const XLayout& layout = reading->layout;
  index_internal::XDigest digest;
  if (!layout.keyed) {
    reading->table_read = index_internal::ForEachXRecord(fs, table.files().db, layout,
                                                         [&](const std::uint8_t* record) {
                                                           digest.Add(record, reading->compared());
                                                           return Result::Ok();
                                                         });
    reading->in_table = digest;
    return;
  }
  const std::vector<Reading*> readings = {reading};
  const std::vector<KeyPlan> plans = {KeyPlan(layout)};
  std::vector<index_internal::XDigest> digests(1);
  TableHeader db;
  // The walk refuses a file whose records are shorter than the fields read.
  reading->table_read = index_internal::WalkXBlocks(
      fs, table.files().db, &db, SourceWidth(plans),
      [&](const index_internal::XBlock& block) {
        ScanTableRecords(readings, plans, block.records, static_cast<std::size_t>(block.count),
                         block.record_size, &digests);
        return Result::Ok();
      },
      nullptr);
  reading->in_table = digests[0];
}

// The X file against its table's records in index order, naming the first
// record that differs; `scratch_stem` names the sort's scratch files.
Result CompareInIndexOrder(FileSystem& fs, Table& table, const XLayout& layout,
                           const std::string& x_path, const std::string& scratch_stem,
                           TableHeader* x, std::vector<BlockSummary>* blocks) {
  ++sorted_checks;
  const TableHeader& db = table.header();
  index_internal::SortedXRecords expected(fs, layout, scratch_stem);
  ENGINE_RETURN_IF_ERROR(index_internal::CollectSorted(fs, table.files().db, layout, &expected));
  std::size_t seen = 0;
  std::string mismatch;
  const auto visit = [&](const std::uint8_t* record, std::uint16_t) -> Result {
    ++seen;
    if (!mismatch.empty()) return Result::Ok();
    const std::uint8_t* wanted = nullptr;
    ENGINE_RETURN_IF_ERROR(expected.Next(&wanted));
    if (wanted == nullptr) {
      mismatch = "It holds more records than the table.";
    } else if (std::memcmp(record, wanted, static_cast<std::size_t>(layout.key_width)) != 0) {
      mismatch = "Its record " + std::to_string(seen) +
                 " does not match the table's records in index order.";
    } else if (layout.keyed) {
      // "Blk Num" is a hint: Paradox software leaves it naming the block a
      // record was in before later inserts split blocks, so only a block
      // the table does not have is wrong.
      const std::uint16_t block = DecodeIndexWord(record + layout.key_width);
      if (block == 0 || block > db.file_blocks)
        mismatch = "Its record " + std::to_string(seen) + " names block " + std::to_string(block) +
                   ", which the table does not have.";
    } else if (std::memcmp(record, wanted, static_cast<std::size_t>(layout.record_size)) != 0) {
      mismatch = "Its record " + std::to_string(seen) +
                 " does not match the table's records in index order.";
    }
    return Result::Ok();
  };
  blocks->clear();
  ENGINE_RETURN_IF_ERROR(index_internal::WalkXFile(
      fs, x_path, x, static_cast<std::size_t>(layout.key_width), visit, blocks));
  if (mismatch.empty() && seen != expected.count())
    mismatch = "It holds " + std::to_string(seen) + " records; the table holds " +
               std::to_string(expected.count()) + ".";
  if (!mismatch.empty()) return OutOfDate(x_path, mismatch);
  return Result::Ok();
}

// The rest of the check of `reading`'s index, once its reading is done;
// `scratch_stem` names the sort's scratch files.
Result Finish(FileSystem& fs, Table& table, Reading& reading, const std::string& scratch_stem) {
  ENGINE_RETURN_IF_ERROR(reading.prepared);
  ENGINE_RETURN_IF_ERROR(reading.x_read);
  const TableHeader& db = table.header();
  const XLayout& layout = reading.layout;
  const SecondaryIndexFiles& index = reading.index;
  bool matches = false;
  if (reading.in_order) {
    ENGINE_RETURN_IF_ERROR(reading.table_read);
    matches = reading.in_index == reading.in_table;
  }
  TableHeader& x = reading.x;
  std::vector<BlockSummary>& blocks = reading.blocks;
  if (!matches)
    ENGINE_RETURN_IF_ERROR(
        CompareInIndexOrder(fs, table, layout, index.x_path, scratch_stem, &x, &blocks));
  if (x.change_count2 != db.change_count2)
    return OutOfDate(index.x_path, "Its structure stamp (byte 0x2E) differs from the table's.");
  std::uint8_t k = 0;
  if (!table.files().px.empty()) {
    std::unique_ptr<File> file;
    TableHeader px;
    ENGINE_RETURN_IF_ERROR(fs.Open(table.files().px, OpenMode::kRead, &file));
    ENGINE_RETURN_IF_ERROR(ReadHeader(*file, &px));
    if (x.raw.size() > 0x2F && x.raw[0x2F] != px.index_stamp)
      return OutOfDate(index.x_path,
                       "Its primary-index stamp (byte 0x2F) differs from the .PX's byte 0x2C.");
    k = CounterOffset(px.index_stamp, db.change_count1);
  } else if (x.raw.size() > 0x2F) {
    k = CounterOffset(x.raw[0x2F], db.change_count1);
  }

  TableHeader y;
  std::vector<IndexEntry> leaves;
  ENGINE_RETURN_IF_ERROR(ReadIndexFile(fs, index.y_path, &y, &leaves));
  if (y.fields.size() != static_cast<std::size_t>(layout.key_fields))
    return OutOfDate(index.y_path, "Its key fields do not match its X file.");
  if (y.index_stamp != CounterSum(x.change_count1, k))
    return OutOfDate(index.y_path,
                     "Its stamp (byte 0x2C) does not follow its X file's byte 0x2D by the "
                     "family's offset.");
  if (leaves.size() != blocks.size())
    return OutOfDate(index.y_path, "It has " + std::to_string(leaves.size()) + " entries for " +
                                       std::to_string(blocks.size()) + " X blocks.");
  for (std::size_t i = 0; i < leaves.size(); ++i)
    if (leaves[i].child != blocks[i].block || leaves[i].count != blocks[i].records ||
        leaves[i].key != blocks[i].first_key)
      return OutOfDate(index.y_path, "Its entry " + std::to_string(i + 1) +
                                         " does not match X block " +
                                         std::to_string(blocks[i].block) + ".");
  return Result::Ok();
}

// The whole check of `index`, on the caller's thread: the table's side is
// read only when the X side is in order, as the comparison needs it then.
Result CheckAgainst(FileSystem& fs, Table& table, const SecondaryIndexFiles& index,
                    const std::string& scratch_stem) {
  Reading reading;
  reading.index = index;
  reading.prepared = Prepare(fs, table, &reading);
  if (reading.prepared.ok()) {
    ReadXSide(fs, table, &reading);
    if (reading.x_read.ok() && reading.in_order) ReadTableSide(fs, table, &reading);
  }
  return Finish(fs, table, reading, scratch_stem);
}

// The reading of SecondaryIndexChecks spread over threads. One task walks
// each X file and one the table's records (for every keyed index at once),
// checking the chain and handing the records on a batch at a time; any
// thread takes the batches, in any order, as the digests do not depend on
// it. A walker with too many batches waiting takes some itself, so memory
// stays bounded and no thread waits for another that waits in turn.
struct Tasks {
  static constexpr std::size_t kBatchBytes = 256u << 10;
  static constexpr std::size_t kMostBatches = 16;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> walks;
  std::deque<std::function<void()>> batches;
  std::size_t unfinished = 0;                    // tasks queued or under way
  std::vector<std::vector<std::uint8_t>> spare;  // batches' buffers, done with

  // A buffer for a batch, empty: a spare one when there is one.
  std::vector<std::uint8_t> Buffer() {
    std::lock_guard<std::mutex> hold(mutex);
    if (spare.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(spare.back());
    spare.pop_back();
    buffer.clear();
    return buffer;
  }
  // Gives back a batch's buffer once its records are done with.
  void GiveBack(std::vector<std::uint8_t>&& buffer) {
    std::lock_guard<std::mutex> hold(mutex);
    spare.push_back(std::move(buffer));
  }

  void AddWalk(std::function<void()> task) {
    std::lock_guard<std::mutex> hold(mutex);
    walks.push_back(std::move(task));
    ++unfinished;
  }
  void AddBatch(std::function<void()> task) {
    std::unique_lock<std::mutex> hold(mutex);
    while (batches.size() >= kMostBatches) RunOne(hold, false);
    batches.push_back(std::move(task));
    ++unfinished;
    changed.notify_one();
  }
  // Does tasks until none is left queued or under way.
  void Work() {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      if (RunOne(hold, true)) continue;
      if (unfinished == 0) return;
      changed.wait(hold);
    }
  }

 private:
  // Takes a batch (or, with `walks_too`, a walk) and does it; false when
  // none is queued. `hold` holds `mutex`, and does again on return.
  bool RunOne(std::unique_lock<std::mutex>& hold, bool walks_too) {
    std::deque<std::function<void()>>& from = !batches.empty() || !walks_too ? batches : walks;
    if (from.empty()) return false;
    std::function<void()> task = std::move(from.front());
    from.pop_front();
    hold.unlock();
    task();
    task = nullptr;
    hold.lock();
    if (--unfinished == 0) changed.notify_all();
    return true;
  }
};

// Gathers the records of the blocks of a walk into batches of about
// Tasks::kBatchBytes; `hand_on` gets each full one (and the last), whose
// buffer goes back to `tasks` when the batch is destroyed.
class Gatherer {
 public:
  using Batch = std::shared_ptr<std::vector<std::uint8_t>>;

  Gatherer(Tasks& tasks, std::function<void(Batch, std::size_t record_size)> hand_on)
      : tasks_(tasks), hand_on_(std::move(hand_on)) {}

  void Add(const index_internal::XBlock& block) {
    record_size_ = block.record_size;
    const std::size_t bytes = static_cast<std::size_t>(block.count) * block.record_size;
    if (bytes_.capacity() == 0) {
      bytes_ = tasks_.Buffer();
      bytes_.reserve(Tasks::kBatchBytes + (32u << 10));  // room for a last block
    }
    bytes_.insert(bytes_.end(), block.records, block.records + bytes);
    if (bytes_.size() >= Tasks::kBatchBytes) Flush();
  }
  void Flush() {
    if (bytes_.empty()) return;
    Tasks* tasks = &tasks_;
    auto* batch = new std::vector<std::uint8_t>(std::move(bytes_));
    bytes_ = {};
    hand_on_(Batch(batch,
                   [tasks](std::vector<std::uint8_t>* done) {
                     tasks->GiveBack(std::move(*done));
                     delete done;
                   }),
             record_size_);
  }

 private:
  Tasks& tasks_;
  std::function<void(Batch, std::size_t)> hand_on_;
  std::vector<std::uint8_t> bytes_;
  std::size_t record_size_ = 0;
};

// Queues the walk of `reading`'s X file on `tasks`.
void AddXWalk(FileSystem& fs, const Table& table, Reading* reading,
              const std::shared_ptr<Tasks>& tasks) {
  tasks->AddWalk([&fs, &table, reading, tasks] {
    const XLayout& layout = reading->layout;
    const std::size_t compared = reading->compared();
    const std::uint32_t file_blocks = table.header().file_blocks;
    std::vector<std::uint8_t> last, keys;  // the last record of the batch before
    bool sound = true;
    Gatherer gatherer(*tasks, [&](Gatherer::Batch batch, std::size_t record_size) {
      if (sound && !last.empty() && !Follows(layout, last.data(), batch->data(), keys))
        sound = false;
      last.assign(batch->end() - static_cast<std::ptrdiff_t>(record_size), batch->end());
      tasks->AddBatch([reading, tasks, batch, record_size, compared, file_blocks] {
        index_internal::XDigest digest;
        bool in_order = true;
        ScanXRecords(reading->layout, compared, file_blocks, batch->data(),
                     batch->size() / record_size, record_size, &digest, &in_order);
        std::lock_guard<std::mutex> hold(tasks->mutex);
        reading->in_index += digest;
        reading->in_order = reading->in_order && in_order;
      });
    });
    const Result walked = index_internal::WalkXBlocks(
        fs, reading->index.x_path, &reading->x, static_cast<std::size_t>(layout.key_width),
        [&gatherer](const index_internal::XBlock& block) {
          gatherer.Add(block);
          return Result::Ok();
        },
        &reading->blocks);
    gatherer.Flush();
    std::lock_guard<std::mutex> hold(tasks->mutex);
    reading->x_read = walked;
    reading->in_order = reading->in_order && sound;
  });
}

// Queues one walk of the table's records for all of `readings` (indexes of
// a keyed table) on `tasks`.
void AddTableWalk(FileSystem& fs, const Table& table, std::vector<Reading*> readings,
                  const std::shared_ptr<Tasks>& tasks) {
  auto plans = std::make_shared<std::vector<KeyPlan>>();
  for (const Reading* reading : readings) plans->emplace_back(reading->layout);
  auto shared = std::make_shared<const std::vector<Reading*>>(std::move(readings));
  tasks->AddWalk([&fs, &table, shared, plans, tasks] {
    const std::vector<Reading*>& all = *shared;
    Gatherer gatherer(*tasks, [&](Gatherer::Batch batch, std::size_t record_size) {
      tasks->AddBatch([shared, plans, tasks, batch, record_size] {
        std::vector<index_internal::XDigest> digests(shared->size());
        ScanTableRecords(*shared, *plans, batch->data(), batch->size() / record_size, record_size,
                         &digests);
        std::lock_guard<std::mutex> hold(tasks->mutex);
        for (std::size_t r = 0; r < shared->size(); ++r) (*shared)[r]->in_table += digests[r];
      });
    });
    TableHeader db;
    // The walk refuses a file whose records are shorter than the fields read.
    const Result walked = index_internal::WalkXBlocks(
        fs, table.files().db, &db, SourceWidth(*plans),
        [&gatherer](const index_internal::XBlock& block) {
          gatherer.Add(block);
          return Result::Ok();
        },
        nullptr);
    gatherer.Flush();
    std::lock_guard<std::mutex> hold(tasks->mutex);
    for (Reading* reading : all) reading->table_read = walked;
  });
}

}  // namespace

struct SecondaryIndexChecks::Rep {
  FileSystem& fs;
  Table& table;
  std::string scratch_stem;
  std::vector<Reading> readings;
  std::shared_ptr<Tasks> tasks;  // null: nothing was started early
};

SecondaryIndexChecks::SecondaryIndexChecks(FileSystem& fs, Table& table,
                                           std::vector<SecondaryIndexFiles> indexes,
                                           std::string scratch_stem)
    : rep_(new Rep{fs, table, scratch_stem.empty() ? table.files().db : std::move(scratch_stem),
                   std::vector<Reading>(indexes.size()), nullptr}) {
  for (std::size_t i = 0; i < indexes.size(); ++i) rep_->readings[i].index = std::move(indexes[i]);
  if (!fs.FilesWorkInParallel() || rep_->readings.empty()) return;
  auto tasks = std::make_shared<Tasks>();
  std::vector<Reading*> keyed;
  for (Reading& reading : rep_->readings) {
    reading.prepared = Prepare(fs, table, &reading);
    if (!reading.prepared.ok()) continue;
    if (reading.layout.keyed)
      keyed.push_back(&reading);
    else
      tasks->AddWalk([&fs, &table, &reading] { ReadTableSide(fs, table, &reading); });
  }
  // The table's walk serves every keyed index and takes longest: first.
  if (!keyed.empty()) AddTableWalk(fs, table, keyed, tasks);
  for (Reading& reading : rep_->readings)
    if (reading.prepared.ok()) AddXWalk(fs, table, &reading, tasks);
  rep_->tasks = tasks;
  // One thread fewer than the processor has, the caller's being busy too;
  // the caller does what is left when it asks for a result.
  const std::size_t threads =
      std::min<std::size_t>(8, std::max(2u, std::thread::hardware_concurrency()) - 1);
  for (std::size_t t = 0; t < threads; ++t)
    if (!fs.Schedule([tasks] { tasks->Work(); })) break;
}

SecondaryIndexChecks::~SecondaryIndexChecks() {
  if (rep_->tasks != nullptr) rep_->tasks->Work();
}

Result SecondaryIndexChecks::Check(std::size_t i) {
  Reading& reading = rep_->readings.at(i);
  if (rep_->tasks == nullptr)
    return CheckAgainst(rep_->fs, rep_->table, reading.index, rep_->scratch_stem);
  rep_->tasks->Work();
  return Finish(rep_->fs, rep_->table, reading, rep_->scratch_stem);
}

Result CheckSecondaryIndex(FileSystem& fs, const std::string& folder, const std::string& table_name,
                           const SecondaryIndexFiles& index) {
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, FolderPath(folder), table_name, false, {}, &table));
  return CheckAgainst(fs, *table, index, table->files().db);
}

Result CheckSecondaryIndex(FileSystem& fs, Table& table, const SecondaryIndexFiles& index,
                           const std::string& scratch_stem) {
  return CheckAgainst(fs, table, index, scratch_stem.empty() ? table.files().db : scratch_stem);
}

std::uint64_t index_internal::SortedChecks() { return sorted_checks.load(); }

Result CheckSecondaryIndexes(FileSystem& fs, const std::string& folder,
                             const std::string& table_name, const std::string& password) {
  std::vector<SecondaryIndexFiles> indexes;
  ENGINE_RETURN_IF_ERROR(FindSecondaryIndexes(fs, folder, table_name, &indexes));
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, FolderPath(folder), table_name, false, password, &table));
  // Non-maintained indexes may be out of date: they are rebuilt when used.
  std::vector<SecondaryIndexFiles> maintained;
  for (SecondaryIndexFiles& index : indexes)
    if (index.maintained) maintained.push_back(std::move(index));
  const std::size_t n = maintained.size();
  SecondaryIndexChecks checks(fs, *table, std::move(maintained));
  for (std::size_t i = 0; i < n; ++i) ENGINE_RETURN_IF_ERROR(checks.Check(i));
  return Result::Ok();
}

}  // namespace engine
