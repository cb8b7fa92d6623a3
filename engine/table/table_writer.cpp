#include "engine/table/table_writer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/format/block.h"
#include "engine/format/coding.h"
#include "engine/format/crypt.h"
#include "engine/io/background_writer.h"
#include "engine/io/file_system.h"
#include "engine/table/blob_file.h"
#include "engine/table/family.h"
#include "engine/table/family_journal.h"
#include "engine/table/primary_index.h"
#include "engine/table/table_shape.h"

namespace engine {

namespace {

// Eight bytes as a big-endian number: two such numbers order as memcmp
// orders their bytes.
std::uint64_t Be64(const std::uint8_t* p) {
  return (std::uint64_t{p[0]} << 56) | (std::uint64_t{p[1]} << 48) | (std::uint64_t{p[2]} << 40) |
         (std::uint64_t{p[3]} << 32) | (std::uint64_t{p[4]} << 24) | (std::uint64_t{p[5]} << 16) |
         (std::uint64_t{p[6]} << 8) | std::uint64_t{p[7]};
}

// Below, at or above zero as the `n` bytes at `a` come before, equal or
// after those at `b` (memcmp's order); most neighbouring keys differ in
// their first eight bytes, compared here as one number.
int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (n >= 8) {
    const std::uint64_t x = Be64(a), y = Be64(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return std::memcmp(a, b, n);
}

}  // namespace

// ---- BlockFileWriter ---------------------------------------------------------

// Finished blocks are gathered and written together, up to this many bytes
// at a time.
constexpr std::size_t kBatchBytes = 1u << 20;

// Block numbers are 16 bits, 0 meaning none.
constexpr std::uint32_t kMaxBlocks = 0xFFFF;

namespace {

// The header as written (its size fixed: it depends on the field list
// only) and how many records a block holds.
Result EncodedShape(const TableHeader& header, TableHeader* out, std::size_t* capacity) {
  *out = header;
  std::vector<std::uint8_t> bytes;
  ENGINE_RETURN_IF_ERROR(EncodeHeader(*out, &bytes));
  out->header_size = static_cast<std::uint16_t>(bytes.size());
  out->record_size = static_cast<std::uint16_t>(Le16(bytes.data()));
  *capacity = BlockCapacity(out->record_size, out->block_size());
  if (*capacity == 0) return Result::Error(Code::kRecordTooBig);
  return Result::Ok();
}

// Sets the counters Finish writes for `records` records in `blocks` blocks
// and encodes the header into h->raw.
Result StampCounters(TableHeader* h, std::uint32_t records, std::uint16_t blocks) {
  h->num_records = records;
  h->used_blocks = blocks;
  h->file_blocks = blocks;
  h->first_block = blocks ? 1 : 0;
  h->last_block = blocks;
  h->first_free_block = 0;
  h->update_time = HeaderTimeNow();
  std::vector<std::uint8_t> bytes;
  ENGINE_RETURN_IF_ERROR(EncodeHeader(*h, &bytes));
  h->raw = std::move(bytes);
  return Result::Ok();
}

}  // namespace

struct BlockFileWriter::Rep {
  FileSystem* fs = nullptr;
  std::unique_ptr<File> file;
  // Writes the batches of a file of more than one batch while the next one
  // fills, when the file system lets the file work on another thread.
  bool may_write_behind = false;
  std::unique_ptr<BackgroundWriter> behind;  // after `file`: gone, its write done, before it closes
  TableHeader header;
  std::size_t key_width = 0;
  std::size_t capacity = 0;
  std::vector<std::uint8_t> batch;  // blocks batch_first .. block_number, in order
  std::size_t batch_blocks = 0;     // blocks the batch holds
  std::uint32_t batch_first = 1;    // number of the batch's first block
  std::uint32_t block_number = 0;   // block being filled, 0 = none yet
  std::size_t in_block = 0;
  std::uint32_t records = 0;
  std::vector<BlockSummary> blocks;
  bool finished = false;

  std::uint8_t* Block(std::uint32_t n) {
    return batch.data() + static_cast<std::size_t>(n - batch_first) * header.block_size();
  }

