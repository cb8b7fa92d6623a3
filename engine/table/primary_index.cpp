#include "engine/table/primary_index.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "engine/format/block.h"
#include "engine/format/coding.h"
#include "engine/format/crypt.h"
#include "engine/io/file_system.h"
#include "engine/table/family_counters.h"
#include "engine/table/table_writer.h"

namespace engine {

namespace {

int KeyWidth(const TableHeader& h) { return RecordWidth(h.fields); }

void PutEntry(const IndexEntry& e, std::size_t key_width, std::uint8_t* out) {
  std::memset(out, 0, key_width + 6);
  std::memcpy(out, e.key.data(), std::min(key_width, e.key.size()));
  EncodeIndexWord(e.child, out + key_width);
  EncodeIndexWord(e.count, out + key_width + 2);
  EncodeIndexWord(0, out + key_width + 4);
}

// Entries a block of an index file of `header` holds: its capacity less
// one, as a rebuild leaves room for one insert (a single block may be
// filled completely); 0 when the key is too wide for a tree.
std::size_t EntriesPerBlock(const TableHeader& header) {
  const std::size_t cap =
      BlockCapacity(static_cast<std::size_t>(KeyWidth(header)) + 6, header.block_size());
  return cap < 3 ? 0 : cap - 1;
}

constexpr std::size_t kMaxIndexBlocks = 0xFFFF;

}  // namespace

Result IndexFileHeader(const TableHeader& header, std::size_t leaves, const std::string& path,
                       TableHeader* out) {
  const std::size_t per_block = EntriesPerBlock(header);
  if (per_block == 0)
    return Result::Error(Code::kRecordTooBig, "File: " + path, "index key too wide");
  // Each level's entries and blocks, bottom-up, as WriteIndexFile groups
  // them: a level of more entries than a block takes gets one above it.
  std::size_t blocks = 0, entries = 0, levels = 0;
  for (std::size_t level = leaves; level > 0; ++levels) {
    const std::size_t level_blocks = (level + per_block - 1) / per_block;
    blocks += level_blocks;
    entries += level;
    if (level <= per_block)
      level = 0;
    else
      level = level_blocks;
  }
  if (blocks > kMaxIndexBlocks) return Result::Error(Code::kRecordTooBig, "File: " + path);
  TableHeader h = header;
  h.num_records = static_cast<std::uint32_t>(entries);
  h.used_blocks = h.file_blocks = static_cast<std::uint16_t>(blocks);
  h.first_block = blocks ? 1 : 0;
  h.last_block = static_cast<std::uint16_t>(blocks);
  h.index_root = 1;
  h.index_levels = static_cast<std::uint8_t>(levels);
  h.first_free_block = 0;
  h.key_fields = 0;
  std::vector<std::uint8_t> bytes;
  ENGINE_RETURN_IF_ERROR(EncodeHeader(h, &bytes));
  h.header_size = static_cast<std::uint16_t>(bytes.size());
  h.raw = std::move(bytes);
  *out = std::move(h);
  return Result::Ok();
}

Result WriteIndexFile(FileSystem& fs, const std::string& path, const TableHeader& header,
                      const std::vector<IndexEntry>& leaves) {
  TableHeader h;
  ENGINE_RETURN_IF_ERROR(IndexFileHeader(header, leaves.size(), path, &h));
  const std::size_t kw = static_cast<std::size_t>(KeyWidth(h));
  const std::size_t rs = kw + 6;
  const std::size_t bs = h.block_size();
  const std::size_t per_block = EntriesPerBlock(h);
  // Levels bottom-up: each level's entries, grouped into blocks of
  // `per_block` entries (capacity - 1, as a rebuild leaves room for one
  // insert; a single block may be filled completely).
  std::vector<std::vector<IndexEntry>> levels;
  if (!leaves.empty()) levels.push_back(leaves);
  while (!levels.empty() && levels.back().size() > per_block) {
    const std::vector<IndexEntry>& below = levels.back();
    std::vector<IndexEntry> up;
    for (std::size_t i = 0; i < below.size(); i += per_block) {
      IndexEntry e;
      e.key = below[i].key;
      std::uint32_t sum = 0;
      for (std::size_t k = i; k < std::min(below.size(), i + per_block); ++k) sum += below[k].count;
      e.count = static_cast<std::uint16_t>(std::min<std::uint32_t>(sum, 0xFFFF));
      up.push_back(std::move(e));
    }
    levels.push_back(std::move(up));
  }
  // Block numbers: the root first (block 1), then each lower level.
  std::vector<std::size_t> first_block(levels.size());
  std::size_t total_blocks = 0;
  for (std::size_t l = levels.size(); l-- > 0;) {
    first_block[l] = total_blocks + 1;
    total_blocks += (levels[l].size() + per_block - 1) / per_block;
  }
  // Children of level l > 0 are blocks of level l - 1, in order.
  for (std::size_t l = 1; l < levels.size(); ++l)
    for (std::size_t i = 0; i < levels[l].size(); ++i)
      levels[l][i].child = static_cast<std::uint16_t>(first_block[l - 1] + i);

  const std::vector<std::uint8_t>& bytes = h.raw;
  const std::uint32_t header_size = static_cast<std::uint32_t>(bytes.size());
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kCreateNew, &file));
  ENGINE_RETURN_IF_ERROR(file->WriteAt(0, bytes.data(), bytes.size()));
  std::vector<std::uint8_t> block(bs);
  for (std::size_t l = levels.size(); l-- > 0;) {
    const std::vector<IndexEntry>& entries = levels[l];
    for (std::size_t i = 0; i < entries.size(); i += per_block) {
      const std::size_t number = first_block[l] + i / per_block;
      const std::size_t count = std::min(per_block, entries.size() - i);
      std::fill(block.begin(), block.end(), 0);
      BlockHeader bh;
      bh.prev = static_cast<std::uint16_t>(number - 1);
      bh.next = number == total_blocks ? 0 : static_cast<std::uint16_t>(number + 1);
      bh.add_data_size = AddDataSizeFor(static_cast<int>(count), rs);
      EncodeBlockHeader(bh, block.data());
      for (std::size_t k = 0; k < count; ++k)
        PutEntry(entries[i + k], kw, &block[kBlockHeaderSize + k * rs]);
      if (h.encrypted())
        EncryptDbBlock(block.data(), block.size(), h.checksum(),
                       static_cast<std::uint32_t>(number));
      ENGINE_RETURN_IF_ERROR(file->WriteAt(BlockOffset(header_size, static_cast<std::uint32_t>(bs),
                                                       static_cast<std::uint32_t>(number)),
                                           block.data(), block.size()));
    }
  }
  ENGINE_RETURN_IF_ERROR(file->Truncate(header_size + std::uint64_t{total_blocks} * bs));
  return file->Sync();
}

