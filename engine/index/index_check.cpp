// Reading a secondary index back and comparing it with its table.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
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
      std::memcpy(out, record + piece.from, piece.width);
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
  Result table_read;  // the table's walk (not taken when the X side is out of order)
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

// The X side: its records' digest, and whether each follows the one before
// in index order and names a block the table has.
void ReadXSide(FileSystem& fs, const Table& table, Reading* reading) {
  const XLayout& layout = reading->layout;
  const std::uint32_t file_blocks = table.header().file_blocks;
  const std::size_t compared = reading->compared();
  const std::size_t order_width = layout.sort_key_width != 0
                                      ? layout.sort_key_width
                                      : static_cast<std::size_t>(layout.key_width);
  // The last record's order bytes (its sort key, or its X key) of the block
  // before; with sort keys, also the current record's.
  std::vector<std::uint8_t> previous(order_width), current(order_width);
  bool first = true, sound = true;
  index_internal::XDigest digest;
  const auto visit = [&](const index_internal::XBlock& block) -> Result {
    const std::uint8_t* record = block.records;
    for (int i = 0; i < block.count; ++i, record += block.record_size) {
      digest.Add(record, compared);
      if (!sound) continue;
      if (layout.sort_key_width != 0) {
        index_internal::MakeSortKey(layout, record, current.data());
        if (!first && std::memcmp(previous.data(), current.data(), order_width) > 0) sound = false;
        previous.swap(current);
      } else {
        const std::uint8_t* before = i == 0 ? previous.data() : record - block.record_size;
        if (!first && std::memcmp(before, record, order_width) > 0) sound = false;
      }
      first = false;
      if (layout.keyed) {
        const std::uint16_t number = DecodeIndexWord(record + layout.key_width);
        if (number == 0 || number > file_blocks) sound = false;
      }
    }
    if (layout.sort_key_width == 0)
      std::memcpy(previous.data(), block.records + (block.count - 1) * block.record_size,
                  order_width);
    return Result::Ok();
  };
  reading->x_read = index_internal::WalkXBlocks(fs, reading->index.x_path, &reading->x,
                                                static_cast<std::size_t>(layout.key_width), visit,
                                                &reading->blocks);
  reading->in_order = sound;
  reading->in_index = digest;
}

// The table side: the digest of the X records its records give.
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
  const KeyPlan plan(layout);
  const auto key_width = static_cast<std::size_t>(layout.key_width);
  // The walk refuses a file whose records are shorter than the fields read.
  std::size_t source_width = 0;
  for (const KeyPlan::Piece& piece : plan.pieces)
    source_width = std::max(source_width, piece.from + piece.width);
  std::vector<std::uint8_t> key(key_width);
  TableHeader db;
  reading->table_read = index_internal::WalkXBlocks(
      fs, table.files().db, &db, source_width,
      [&](const index_internal::XBlock& block) {
        const std::uint8_t* record = block.records;
        for (int i = 0; i < block.count; ++i, record += block.record_size) {
          plan.Make(layout, record, key.data());
          digest.Add(key.data(), key_width);
        }
        return Result::Ok();
      },
      nullptr);
  reading->in_table = digest;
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

// The reading jobs of SecondaryIndexChecks and their progress, shared with
// the threads that take them.
struct Jobs {
  struct Job {
    std::size_t index = 0;  // the reading it belongs to
    std::function<void()> work;
  };
  std::mutex mutex;
  std::condition_variable done;
  std::vector<Job> jobs;          // in the order they are taken
  std::size_t next = 0;           // the first job nobody has taken
  std::vector<std::size_t> left;  // jobs not yet done, for each reading

  // Takes the next job and does it; false when none is left. `hold` holds
  // `mutex`, and does again on return.
  bool RunNext(std::unique_lock<std::mutex>& hold) {
    if (next >= jobs.size()) return false;
    Job& job = jobs[next++];
    hold.unlock();
    job.work();
    job.work = nullptr;
    hold.lock();
    --left[job.index];
    done.notify_all();
    return true;
  }
};

}  // namespace

struct SecondaryIndexChecks::Rep {
  FileSystem& fs;
  Table& table;
  std::string scratch_stem;
  std::vector<Reading> readings;
  std::shared_ptr<Jobs> jobs;  // null: nothing was started early
};

SecondaryIndexChecks::SecondaryIndexChecks(FileSystem& fs, Table& table,
                                           std::vector<SecondaryIndexFiles> indexes,
                                           std::string scratch_stem)
    : rep_(new Rep{fs, table, scratch_stem.empty() ? table.files().db : std::move(scratch_stem),
                   std::vector<Reading>(indexes.size()), nullptr}) {
  for (std::size_t i = 0; i < indexes.size(); ++i) rep_->readings[i].index = std::move(indexes[i]);
  if (!fs.FilesWorkInParallel() || rep_->readings.empty()) return;
  auto jobs = std::make_shared<Jobs>();
  jobs->left.assign(rep_->readings.size(), 0);
  // The table's side takes longer: its jobs go first.
  for (std::size_t i = 0; i < rep_->readings.size(); ++i) {
    Reading* reading = &rep_->readings[i];
    reading->prepared = Prepare(fs, table, reading);
    if (!reading->prepared.ok()) continue;
    jobs->jobs.push_back({i, [&fs, &table, reading] { ReadTableSide(fs, table, reading); }});
    jobs->jobs.push_back({i, [&fs, &table, reading] { ReadXSide(fs, table, reading); }});
    jobs->left[i] = 2;
  }
  rep_->jobs = jobs;
  // One thread fewer than the processor has, the caller's being busy too;
  // each holds a read buffer of up to 1 MiB.
  const std::size_t threads = std::min<std::size_t>(
      {jobs->jobs.size(), 8, std::max(1u, std::thread::hardware_concurrency()) - 1});
  for (std::size_t t = 0; t < threads; ++t) {
    const bool scheduled = fs.Schedule([jobs] {
      std::unique_lock<std::mutex> hold(jobs->mutex);
      while (jobs->RunNext(hold)) {
      }
    });
    if (!scheduled) break;  // Check then does the jobs nobody took
  }
}

SecondaryIndexChecks::~SecondaryIndexChecks() {
  if (rep_->jobs == nullptr) return;
  // Jobs not yet taken are dropped; those under way end first.
  Jobs& jobs = *rep_->jobs;
  std::unique_lock<std::mutex> hold(jobs.mutex);
  for (; jobs.next < jobs.jobs.size(); ++jobs.next) --jobs.left[jobs.jobs[jobs.next].index];
  jobs.done.wait(hold, [&jobs] {
    for (const std::size_t n : jobs.left)
      if (n > 0) return false;
    return true;
  });
}

Result SecondaryIndexChecks::Check(std::size_t i) {
  Reading& reading = rep_->readings.at(i);
  if (rep_->jobs == nullptr)
    return CheckAgainst(rep_->fs, rep_->table, reading.index, rep_->scratch_stem);
  {
    // Jobs come in the order of the readings: until those of reading i are
    // done, the caller takes the next one itself or waits for one to end.
    Jobs& jobs = *rep_->jobs;
    std::unique_lock<std::mutex> hold(jobs.mutex);
    while (jobs.left[i] > 0)
      if (!jobs.RunNext(hold)) jobs.done.wait(hold);
  }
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