  // Completes the block being filled: its header and a zeroed tail.
  void CloseBlock(bool last) {
    const std::size_t rs = header.record_size;
    std::uint8_t* block = Block(block_number);
    BlockHeader bh;
    bh.next = last ? 0 : static_cast<std::uint16_t>(block_number + 1);
    bh.prev = static_cast<std::uint16_t>(block_number - 1);
    bh.add_data_size = AddDataSizeFor(static_cast<int>(in_block), rs);
    EncodeBlockHeader(bh, block);
    const std::size_t used = kBlockHeaderSize + in_block * rs;
    std::memset(block + used, 0, header.block_size() - used);
  }

  // Writes the completed blocks of the batch, encrypted when the header
  // carries a checksum, in one piece; `last`: no block follows them. A
  // batch that is not the last goes to the background writer, which hands
  // back the buffer of a batch written before to fill next. After the last
  // batch no write is in flight.
  Result FlushBatch(bool last) {
    if (block_number < batch_first) return Result::Ok();
    const std::uint32_t count = block_number - batch_first + 1;
    const std::uint32_t bs = header.block_size();
    if (header.encrypted())
      for (std::uint32_t n = batch_first; n <= block_number; ++n)
        EncryptDbBlock(Block(n), bs, header.checksum(), n);
    const std::uint64_t at = BlockOffset(header.header_size, bs, batch_first);
    const std::size_t bytes = std::size_t{count} * bs;
    if (!last && may_write_behind && !behind) behind = std::make_unique<BackgroundWriter>(*fs);
    if (behind) {
      ENGINE_RETURN_IF_ERROR(behind->Submit(*file, at, &batch, bytes));
      if (last) ENGINE_RETURN_IF_ERROR(behind->Wait());
      // The buffer handed back may be a fresh one: batches of a file this
      // long are full ones.
      if (!last) batch.resize(batch_blocks * bs);
    } else {
      ENGINE_RETURN_IF_ERROR(file->WriteAt(at, batch.data(), bytes));
    }
    batch_first = block_number + 1;
    return Result::Ok();
  }
};

Result BlockFileWriter::Create(FileSystem& fs, const std::string& path, const TableHeader& header,
                               std::size_t key_width, std::unique_ptr<BlockFileWriter>* out) {
  auto rep = std::make_unique<Rep>();
  ENGINE_RETURN_IF_ERROR(EncodedShape(header, &rep->header, &rep->capacity));
  rep->key_width = std::min<std::size_t>(key_width, rep->header.record_size);
  rep->batch_blocks = std::max<std::size_t>(1, kBatchBytes / rep->header.block_size());
  rep->fs = &fs;
  rep->may_write_behind = fs.FilesWorkInParallel();
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kCreateNew, &rep->file));
  std::unique_ptr<BlockFileWriter> w(new BlockFileWriter());
  w->rep_ = std::move(rep);
  *out = std::move(w);
  return Result::Ok();
}

Result BlockFileWriter::FinishedHeader(const TableHeader& header, std::uint64_t records,
                                       TableHeader* out) {
  TableHeader h;
  std::size_t capacity = 0;
  ENGINE_RETURN_IF_ERROR(EncodedShape(header, &h, &capacity));
  // Every block but the last is full.
  const std::uint64_t blocks = (records + capacity - 1) / capacity;
  if (blocks > kMaxBlocks)
    return Result::Error(Code::kRecordTooBig, "the table would need more than 65535 blocks");
  ENGINE_RETURN_IF_ERROR(
      StampCounters(&h, static_cast<std::uint32_t>(records), static_cast<std::uint16_t>(blocks)));
  *out = std::move(h);
  return Result::Ok();
}

BlockFileWriter::~BlockFileWriter() = default;

std::uint32_t BlockFileWriter::records() const { return rep_->records; }

TableHeader& BlockFileWriter::header() { return rep_->header; }

Result BlockFileWriter::Append(const std::uint8_t* record) {
  std::uint8_t* room = nullptr;
  std::size_t count = 0;
  ENGINE_RETURN_IF_ERROR(Room(&room, &count));
  std::memcpy(room, record, rep_->header.record_size);
  Commit(1);
  return Result::Ok();
}

