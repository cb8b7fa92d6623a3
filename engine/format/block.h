// Data blocks of .DB, .PX and X/Y files. Block n (1-based) starts at
// headerSize + (n - 1) * blockSize and begins with a 6-byte header:
//   +0 u16 next block of the chain (0 = last)
//   +2 u16 previous block (0 = first)
//   +4 s16 addDataSize = (records - 1) * recordSize; -recordSize when empty
// Records follow from +6 without gaps; bytes after the last one are stale
// and must not be read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

constexpr std::size_t kBlockHeaderSize = 6;

struct BlockHeader {
  std::uint16_t next = 0;
  std::uint16_t prev = 0;
  std::int16_t add_data_size = 0;
};

BlockHeader DecodeBlockHeader(const std::uint8_t* block);
void EncodeBlockHeader(const BlockHeader& header, std::uint8_t* block);

// Records the block holds, or -1 when addDataSize does not describe a whole
// number of records between 0 and the block's capacity.
int RecordsInBlock(const BlockHeader& header, std::size_t record_size, std::size_t block_size);

// Records of `record_size` bytes that fit one block of `block_size` bytes.
std::size_t BlockCapacity(std::size_t record_size, std::size_t block_size);

// The block sizes written, in KiB: the ones Paradox software offers, 1, 2
// and 4 at every level, 16 and 32 from level 7 on (other sizes, such as 3 or
// 8, are read but never written).
constexpr std::uint8_t kWrittenBlockKb[] = {1, 2, 4, 16, 32};
constexpr std::uint8_t kMaxBlockKb = 32;

// True when `kb` is one of kWrittenBlockKb and a table of level
// `file_version` (its .DB byte 0x39) can have it.
bool IsWrittenBlockKb(int kb, std::uint8_t file_version);

// The smallest written block size above `kb`, or 0 above 32 KiB.
std::uint8_t NextWrittenBlockKb(int kb);

// The largest record a block of `kb` KiB holds.
constexpr std::size_t MaxRecordForBlockKb(int kb) {
  return static_cast<std::size_t>(kb) * 1024 - kBlockHeaderSize;
}

// addDataSize for a block holding `records` records.
std::int16_t AddDataSizeFor(int records, std::size_t record_size);

// Byte offset of block `n` (1-based) in its file.
inline std::uint64_t BlockOffset(std::uint32_t header_size, std::uint32_t block_size,
                                 std::uint32_t n) {
  return header_size + std::uint64_t{n - 1} * block_size;
}

}  // namespace engine
