// Index files laid out as a tree of blocks: the primary index (.PX) and the
// Y files of secondary indexes. Each entry is the key coded as in the data
// file followed by three 16-bit values in data coding: the child block, the
// number of records under the entry and 0. Level-1 entries point at blocks
// of the data file (one entry per data block, key = the block's first key,
// in chain order); higher levels point at index blocks.
//
// Building fills leaves with capacity - 1 entries (as Paradox software does), puts
// the root in block 1 when there are several levels, and chains the blocks
// 1 -> 2 -> ... -> n.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/header.h"
#include "engine/result.h"

namespace engine {

class FileSystem;
struct BlockSummary;

struct IndexEntry {
  std::string key;          // key bytes (the key fields, data coding)
  std::uint16_t child = 0;  // block number in the data or index file
  std::uint16_t count = 0;  // records under the entry
};

// Writes index file `path` (truncating it) over `leaves` (in order).
// `header` gives file type, key fields (as fields), level, block size, sort
// order, checksum (0x25; the blocks are encrypted when it is not 0) and every
// kept byte; counters, root and levels are computed. Syncs.
Result WriteIndexFile(FileSystem& fs, const std::string& path, const TableHeader& header,
                      const std::vector<IndexEntry>& leaves);

// The header WriteIndexFile writes at `path` over `leaves` leaf entries of
// `header` (its bytes in out->raw; out->used_blocks blocks follow them).
// Fails as WriteIndexFile refuses the file (a key too wide for a tree, more
// than 65535 blocks), I/O aside.
Result IndexFileHeader(const TableHeader& header, std::size_t leaves, const std::string& path,
                       TableHeader* out);

// Writes the .PX at `path` for the data blocks `blocks` of a table whose
// header is `db`.
Result WritePrimaryIndex(FileSystem& fs, const std::string& path, const TableHeader& db,
                         const TableHeader* px_template, const std::vector<BlockSummary>& blocks,
                         std::uint8_t k = 0);

// Reads index file `path`: its header and the level-1 entries in key order
// (descending from the root), decrypting the blocks when the file's own
// checksum is not 0. Fails with kHeaderCorrupt / kIndexCorrupt
// naming the file when its header, blocks or tree are not sound.
Result ReadIndexFile(FileSystem& fs, const std::string& path, TableHeader* header,
                     std::vector<IndexEntry>* leaves);

// Checks the .PX at `px_path` against data file header `db` and its blocks
// `blocks` (chain order): same key fields, one entry per block with its
// first key and record count. kIndexOutOfDate when they differ.
Result CheckPrimaryIndex(FileSystem& fs, const std::string& px_path, const TableHeader& db,
                         const std::vector<BlockSummary>& blocks);

}  // namespace engine