namespace {

// The .PX header for data header `db` (key fields, level, sort order, stamp
// byte 0x2C = (the .DB's 0x2D + the family offset `k`) mod 255, see
// engine/table/family_counters.h, the .DB's checksum), starting from `px_template` when not null
// (its block size and unknown bytes are kept), else from a new header with
// 4 KiB blocks.
TableHeader PrimaryIndexHeader(const TableHeader& db, const TableHeader* px_template,
                               std::uint8_t k) {
  std::vector<FieldDesc> keys(
      db.fields.begin(),
      db.fields.begin() +
          std::min<std::size_t>(db.fields.size(), static_cast<std::size_t>(db.key_fields)));
  for (FieldDesc& f : keys) f.name.clear();
  TableHeader h;
  if (px_template != nullptr) {
    h = *px_template;
  } else {
    h = NewHeader(FileType::kPrimaryIndex, db.file_version, 4, keys, 0, db.table_name);
  }
  h.file_type = FileType::kPrimaryIndex;
  h.fields = keys;
  h.field_numbers.clear();
  h.file_version = db.file_version;
  h.sort_order = db.sort_order;
  h.index_stamp = CounterSum(db.change_count1, k);
  h.table_name = db.table_name;
  h.encryption1 = db.checksum();  // an index file keeps its checksum at 0x25
  // A block size Paradox software writes (engine/format/block.h), holding at
  // least a few entries.
  const int rs = RecordWidth(keys) + 6;
  const auto fits = [&](int kb) {
    return IsWrittenBlockKb(kb, h.file_version) &&
           BlockCapacity(static_cast<std::size_t>(rs), static_cast<std::size_t>(kb) * 1024) >= 3;
  };
  if (!fits(h.block_kb)) {
    std::uint8_t kb = NextWrittenBlockKb(h.block_kb > 0 ? h.block_kb - 1 : 0);
    while (kb != 0 && !fits(kb)) kb = NextWrittenBlockKb(kb);
    // Without a size that fits, the writer reports the key as too wide.
    h.block_kb = kb != 0 ? kb : std::uint8_t{4};
  }
  return h;
}

}  // namespace

Result WritePrimaryIndex(FileSystem& fs, const std::string& path, const TableHeader& db,
                         const TableHeader* px_template, const std::vector<BlockSummary>& blocks,
                         std::uint8_t k) {
  TableHeader h = PrimaryIndexHeader(db, px_template, k);
  std::vector<IndexEntry> leaves;
  leaves.reserve(blocks.size());
  for (const BlockSummary& b : blocks) {
    IndexEntry e;
    e.key = b.first_key;
    e.child = b.block;
    e.count = b.records;
    leaves.push_back(std::move(e));
  }
  return WriteIndexFile(fs, path, h, leaves);
}

