// Reading a secondary index back and comparing it with its table.

#include <cstring>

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

Result OutOfDate(const std::string& path, const std::string& what) {
  return Result::Error(Code::kIndexOutOfDate, "File: " + path, what);
}

// The X file's records in index order, each naming a block the table has
// (keyed tables), and the same records as the table's: checked without a
// sort, by an order-free digest of both sides. *matches is false when any
// of that fails; the comparison in index order then says where.
Result MatchesWithoutSorting(FileSystem& fs, Table& table, const XLayout& layout,
                             const std::string& x_path, TableHeader* x,
                             std::vector<BlockSummary>* blocks, bool* matches) {
  const TableHeader& db = table.header();
  // Keyed tables: "Blk Num" is a hint, so it stays out of the comparison.
  const auto compared =
      static_cast<std::size_t>(layout.keyed ? layout.key_width : layout.record_size);
  const std::size_t order_width = layout.sort_key_width != 0
                                      ? layout.sort_key_width
                                      : static_cast<std::size_t>(layout.key_width);
  std::vector<std::uint8_t> previous(order_width), current(order_width);
  bool first = true, sound = true;
  index_internal::XDigest in_index, in_table;
  const auto visit = [&](const std::uint8_t* record, std::uint16_t) -> Result {
    in_index.Add(record, compared);
    if (!sound) return Result::Ok();
    if (layout.sort_key_width != 0)
      index_internal::MakeSortKey(layout, record, current.data());
    else
      std::memcpy(current.data(), record, order_width);
    if (!first && std::memcmp(previous.data(), current.data(), order_width) > 0) sound = false;
    first = false;
    previous.swap(current);
    if (layout.keyed) {
      const std::uint16_t block = DecodeIndexWord(record + layout.key_width);
      if (block == 0 || block > db.file_blocks) sound = false;
    }
    return Result::Ok();
  };
  ENGINE_RETURN_IF_ERROR(index_internal::WalkXFile(
      fs, x_path, x, static_cast<std::size_t>(layout.key_width), visit, blocks));
  if (!sound) {
    *matches = false;
    return Result::Ok();
  }
  ENGINE_RETURN_IF_ERROR(
      index_internal::ForEachXRecord(fs, table.files().db, layout, [&](const std::uint8_t* record) {
        in_table.Add(record, compared);
        return Result::Ok();
      }));
  *matches = in_index == in_table;
  return Result::Ok();
}

// The X file against its table's records in index order, naming the first
// record that differs; `scratch_stem` names the sort's scratch files.
Result CompareInIndexOrder(FileSystem& fs, Table& table, const XLayout& layout,
                           const std::string& x_path, const std::string& scratch_stem,
                           TableHeader* x, std::vector<BlockSummary>* blocks) {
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

// `scratch_stem` names the sort's scratch files (beside the table unless
// told otherwise).
Result CheckAgainst(FileSystem& fs, Table& table, const SecondaryIndexFiles& index,
                    const std::string& scratch_stem) {
  const TableHeader& db = table.header();
  XLayout layout;
  ENGINE_RETURN_IF_ERROR(
      index_internal::MakeLayout(db, index.definition, table.files().db, &layout));
  // The layout must match before records are compared byte for byte.
  TableHeader x_header;
  {
    std::unique_ptr<File> file;
    ENGINE_RETURN_IF_ERROR(fs.Open(index.x_path, OpenMode::kRead, &file));
    ENGINE_RETURN_IF_ERROR(ReadHeader(*file, &x_header));
  }
  if (x_header.record_size != layout.record_size || x_header.fields.size() != layout.fields.size())
    return OutOfDate(index.x_path, "Its record layout does not match the table's fields.");
  for (std::size_t i = 0; i < layout.fields.size(); ++i)
    if (x_header.fields[i].type != layout.fields[i].type ||
        x_header.fields[i].size != layout.fields[i].size)
      return OutOfDate(index.x_path,
                       "Its field " + std::to_string(i + 1) + " does not match the table's field.");
  TableHeader x;
  std::vector<BlockSummary> blocks;
  bool matches = false;
  ENGINE_RETURN_IF_ERROR(
      MatchesWithoutSorting(fs, table, layout, index.x_path, &x, &blocks, &matches));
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

}  // namespace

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

Result CheckSecondaryIndexes(FileSystem& fs, const std::string& folder,
                             const std::string& table_name, const std::string& password) {
  std::vector<SecondaryIndexFiles> indexes;
  ENGINE_RETURN_IF_ERROR(FindSecondaryIndexes(fs, folder, table_name, &indexes));
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, FolderPath(folder), table_name, false, password, &table));
  // Non-maintained indexes may be out of date: they are rebuilt when used.
  for (const SecondaryIndexFiles& index : indexes)
    if (index.maintained)
      ENGINE_RETURN_IF_ERROR(CheckAgainst(fs, *table, index, table->files().db));
  return Result::Ok();
}

}  // namespace engine
