#include "engine/format/block.h"

#include "engine/format/coding.h"
#include "engine/format/field_type.h"

namespace engine {

BlockHeader DecodeBlockHeader(const std::uint8_t* block) {
  BlockHeader h;
  h.next = Le16(block);
  h.prev = Le16(block + 2);
  h.add_data_size = static_cast<std::int16_t>(Le16(block + 4));
  return h;
}

bool IsWrittenBlockKb(int kb, std::uint8_t file_version) {
  for (std::uint8_t written : kWrittenBlockKb)
    if (kb == written) return kb <= 4 || file_version >= kLevel7;
  return false;
}

std::uint8_t NextWrittenBlockKb(int kb) {
  for (std::uint8_t written : kWrittenBlockKb)
    if (written > kb) return written;
  return 0;
}

void EncodeBlockHeader(const BlockHeader& header, std::uint8_t* block) {
  PutLe16(block, header.next);
  PutLe16(block + 2, header.prev);
  PutLe16(block + 4, static_cast<std::uint16_t>(header.add_data_size));
}

std::size_t BlockCapacity(std::size_t record_size, std::size_t block_size) {
  if (record_size == 0 || block_size <= kBlockHeaderSize) return 0;
  return (block_size - kBlockHeaderSize) / record_size;
}

int RecordsInBlock(const BlockHeader& header, std::size_t record_size, std::size_t block_size) {
  if (record_size == 0) return -1;
  long add = header.add_data_size;
  long rs = static_cast<long>(record_size);
  if (add == -rs) return 0;
  if (add < 0 || add % rs != 0) return -1;
  long records = add / rs + 1;
  if (static_cast<std::size_t>(records) > BlockCapacity(record_size, block_size)) return -1;
  return static_cast<int>(records);
}

std::int16_t AddDataSizeFor(int records, std::size_t record_size) {
  return static_cast<std::int16_t>((records - 1) * static_cast<long>(record_size));
}

}  // namespace engine