Result ReadIndexFile(FileSystem& fs, const std::string& path, TableHeader* header,
                     std::vector<IndexEntry>* leaves) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
  TableHeader h;
  ENGINE_RETURN_IF_ERROR(ReadHeader(*file, &h));
  if (h.file_type != FileType::kPrimaryIndex && h.file_type != FileType::kSecondaryY &&
      h.file_type != FileType::kCompositeY)
    return Result::Corrupt(Code::kHeaderCorrupt, path, 0x04, "not an index file");
  std::uint64_t size = 0;
  ENGINE_RETURN_IF_ERROR(file->Size(&size));
  const std::size_t kw = static_cast<std::size_t>(KeyWidth(h));
  const std::size_t rs = h.record_size;
  const std::uint32_t bs = h.block_size();
  std::vector<IndexEntry> out;
  std::vector<bool> visited(std::size_t{h.file_blocks} + 1, false);
  std::vector<std::uint8_t> block(bs);
  auto bad = [&](std::uint64_t offset, const char* what) {
    return Result::Corrupt(Code::kIndexCorrupt, path, offset, what);
  };
  // Depth-first from the root; every block is visited at most once.
  std::function<Result(std::uint16_t, int, std::uint64_t)> walk =
      [&](std::uint16_t number, int level, std::uint64_t from) -> Result {
    if (number == 0 || number > h.file_blocks) return bad(from, "index block number past the end");
    if (visited[number]) return bad(from, "index block reached twice");
    visited[number] = true;
    const std::uint64_t offset = BlockOffset(h.header_size, bs, number);
    if (offset >= size) return bad(from, "index block past the end of the file");
    const std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(bs, size - offset));
    std::fill(block.begin(), block.end(), 0);
    ENGINE_RETURN_IF_ERROR(file->ReadAt(offset, block.data(), avail));
    // Each index file says for itself whether its blocks are encrypted.
    if (h.encrypted()) DecryptDbBlock(block.data(), block.size(), h.checksum(), number);
    int count = RecordsInBlock(DecodeBlockHeader(block.data()), rs, bs);
    if (count < 0 || kBlockHeaderSize + static_cast<std::size_t>(count) * rs > avail)
      return bad(offset + 4, "entry count of the index block out of range");
    std::vector<IndexEntry> entries(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
      const std::uint8_t* e = &block[kBlockHeaderSize + static_cast<std::size_t>(k) * rs];
      entries[static_cast<std::size_t>(k)].key.assign(reinterpret_cast<const char*>(e), kw);
      entries[static_cast<std::size_t>(k)].child = DecodeIndexWord(e + kw);
      entries[static_cast<std::size_t>(k)].count = DecodeIndexWord(e + kw + 2);
    }
    if (level <= 1) {
      out.insert(out.end(), entries.begin(), entries.end());
      return Result::Ok();
    }
    for (int k = 0; k < count; ++k)
      ENGINE_RETURN_IF_ERROR(walk(entries[static_cast<std::size_t>(k)].child, level - 1,
                                  offset + kBlockHeaderSize + static_cast<std::size_t>(k) * rs));
    return Result::Ok();
  };
  if (h.index_levels > 0) {
    if (h.index_levels > 8) return bad(0x20, "index level count out of range");
    ENGINE_RETURN_IF_ERROR(walk(h.index_root, h.index_levels, 0x1E));
  }
  *header = std::move(h);
  *leaves = std::move(out);
  return Result::Ok();
}

Result CheckPrimaryIndex(FileSystem& fs, const std::string& px_path, const TableHeader& db,
                         const std::vector<BlockSummary>& blocks) {
  TableHeader h;
  std::vector<IndexEntry> leaves;
  ENGINE_RETURN_IF_ERROR(ReadIndexFile(fs, px_path, &h, &leaves));
  const auto stale = [&](const std::string& what) {
    return Result::Error(Code::kIndexOutOfDate, "File: " + px_path, what);
  };
  if (h.fields.size() != static_cast<std::size_t>(db.key_fields))
    return stale("key field count differs from the table");
  for (std::size_t i = 0; i < h.fields.size(); ++i)
    if (h.fields[i].type != db.fields[i].type || h.fields[i].size != db.fields[i].size)
      return stale("key fields differ from the table");
  if (leaves.size() != blocks.size()) return stale("entry count differs from the data blocks");
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    std::string key = blocks[i].first_key.substr(0, leaves[i].key.size());
    if (leaves[i].child != blocks[i].block || leaves[i].count != blocks[i].records ||
        leaves[i].key != key)
      return stale("entry " + std::to_string(i + 1) + " does not match its data block");
  }
  return Result::Ok();
}

}  // namespace engine