Result BlockFileWriter::Room(std::uint8_t** room, std::size_t* count) {
  Rep& r = *rep_;
  if (r.finished) return Result::Error(Code::kInvalidParameter, "file already finished");
  if (r.block_number == 0 || r.in_block == r.capacity) {
    if (r.block_number != 0) {
      r.CloseBlock(false);
      if (r.block_number - r.batch_first + 1 == r.batch_blocks)
        ENGINE_RETURN_IF_ERROR(r.FlushBatch(false));
    }
    if (r.block_number >= kMaxBlocks)
      return Result::Error(Code::kRecordTooBig, "File: " + r.file->path(),
                           "the table would need more than 65535 blocks");
    // The batch grows to its full size only for a file that needs it.
    const std::size_t need =
        std::size_t{r.block_number + 2 - r.batch_first} * r.header.block_size();
    if (r.batch.size() < need)
      r.batch.resize(
          std::min(std::max(need, 2 * r.batch.size()), r.batch_blocks * r.header.block_size()));
    ++r.block_number;
    r.in_block = 0;
    BlockSummary s;
    s.block = static_cast<std::uint16_t>(r.block_number);
    r.blocks.push_back(std::move(s));
  }
  *room = r.Block(r.block_number) + kBlockHeaderSize + r.in_block * r.header.record_size;
  *count = r.capacity - r.in_block;
  return Result::Ok();
}

void BlockFileWriter::Commit(std::size_t n) {
  Rep& r = *rep_;
  if (n == 0) return;
  BlockSummary& s = r.blocks.back();
  // The block's first record is in place now.
  if (r.in_block == 0)
    s.first_key.assign(reinterpret_cast<const char*>(r.Block(r.block_number) + kBlockHeaderSize),
                       r.key_width);
  r.in_block += n;
  s.records = static_cast<std::uint16_t>(s.records + n);
  r.records += static_cast<std::uint32_t>(n);
}

Result BlockFileWriter::Finish(TableHeader* final_header, std::vector<BlockSummary>* blocks) {
  Rep& r = *rep_;
  if (r.finished) return Result::Error(Code::kInvalidParameter, "file already finished");
  if (r.block_number != 0) {
    r.CloseBlock(true);
    ENGINE_RETURN_IF_ERROR(r.FlushBatch(true));
  }
  TableHeader& h = r.header;
  const auto n = static_cast<std::uint16_t>(r.block_number);
  ENGINE_RETURN_IF_ERROR(StampCounters(&h, r.records, n));
  ENGINE_RETURN_IF_ERROR(r.file->WriteAt(0, h.raw.data(), h.raw.size()));
  ENGINE_RETURN_IF_ERROR(
      r.file->Truncate(std::uint64_t{h.header_size} + std::uint64_t{n} * h.block_size()));
  ENGINE_RETURN_IF_ERROR(r.file->Sync());
  r.finished = true;
  if (final_header != nullptr) *final_header = h;
  if (blocks != nullptr) *blocks = std::move(r.blocks);
  return Result::Ok();
}

// ---- TableWriter -------------------------------------------------------------

struct TableWriter::Rep {
  FileSystem* fs = nullptr;
  TablePaths paths;
  bool keyed = false;
  bool source_order = false;  // records come in an existing table's order (KeepSourceKeyOrder)
  bool has_blobs = false;
  std::unique_ptr<BlockFileWriter> db;
  std::unique_ptr<BlobWriter> mb;
  bool has_px_template = false;
  TableHeader px_template;
  TableHeader final_header;
  std::vector<FieldDesc> fields;
  std::vector<int> offsets;
  std::vector<int> auto_inc_offsets;  // of the autoincrement fields
  std::size_t key_width = 0;
  std::string last_key;
  bool any_record = false;
  std::uint32_t max_auto_inc = 0;
  std::uint8_t family_offset = 0;
  bool finished = false;

  // Checks the key order of the next record and notes its autoincrement
  // values.
  Result Take(const std::uint8_t* record);
  // kKeyViolation when the key of `record` equals the key bytes at
  // `previous`, kInvalidParameter when it is lower; no check for null.
  Result CheckOrder(const std::uint8_t* record, const char* previous) const;
  Result OrderError(bool same_key) const;
  void NoteAutoInc(const std::uint8_t* record);
};

