#include "engine/table/table_shape.h"

#include <algorithm>

#include "engine/format/block.h"

namespace engine {

namespace {

constexpr std::uint64_t kMaxBlocks = 65535;
constexpr std::uint8_t kNewTableBlockKb = 2;
constexpr std::size_t kIndexBlockBytes = 4096;
constexpr std::size_t kIndexEntryTail = 6;  // block number and record count after the key
constexpr std::size_t kMinIndexEntries = 3;

bool KeyNeedsLevel7(const std::vector<FieldDesc>& fields, int key_fields) {
  std::size_t key = 0;
  for (int i = 0; i < key_fields && i < static_cast<int>(fields.size()); ++i)
    key += static_cast<std::size_t>(FieldWidth(fields[static_cast<std::size_t>(i)]));
  return key > 0 && BlockCapacity(key + kIndexEntryTail, kIndexBlockBytes) < kMinIndexEntries;
}

}  // namespace

std::uint8_t LevelForFields(const std::vector<FieldDesc>& fields, std::uint8_t floor) {
  std::uint8_t level = floor;
  for (const FieldDesc& f : fields) level = std::max(level, MinLevelForType(f.type));
  return level;
}

Result ChooseTableShape(const std::vector<FieldDesc>& fields, int key_fields, std::uint64_t records,
                        TableShape current, const std::string& table_path, TableShape* out) {
  const auto record = static_cast<std::size_t>(RecordWidth(fields));
  const std::uint8_t smallest = current.block_kb == 0 ? kNewTableBlockKb : current.block_kb;
  if (record == 0) {  // no fields: refused by the caller's own checks
    *out = TableShape{current.level, smallest};
    return Result::Ok();
  }
  for (std::uint8_t kib : kWrittenBlockKb) {
    if (kib < smallest || record > MaxRecordForBlockKb(kib)) continue;
    const std::uint64_t per_block = MaxRecordForBlockKb(kib) / record;
    if ((records + per_block - 1) / per_block > kMaxBlocks) continue;
    TableShape shape{current.level, kib};
    const bool own_block = kib == current.block_kb;
    if (!own_block && !IsWrittenBlockKb(kib, shape.level)) shape.level = kLevel7;
    if (KeyNeedsLevel7(fields, key_fields)) shape.level = kLevel7;
    *out = shape;
    return Result::Ok();
  }
  if (record > MaxRecordForBlockKb(kMaxBlockKb))
    return Result::Error(Code::kRecordTooBig, "Table: " + table_path,
                         "A record would take " + std::to_string(record) + " bytes; a block of " +
                             std::to_string(kMaxBlockKb) + " KiB holds records of up to " +
                             std::to_string(MaxRecordForBlockKb(kMaxBlockKb)) +
                             " bytes, the largest block there is.");
  return Result::Error(Code::kRecordTooBig, "Table: " + table_path,
                       "Its " + std::to_string(records) + " records of " + std::to_string(record) +
                           " bytes would need more than 65535 blocks of the largest size "
                           "(32 KiB).");
}

}  // namespace engine
