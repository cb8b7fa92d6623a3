// Rewriting a table's .VAL (validity checks, lookups, referential
// integrity) for a new field list.
//
// Layout (levels 4-7; little-endian):
//   00 u8 copy of the .DB header byte 2E      01 u8 version (09..0C)
//   02 u8 number of field entries              09 u32 footer offset
//   0D u32 referential-integrity offset (0: none)
//   35 entries of 0x1C bytes: +00 0-based field position, +01 picture length
//      (with NUL), +04 lookup follows, +0C/+10/+14/+18 minimum/maximum/
//      default/picture follow; each entry is followed by the lookup (80
//      bytes), minimum, maximum, default (each in the field's record coding
//      and width) and the picture, when present
//   ...  referential-integrity records (copied as they are)
//   footer: u16 field count, 4 unknown bytes, 2n field numbers, 2n (type,
//      size) descriptors, 79-byte table name, field names (ASCIIZ)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/result.h"

namespace engine {
class FileSystem;
}

namespace engine::restructure {

// Reads `old_path` (the .VAL of a table with `old_fields`) and writes
// `new_path` for `new_fields` (the same fields in the same places, changed
// ones converted, new ones appended), with byte 00 = `structure_counter`
// and, when `table_level` (the new .DB byte 0x39) is above the old file's
// version byte 01, byte 01 = `table_level` (0: keep).
// Minimum, maximum and default values of a changed field are converted; one
// that cannot be kept fails with kInvalidFieldXform naming the field and
// the value. A file that cannot be read as a .VAL is kValFileCorrupt naming
// it. The new file is synced; on failure it is removed.
Result RewriteValFile(FileSystem& fs, const std::string& old_path, const std::string& new_path,
                      const std::vector<FieldDesc>& old_fields,
                      const std::vector<FieldDesc>& new_fields, std::uint8_t structure_counter,
                      std::uint8_t table_level = 0);

}  // namespace engine::restructure