Result TableWriter::Create(FileSystem& fs, const TableHeader& header,
                           const TableHeader* px_template, const TablePaths& paths,
                           std::unique_ptr<TableWriter>* out) {
  auto rep = std::make_unique<Rep>();
  rep->fs = &fs;
  rep->paths = paths;
  TableHeader h = header;
  rep->keyed = h.key_fields > 0;
  h.file_type = rep->keyed ? FileType::kKeyedTable : FileType::kTable;
  if (rep->keyed) {
    if (h.key_fields > kMaxKeyFields || static_cast<std::size_t>(h.key_fields) > h.fields.size())
      return Result::Error(Code::kInvalidFieldDesc, "too many key fields");
    if (h.change_count1 < 2) h.change_count1 = 2;  // keeps the index trusted
    if (h.raw.size() >= 0x1A && Le32(&h.raw[0x16]) == 0) PutLe32(&h.raw[0x16], 0x1F0A0100);
  } else if (h.raw.size() >= 0x1A) {
    PutLe32(&h.raw[0x16], 0);
  }
  int offset = 0;
  for (int i = 0; i < static_cast<int>(h.fields.size()); ++i) {
    const FieldDesc& f = h.fields[static_cast<std::size_t>(i)];
    if (i < h.key_fields) {
      if (IsBlob(f.type)) return Result::Error(Code::kInvalidFieldDesc, "Field: " + f.name);
      rep->key_width += static_cast<std::size_t>(FieldWidth(f));
    }
    rep->offsets.push_back(offset);
    if (f.type == FieldType::kAutoInc) rep->auto_inc_offsets.push_back(offset);
    offset += FieldWidth(f);
    rep->has_blobs = rep->has_blobs || IsBlob(f.type);
  }
  rep->fields = h.fields;
  if (rep->keyed && paths.px.empty())
    return Result::Error(Code::kInvalidParameter, "keyed table without an index path");
  if (rep->has_blobs && paths.mb.empty() && !paths.existing_mb)
    return Result::Error(Code::kInvalidParameter, "blob fields without a blob file path");
  if (px_template != nullptr) {
    rep->has_px_template = true;
    rep->px_template = *px_template;
  }
  std::unique_ptr<TableWriter> w(new TableWriter());
  w->rep_ = std::move(rep);
  Rep& r = *w->rep_;
  // From here the destructor removes whatever was created.
  ENGINE_RETURN_IF_ERROR(BlockFileWriter::Create(fs, paths.db, h, r.key_width, &r.db));
  if (r.has_blobs && !paths.existing_mb)
    ENGINE_RETURN_IF_ERROR(BlobWriter::Create(fs, paths.mb, h.checksum(), &r.mb));
  *out = std::move(w);
  return Result::Ok();
}

TableWriter::~TableWriter() {
  if (!rep_ || rep_->finished) return;
  rep_->db.reset();
  rep_->mb.reset();
  for (const std::string* p : {&rep_->paths.db, &rep_->paths.mb, &rep_->paths.px})
    if (!p->empty() && rep_->fs->IsFile(*p)) (void)rep_->fs->Remove(*p);
}

Result TableWriter::PutBlob(int i, std::string_view data, std::uint8_t* record) {
  Rep& r = *rep_;
  if (i < 0 || static_cast<std::size_t>(i) >= r.fields.size() ||
      !IsBlob(r.fields[static_cast<std::size_t>(i)].type) || !r.mb)
    return Result::Error(Code::kInvalidParameter, "not a blob field");
  return r.mb->Put(r.fields[static_cast<std::size_t>(i)], data,
                   record + r.offsets[static_cast<std::size_t>(i)]);
}

void TableWriter::KeepSourceKeyOrder() { rep_->source_order = true; }

void TableWriter::SetFamilyOffset(std::uint8_t k) { rep_->family_offset = k; }

Result TableWriter::Rep::CheckOrder(const std::uint8_t* record, const char* previous) const {
  if (previous == nullptr) return Result::Ok();
  const int c = CompareKeys(record, reinterpret_cast<const std::uint8_t*>(previous), key_width);
  return c > 0 ? Result::Ok() : OrderError(c == 0);
}

