#include <algorithm>
#include <cstring>

#include "engine/format/block.h"
#include "engine/format/coding.h"
#include "engine/format/crypt.h"
#include "engine/index/index_internal.h"
#include "engine/io/file_system.h"
#include "engine/progress.h"
#include "engine/table/family_counters.h"
#include "engine/table/table_writer.h"

namespace engine::index_internal {
namespace {}  // namespace

Result MakeLayout(const TableHeader& db, const IndexDefinition& definition,
                  const std::string& table, XLayout* out) {
  const std::string where = "Table: " + table;
  if (definition.fields.empty() || definition.fields.size() > kMaxIndexFields)
    return Result::Error(Code::kInvalidParameter, where, "An index has 1 to 16 fields.");
  if (db.record_size != RecordWidth(db.fields))
    return Result::Corrupt(Code::kHeaderCorrupt, table, 0x00,
                           "record size does not match the fields");
  XLayout layout;
  std::vector<int> offsets;
  int offset = 0;
  for (const FieldDesc& field : db.fields) {
    offsets.push_back(offset);
    offset += FieldWidth(field);
  }
  const auto add = [&](int number, bool fold) {
    const FieldDesc& field = db.fields[static_cast<std::size_t>(number - 1)];
    layout.fields.push_back(field);
    layout.source_offsets.push_back(offsets[static_cast<std::size_t>(number - 1)]);
    layout.widths.push_back(FieldWidth(field));
    layout.fold.push_back(fold && field.type == FieldType::kAlpha);
    layout.key_width += FieldWidth(field);
  };
  for (std::size_t i = 0; i < definition.fields.size(); ++i) {
    const int number = definition.fields[i];
    if (number < 1 || number > static_cast<int>(db.fields.size()))
      return Result::Error(Code::kFieldNotFound, where,
                           "Field number " + std::to_string(number) + " is not in the table.");
    if (std::count(definition.fields.begin(), definition.fields.end(), number) > 1)
      return Result::Error(
          Code::kInvalidParameter, where,
          "Field " + db.fields[static_cast<std::size_t>(number - 1)].name + " is indexed twice.");
    const FieldDesc& field = db.fields[static_cast<std::size_t>(number - 1)];
    if (IsBlob(field.type))
      return Result::Error(Code::kInvalidFieldType, where,
                           "Field: " + field.name + " (blob fields cannot be indexed)");
    add(number, definition.case_insensitive);
  }
  layout.indexed = static_cast<int>(definition.fields.size());
  layout.indexed_width = layout.key_width;
  layout.keyed = db.key_fields > 0;
  layout.table_record_size = db.record_size;
  const auto locator = [&](const char* name, FieldType type, std::uint8_t size) {
    FieldDesc field;
    field.name = name;
    field.type = type;
    field.size = size;
    layout.fields.push_back(field);
  };
  if (layout.keyed) {
    for (int k = 1; k <= db.key_fields; ++k) add(k, false);
    layout.key_fields = layout.indexed + db.key_fields;
    locator(kBlockFieldName, FieldType::kShort, 2);
  } else {
    locator(kTupleFieldName, FieldType::kLong, 4);
    locator(kBlockFieldName, FieldType::kShort, 2);
    locator(kOffsetFieldName, FieldType::kShort, 2);
    layout.key_width += 6;
    layout.key_fields = layout.indexed + 2;
  }
  layout.record_size = layout.key_width + 2;
  layout.descending = definition.descending;
  layout.collation = Collation::For(db);
  bool own_key = layout.descending;
  std::size_t sort_key = 0;
  for (std::size_t i = 0; i < layout.widths.size(); ++i) {
    const auto width = static_cast<std::size_t>(layout.widths[i]);
    const bool weighed = layout.fields[i].type == FieldType::kAlpha &&
                         layout.collation.kind() == Collation::Kind::kWeights;
    own_key = own_key || weighed;
    sort_key += weighed ? layout.collation.KeyWidth(width) : width;
  }
  if (!layout.keyed) sort_key += 6;
  if (own_key) layout.sort_key_width = sort_key;
  *out = std::move(layout);
  return Result::Ok();
}

void MakeXRecord(const XLayout& layout, const std::uint8_t* record, std::uint16_t block,
                 std::uint8_t* out, std::uint32_t tuple, int slot) {
  std::uint8_t* p = out;
  for (std::size_t i = 0; i < layout.widths.size(); ++i) {
    std::memcpy(p, record + layout.source_offsets[i], static_cast<std::size_t>(layout.widths[i]));
    if (layout.fold[i]) layout.collation.Upper(p, static_cast<std::size_t>(layout.widths[i]));
    p += layout.widths[i];
  }
  if (!layout.keyed) {
    EncodeLong(static_cast<std::int32_t>(tuple), p);
    p += 4;
  }
  EncodeIndexWord(block, p);
  if (!layout.keyed)
    EncodeIndexWord(static_cast<std::uint16_t>(slot * layout.table_record_size), p + 2);
}

void MakeSortKey(const XLayout& layout, const std::uint8_t* x, std::uint8_t* out) {
  std::uint8_t* const start = out;
  for (std::size_t i = 0; i < layout.widths.size(); ++i) {
    const auto width = static_cast<std::size_t>(layout.widths[i]);
    if (layout.fields[i].type == FieldType::kAlpha) {
      out += layout.collation.MakeKey(x, width, out);
    } else {
      std::memcpy(out, x, width);
      out += width;
    }
    x += width;
    if (static_cast<int>(i) + 1 == layout.indexed && layout.descending)
      for (std::uint8_t* b = start; b != out; ++b) *b = static_cast<std::uint8_t>(~*b);
  }
  if (!layout.keyed) {
    std::memcpy(out, x, 6);  // "Tup No" and "Blk Num"
    out += 6;
  }
  std::memset(out, 0, layout.sort_key_width - static_cast<std::size_t>(out - start));
}

Result CheckNeighbours(const XLayout& layout, const std::uint8_t* a, const std::uint8_t* b,
                       const std::string& table) {
  if (layout.collation.known()) return Result::Ok();
  for (std::size_t i = 0; i < layout.widths.size(); ++i) {
    const auto width = static_cast<std::size_t>(layout.widths[i]);
    if (std::memcmp(a, b, width) != 0) {
      if (layout.fields[i].type != FieldType::kAlpha || Collation::SameOrderEverywhere(a, b, width))
        return Result::Ok();
      return Result::Error(Code::kNotSupported, "Table: " + table,
                           "Field: " + layout.fields[i].name +
                               ": the order of its values under "
                               "sort order '" +
                               layout.collation.name() +
                               "' is not known, and the known sort orders disagree on it.");
    }
    a += width;
    b += width;
  }
  return Result::Ok();
}

bool SameIndexedValues(const XLayout& layout, const std::uint8_t* a, const std::uint8_t* b) {
  return std::memcmp(a, b, static_cast<std::size_t>(layout.indexed_width)) == 0;
}

SortedXRecords::SortedXRecords(FileSystem& fs, const XLayout& layout, const std::string& temp_stem,
                               std::size_t memory_bytes)
    : layout_(layout),
      sorter_(fs, temp_stem + ".~s",
              layout.sort_key_width + static_cast<std::size_t>(layout.record_size),
              layout.sort_key_width > 0 ? layout.sort_key_width
                                        : static_cast<std::size_t>(layout.key_width),
              memory_bytes),
      entry_(layout.sort_key_width + static_cast<std::size_t>(layout.record_size)) {}

Result SortedXRecords::Add(const std::uint8_t* x_record) {
  if (layout_.sort_key_width == 0) return sorter_.Add(x_record);
  MakeSortKey(layout_, x_record, entry_.data());
  std::memcpy(entry_.data() + layout_.sort_key_width, x_record,
              static_cast<std::size_t>(layout_.record_size));
  return sorter_.Add(entry_.data());
}

Result SortedXRecords::Next(const std::uint8_t** x_record) {
  ENGINE_RETURN_IF_ERROR(sorter_.Next(x_record));
  if (*x_record != nullptr) *x_record += layout_.sort_key_width;
  return Result::Ok();
}

TableHeader MakeXHeader(const TableHeader& db, std::uint8_t x_stamp, const XLayout& layout,
                        const IndexDefinition& definition, bool composite, bool maintained,
                        const std::string& file_name) {
  const FileType type = composite ? (maintained ? FileType::kCompositeXInc : FileType::kCompositeX)
                                  : (maintained ? FileType::kSecondaryXInc : FileType::kSecondaryX);
  TableHeader x =
      NewHeader(type, db.file_version, db.block_kb, layout.fields, layout.key_fields, file_name);
  if (x.raw.size() < kExtendedHeaderEnd) x.raw.resize(0x800, 0);
  x.raw[0x15] = static_cast<std::uint8_t>(definition.fields[0]);
  // A non-zero run-time pointer marks a file with a primary index: every X
  // file carries one.
  for (int i = 0; i < 4; ++i)
    x.raw[static_cast<std::size_t>(0x16 + i)] =
        db.raw.size() > 0x19 ? db.raw[static_cast<std::size_t>(0x16 + i)] : 0;
  if (x.raw[0x16] == 0 && x.raw[0x17] == 0 && x.raw[0x18] == 0 && x.raw[0x19] == 0) x.raw[0x18] = 1;
  x.raw[0x2B] = 0x00;
  x.index_stamp = 0xFF;
  x.change_count1 = 2;
  x.change_count2 = db.change_count2;  // ties the index to the table's structure
  x.raw[0x2F] = x_stamp;               // ... and to the state of its records
  // Encrypted like its table, with the table's checksum (see the notes in
  // engine/format/crypt.h).
  const bool encrypted = db.encrypted();
  x.raw[0x3E] = encrypted ? 0x00 : 0x1F;
  x.raw[0x3F] = encrypted ? 0x00 : 0x0F;
  x.raw[0x56] = 0x20;
  x.raw[0x6C] = 1;
  x.raw[0x6D] = 1;
  x.raw[0x70] = 0;
  x.raw[0x71] = 0;
  // Paradox software records a case-insensitive index at every level,
  // descending and unique ones exist from level 7 on.
  std::uint8_t flags = definition.case_insensitive ? kFlagCaseInsensitive : 0;
  if (db.file_version >= kLevel7) {
    if (definition.descending) flags |= kFlagDescending;
    if (definition.unique) flags |= kFlagUnique;
  }
  x.raw[0x55] = flags;
  x.sort_order = db.sort_order;
  x.sort_order_name = db.sort_order_name;
  x.code_page = db.code_page;
  if (x.has_extended()) {
    x.encryption1 = 0xFF00FF00;
    x.encryption2 = db.checksum();
  } else {
    x.encryption1 = db.checksum();
  }
  x.auto_inc = db.auto_inc;  // as the original engine's X files carry it
  x.field_numbers.clear();
  int highest = 0;
  for (int number : definition.fields) {
    x.field_numbers.push_back(
        static_cast<std::int16_t>(definition.descending ? (number | 0x8000) : number));
    highest = std::max(highest, number);
  }
  for (std::size_t i = definition.fields.size(); i < layout.fields.size(); ++i) {
    x.field_numbers.push_back(static_cast<std::int16_t>(i + 1));
    highest = std::max(highest, static_cast<int>(i + 1));
  }
  x.hi_field_id = static_cast<std::uint16_t>(highest + 1);
  x.index_name = composite ? definition.name : std::string();
  return x;
}

TableHeader MakeYHeader(const TableHeader& db, const TableHeader& x, bool composite, std::uint8_t k,
                        const std::string& file_name) {
  const std::size_t key_fields =
      std::min(x.fields.size(), static_cast<std::size_t>(std::max(0, x.key_fields)));
  std::vector<FieldDesc> key(x.fields.begin(),
                             x.fields.begin() + static_cast<std::ptrdiff_t>(key_fields));
  for (FieldDesc& field : key) field.name.clear();
  TableHeader y = NewHeader(composite ? FileType::kCompositeY : FileType::kSecondaryY,
                            db.file_version, kYBlockKb, key, 0, file_name);
  if (y.raw.size() < kFixedHeaderSize) y.raw.resize(0x800, 0);
  y.sort_order = db.sort_order;
  y.index_stamp = CounterSum(x.change_count1, k);
  y.change_count1 = 0;
  y.change_count2 = 0;
  y.auto_inc = 2;
  y.encryption1 = db.checksum();
  // 2 KiB blocks, or the next written size that holds a few entries of a
  // wide key (engine/format/block.h).
  const std::size_t entry = static_cast<std::size_t>(RecordWidth(key)) + 6;
  while (BlockCapacity(entry, y.block_size()) < 3 &&
         IsWrittenBlockKb(NextWrittenBlockKb(y.block_kb), db.file_version))
    y.block_kb = NextWrittenBlockKb(y.block_kb);
  return y;
}

Result FamilyOffset(FileSystem& fs, const TableHeader& db, const TableHeader* px,
                    const std::vector<SecondaryIndexFiles>* indexes, std::uint8_t* k) {
  *k = 0;
  if (px != nullptr) {
    *k = CounterOffset(px->index_stamp, db.change_count1);
    return Result::Ok();
  }
  if (indexes == nullptr || indexes->empty()) return Result::Ok();
  const auto read = [&fs](const std::string& path, TableHeader* header) -> Result {
    std::unique_ptr<File> file;
    ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
    return ReadHeader(*file, header);
  };
  TableHeader x, y;
  ENGINE_RETURN_IF_ERROR(read(indexes->front().x_path, &x));
  ENGINE_RETURN_IF_ERROR(read(indexes->front().y_path, &y));
  *k = CounterOffset(y.index_stamp, x.change_count1);
  return Result::Ok();
}

Result ForEachXRecord(FileSystem& fs, const std::string& db_path, const XLayout& layout,
                      const std::function<Result(const std::uint8_t*)>& visit,
                      ProgressMeter* meter) {
  std::vector<std::uint8_t> x(static_cast<std::size_t>(layout.record_size));
  // The walk refuses a file whose records are shorter than the fields read.
  std::size_t source_width = 0;
  for (std::size_t i = 0; i < layout.widths.size(); ++i)
    source_width = std::max(source_width,
                            static_cast<std::size_t>(layout.source_offsets[i] + layout.widths[i]));
  TableHeader db;
  std::uint32_t tuple = 0;
  std::uint16_t last_block = 0;
  int slot = 0;
  return WalkXFile(
      fs, db_path, &db, source_width,
      [&](const std::uint8_t* record, std::uint16_t block) {
        slot = block == last_block ? slot + 1 : 0;
        last_block = block;
        MakeXRecord(layout, record, block, x.data(), ++tuple, slot);
        if (meter != nullptr) {
          Result counted = meter->Advance();
          if (!counted.ok()) return counted;
        }
        return visit(x.data());
      },
      nullptr);
}

Result CollectSorted(FileSystem& fs, const std::string& db_path, const XLayout& layout,
                     SortedXRecords* sorter, ProgressMeter* meter) {
  ENGINE_RETURN_IF_ERROR(ForEachXRecord(
      fs, db_path, layout, [sorter](const std::uint8_t* x) { return sorter->Add(x); }, meter));
  return sorter->Finish();
}

Result WalkXBlocks(FileSystem& fs, const std::string& path, TableHeader* header,
                   std::size_t key_width, const std::function<Result(const XBlock&)>& visit,
                   std::vector<BlockSummary>* blocks) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
  TableHeader h;
  ENGINE_RETURN_IF_ERROR(ReadHeader(*file, &h));
  std::uint64_t file_size = 0;
  ENGINE_RETURN_IF_ERROR(file->Size(&file_size));
  const std::uint32_t block_size = h.block_size();
  const std::size_t record_size = h.record_size;
  if (block_size == 0 || record_size == 0 || key_width > record_size)
    return Result::Corrupt(Code::kHeaderCorrupt, path, 0, "record or block size does not fit");
  // Blocks are read in runs: while the chain goes on to the block after
  // the last one read, each read takes twice as many as the one before, up
  // to 1 MiB.
  const std::uint32_t most = std::max<std::uint32_t>(1, (1u << 20) / block_size);
  std::vector<std::uint8_t> run;
  std::uint32_t run_first = 0, run_blocks = 0, run_length = 1;
  std::uint16_t next = h.first_block;
  std::uint16_t prev = 0;
  std::uint32_t visited = 0;
  std::uint64_t records = 0;
  std::vector<BlockSummary> summaries;
  while (next != 0) {
    const std::uint64_t offset = BlockOffset(h.header_size, block_size, next);
    if (next > h.file_blocks || offset + block_size > file_size)
      return Result::Corrupt(Code::kIndexCorrupt, path, offset, "block number past end of file");
    if (++visited > h.file_blocks)
      return Result::Corrupt(Code::kIndexCorrupt, path, offset, "block chain loops");
    if (run_blocks == 0 || next < run_first || next >= run_first + run_blocks) {
      if (run_blocks == 0 || next != run_first + run_blocks) run_length = 1;
      std::uint32_t count = std::min({run_length, most, std::uint32_t{h.file_blocks} - next + 1});
      while (count > 1 && offset + std::uint64_t{count} * block_size > file_size) --count;
      run.resize(std::size_t{count} * block_size);
      ENGINE_RETURN_IF_ERROR(file->ReadAt(offset, run.data(), run.size()));
      if (h.encrypted())
        for (std::uint32_t i = 0; i < count; ++i)
          DecryptDbBlock(run.data() + std::size_t{i} * block_size, block_size, h.checksum(),
                         static_cast<std::uint32_t>(next + i));
      run_first = next;
      run_blocks = count;
      run_length = std::min(most, 2 * count);
    }
    const std::uint8_t* block = run.data() + std::size_t{next - run_first} * block_size;
    const BlockHeader bh = DecodeBlockHeader(block);
    if (bh.prev != prev)
      return Result::Corrupt(Code::kIndexCorrupt, path, offset + 2, "previous-block link is wrong");
    const int n = RecordsInBlock(bh, record_size, block_size);
    if (n < 0)
      return Result::Corrupt(Code::kIndexCorrupt, path, offset + 4, "bad record count in block");
    if (n > 0) {
      BlockSummary summary;
      summary.block = next;
      summary.records = static_cast<std::uint16_t>(n);
      summary.first_key.assign(reinterpret_cast<const char*>(block + kBlockHeaderSize), key_width);
      summaries.push_back(std::move(summary));
      ENGINE_RETURN_IF_ERROR(visit(XBlock{block + kBlockHeaderSize, n, record_size, next}));
    }
    records += static_cast<std::uint64_t>(n);
    prev = next;
    next = bh.next;
  }
  if (prev != h.last_block || records != h.num_records)
    return Result::Corrupt(Code::kIndexCorrupt, path, 0x06,
                           "record count or last block does not match the blocks");
  if (blocks != nullptr) *blocks = std::move(summaries);
  *header = std::move(h);
  return Result::Ok();
}

Result WalkXFile(FileSystem& fs, const std::string& path, TableHeader* header,
                 std::size_t key_width,
                 const std::function<Result(const std::uint8_t*, std::uint16_t)>& visit,
                 std::vector<BlockSummary>* blocks) {
  return WalkXBlocks(
      fs, path, header, key_width,
      [&visit](const XBlock& block) {
        for (int i = 0; i < block.count; ++i)
          ENGINE_RETURN_IF_ERROR(
              visit(block.records + static_cast<std::size_t>(i) * block.record_size, block.number));
        return Result::Ok();
      },
      blocks);
}

}  // namespace engine::index_internal