Result TableWriter::Rep::OrderError(bool same_key) const {
  if (same_key) return Result::Error(Code::kKeyViolation, "File: " + paths.db);
  return Result::Error(Code::kInvalidParameter, "records not in key order: " + paths.db);
}

void TableWriter::Rep::NoteAutoInc(const std::uint8_t* record) {
  for (const int at : auto_inc_offsets) {
    std::int32_t v = 0;
    if (DecodeLong(record + at, &v) && v > 0)
      max_auto_inc = std::max(max_auto_inc, static_cast<std::uint32_t>(v));
  }
}

Result TableWriter::Rep::Take(const std::uint8_t* record) {
  if (keyed && !source_order) {
    ENGINE_RETURN_IF_ERROR(CheckOrder(record, any_record ? last_key.data() : nullptr));
    last_key.assign(reinterpret_cast<const char*>(record), key_width);
  }
  any_record = true;
  NoteAutoInc(record);
  return Result::Ok();
}

Result TableWriter::Append(const std::uint8_t* record) {
  Rep& r = *rep_;
  if (r.finished) return Result::Error(Code::kInvalidParameter, "table already finished");
  ENGINE_RETURN_IF_ERROR(r.Take(record));
  return r.db->Append(record);
}

Result TableWriter::Room(std::uint8_t** room, std::size_t* count) {
  if (rep_->finished) return Result::Error(Code::kInvalidParameter, "table already finished");
  return rep_->db->Room(room, count);
}

Result TableWriter::Commit(std::size_t n) {
  Rep& r = *rep_;
  if (r.finished) return Result::Error(Code::kInvalidParameter, "table already finished");
  std::uint8_t* room = nullptr;
  std::size_t count = 0;
  ENGINE_RETURN_IF_ERROR(r.db->Room(&room, &count));
  if (n > count) return Result::Error(Code::kInvalidParameter, "more records than the room held");
  if (n == 0) return Result::Ok();
  const std::size_t rs = r.db->header().record_size;
  if (r.keyed && !r.source_order) {
    // Each key is compared with the one before it where both lie, in the
    // block; only the last is kept for the next commit.
    ENGINE_RETURN_IF_ERROR(r.CheckOrder(room, r.any_record ? r.last_key.data() : nullptr));
    for (std::size_t i = 1; i < n; ++i) {
      const int c = CompareKeys(room + i * rs, room + (i - 1) * rs, r.key_width);
      if (c <= 0) return r.OrderError(c == 0);
    }
    r.last_key.assign(reinterpret_cast<const char*>(room + (n - 1) * rs), r.key_width);
  }
  for (std::size_t i = 0; i < n && !r.auto_inc_offsets.empty(); ++i) r.NoteAutoInc(room + i * rs);
  r.any_record = true;
  r.db->Commit(n);
  return Result::Ok();
}

Result TableWriter::Finish() {
  Rep& r = *rep_;
  if (r.finished) return Result::Error(Code::kInvalidParameter, "table already finished");
  TableHeader& h = r.db->header();
  h.auto_inc = std::max(h.auto_inc, r.max_auto_inc);  // never lowered
  std::vector<BlockSummary> blocks;
  ENGINE_RETURN_IF_ERROR(r.db->Finish(&r.final_header, &blocks));
  if (r.mb) ENGINE_RETURN_IF_ERROR(r.mb->Finish());
  if (r.keyed)
    ENGINE_RETURN_IF_ERROR(WritePrimaryIndex(*r.fs, r.paths.px, r.final_header,
                                             r.has_px_template ? &r.px_template : nullptr, blocks,
                                             r.family_offset));
  r.finished = true;
  return Result::Ok();
}

const TableHeader& TableWriter::final_header() const { return rep_->final_header; }

// ---- CreateTable -------------------------------------------------------------

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why the records of `s` do not fit its blocks.
std::string RecordTooBigDetail(const TableSchema& s) {
  return "A record would take " + std::to_string(RecordWidth(s.fields)) + " bytes; a block of " +
         std::to_string(s.block_kb) + " KiB holds records of up to " +
         std::to_string(MaxRecordForBlockKb(s.block_kb)) + " bytes" +
         (s.block_kb == kMaxBlockKb ? ", the largest block there is." : ".");
}

}  // namespace

namespace {

// The checks CreateTable makes on a schema (with level and block size
// already chosen), without touching the disk.
Result ValidateSchema(const TableSchema& s) {
  const std::size_t n = s.fields.size();
  if (n == 0 || n > static_cast<std::size_t>(kMaxFields)) return Result::Error(Code::kFieldLimit);
  std::vector<std::string> names;
  for (const FieldDesc& f : s.fields) {
    if (f.name.empty() || f.name.size() > 25)
      return Result::Error(Code::kInvalidFieldName, "Field: " + f.name);
    std::string low = Lower(f.name);
    if (std::find(names.begin(), names.end(), low) != names.end())
      return Result::Error(Code::kNameNotUnique, "Field: " + f.name);
    names.push_back(low);
    if (!IsKnownFieldType(static_cast<std::uint8_t>(f.type)))
      return Result::Error(Code::kInvalidFieldType, "Field: " + f.name);
    if (!IsValidSize(f.type, f.size))
      return Result::Error(Code::kInvalidFieldDesc, "Field: " + f.name);
    if (MinLevelForType(f.type) > s.file_version)
      return Result::Error(Code::kInvalidFieldType, "Field: " + f.name,
                           "the table level cannot hold this type");
  }
  if (s.key_fields < 0 || s.key_fields > kMaxKeyFields ||
      static_cast<std::size_t>(s.key_fields) > n)
    return Result::Error(Code::kInvalidFieldDesc, "too many key fields");
  for (int i = 0; i < s.key_fields; ++i)
    if (IsBlob(s.fields[static_cast<std::size_t>(i)].type))
      return Result::Error(Code::kInvalidFieldDesc,
                           "Field: " + s.fields[static_cast<std::size_t>(i)].name,
                           "a blob field cannot be part of the key");
  if (s.file_version < kLevel30 || s.file_version > kLevel7)
    return Result::Error(Code::kInvalidParameter, "table level out of range");
  if (!IsWrittenBlockKb(s.block_kb, s.file_version))
    return Result::Error(Code::kInvalidParameter,
                         "block size of " + std::to_string(s.block_kb) +
                             " KiB not valid for the table level (1, 2 or 4 KiB; 16 or 32 KiB "
                             "at level 7)");
  if (static_cast<std::size_t>(RecordWidth(s.fields)) > MaxRecordForBlockKb(s.block_kb))
    return Result::Error(Code::kRecordTooBig, RecordTooBigDetail(s));
  return Result::Ok();
}

}  // namespace

Result CreateTable(FileSystem& fs, const std::string& folder, const std::string& name,
                   const TableSchema& schema) {
  return CreateTable(fs, folder, name, schema, NewFamilyFiles());
}

Result CreateTable(FileSystem& fs, const std::string& folder, const std::string& name,
                   const TableSchema& schema, const NewFamilyFiles& more) {
  FamilyFiles family;
  ENGINE_RETURN_IF_ERROR(FindFamily(fs, folder, name, &family));
  if (!family.db.empty()) return Result::Error(Code::kTableExists, "Table: " + family.db);
  // The first level that records code page and sort order, or what the
  // field types need; a chosen block size may raise it (table_shape.h).
  TableSchema s = schema;
  if (s.file_version == 0) s.file_version = LevelForFields(s.fields, kLevel4);
  if (s.block_kb == 0) {
    TableShape shape;
    ENGINE_RETURN_IF_ERROR(ChooseTableShape(s.fields, s.key_fields, 0, {s.file_version, 0},
                                            family.folder + family.name, &shape));
    s.file_version = shape.level;
    s.block_kb = shape.block_kb;
  }
  ENGINE_RETURN_IF_ERROR(ValidateSchema(s));
  // One creator at a time: the leftovers removed below could otherwise be
  // the files of a creation in progress in another process.
  std::unique_ptr<FolderLock> creating;
  ENGINE_RETURN_IF_ERROR(LockFamilyCreation(fs, family.folder, family.folder + family.name + ".DB",
                                            /*wait=*/true, &creating));
  ENGINE_RETURN_IF_ERROR(FindFamily(fs, folder, name, &family));
  if (!family.db.empty()) return Result::Error(Code::kTableExists, "Table: " + family.db);
  ENGINE_RETURN_IF_ERROR(CheckFamilyReplaceable(fs, family));
  // With no .DB in place, a journal or temporary files can only come from
  // an earlier creation that was cut short (a rewrite always keeps a .DB):
  // that creation never happened, and this one replaces it.
  const std::string stale_journal = family.folder + JournalName(family.name);
  FileAttributes journal_entry;
  if (fs.GetAttributes(stale_journal, &journal_entry).ok() &&
      journal_entry.kind != FileAttributes::Kind::kDirectory)
    ENGINE_RETURN_IF_ERROR(fs.Remove(stale_journal));
  ENGINE_RETURN_IF_ERROR(RemoveTemporaryFiles(fs, family.folder, family.name));
  ENGINE_RETURN_IF_ERROR(FindFamily(fs, folder, name, &family));
  if (!family.db.empty()) return Result::Error(Code::kTableExists, "Table: " + family.db);

  TableHeader h =
      NewHeader(s.key_fields > 0 ? FileType::kKeyedTable : FileType::kTable, s.file_version,
                s.block_kb, s.fields, s.key_fields, family.name + ".DB");
  h.code_page = s.code_page;
  h.sort_order = s.sort_order;
  h.sort_order_name = s.sort_order_name;
  // The family is written under temporary names and renamed into place, so
  // that a failure or crash never leaves a half-made table.
  const std::string& stem = family.name;
  auto base = [&](const std::string& path) { return path.substr(family.folder.size()); };
  std::vector<FamilyRename> renames;
  TablePaths paths;
  paths.db = family.folder + TemporaryName(stem, "DB");
  paths.px = family.folder + TemporaryName(stem, "PX");
  paths.mb = family.folder + TemporaryName(stem, "MB");
  bool blobs = false;
  for (const FieldDesc& f : s.fields) blobs = blobs || IsBlob(f.type);
  // A stale index or blob file of another letter case is replaced, so that
  // the family never holds two names that differ only in case.
  // The .DB goes first: once it is in place the table exists, and opening
  // it completes the rest of an interrupted replacement.
  renames.push_back({base(paths.db), stem + ".DB"});
  if (s.key_fields > 0)
    renames.push_back({base(paths.px), family.px.empty() ? stem + ".PX" : base(family.px)});
  if (blobs)
    renames.push_back({base(paths.mb), family.mb.empty() ? stem + ".MB" : base(family.mb)});
  {
    std::unique_ptr<TableWriter> writer;
    ENGINE_RETURN_IF_ERROR(TableWriter::Create(fs, h, nullptr, paths, &writer));
    ENGINE_RETURN_IF_ERROR(writer->Finish());
  }
  if (more) {
    Result made = more(paths.db, s.key_fields > 0 ? paths.px : std::string(), &renames);
    if (!made.ok()) {
      (void)RemoveTemporaryFiles(fs, family.folder, stem);
      return made;
    }
  }
  // ReplaceFamily holds the new .DB until the family is complete, so a
  // process that finds the .DB before the rest sees a busy table, not a
  // family to repair.
  Result placed = ReplaceFamily(fs, family.folder, stem, renames, {});
  if (placed.ok()) return placed;
  // A creation that reports failure must not leave a table that a later
  // recovery would complete: there was no old table, so undo everything,
  // the journal first.
  const std::string journal = family.folder + JournalName(stem);
  if (fs.IsFile(journal)) (void)fs.Remove(journal);
  for (const FamilyRename& r : renames) {
    const std::string from = family.folder + r.from;
    const std::string to = family.folder + r.to;
    if (fs.IsFile(from)) {
      (void)fs.Remove(from);
    } else if (fs.IsFile(to)) {
      (void)fs.Remove(to);  // renamed into place before the failure
    }
  }
  (void)fs.SyncDir(family.folder);
  return placed;
}

}  // namespace engine
