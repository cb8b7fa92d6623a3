// Reading a table's .VAL (validity checks, lookups, referential integrity)
// and rewriting it for a new field list.
//
// Two layouts share the header's first bytes, the body and the value coding
// (little-endian):
//
//   00 u8 copy of the .DB header byte 2E
//   01 u8 layout: 01 Paradox 3.x (level 3.0/3.5 tables); 05..0C the .DB's
//      byte 39 (levels 4 to 7)
//   02 u8 number of field entries, empty ones included
//   35 entries of 0x1C bytes: +00 0-based field position, +01 picture length
//      (with NUL; 0 = none), +02 1 = value required, +03 lookup flags (bit 0
//      all corresponding fields, bit 1 help and fill), +04 lookup follows,
//      +0C/+10/+14/+18 minimum/maximum/default/picture follow. The "follows"
//      words are pointers left from memory: only zero versus non-zero
//      counts. An entry with all of them zero is an empty entry (no check).
//      Entries need not follow field order. Each entry is followed, when
//      present, by the lookup (26-byte table name, NUL-padded, then 54 bytes
//      left from memory), the minimum, maximum and default (each in the
//      field's record coding and width) and the picture (ASCII and NUL).
//
// Paradox 3.x (01): bytes 03..34 are left from memory and hold no data;
// entry +08 is non-zero exactly when a lookup follows. The file ends right
// after the last entry's values: no field list, names or referential
// integrity, so only positions and value widths tie it to the table.
//
// Levels 4 to 7 (05..0C): 09 u32 footer offset, 0D u32 referential-integrity
// offset (0: none), 11..34 zero; entry +08 is zero. After the entries: the
// referential-integrity records (copied as they are), then the footer: u16
// field count, u16 key field count, u16 bytes that follow the descriptors
// (the table-name area and the names), 2n field numbers (1..n), 2n (type,
// size) descriptors, the table-name area (NUL-padded; not checked by
// readers; 261 bytes at level 7, byte 01 = 0C, as in the level-7 .DB
// header, else 79), the field names (each NUL-ended). Byte 0D points into
// the bytes between the checks and the footer: the rewrite keeps those
// bytes as they are and moves the offset with them.
//
// A rewrite keeps every check on its field (fields keep their places; new
// ones are appended) and every empty entry. A table that stays at level 3.x
// keeps the 3.x layout with only byte 00 and the values of changed fields
// new; a table raised to level 4 or later gets the later layout, with byte
// 01 = the new .DB byte 39 and a footer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/result.h"

namespace engine {
class FileSystem;
}

namespace engine::restructure {

// Byte 01 of a Paradox 3.x .VAL.
inline constexpr std::uint8_t kVal3Layout = 0x01;

// One entry: the checks on one field.
struct ValCheck {
  int field = 0;                            // 0-based position in the table
  std::array<std::uint8_t, 0x1C> entry{};   // the entry as stored
  std::vector<std::uint8_t> lookup;         // 80 bytes; empty: no lookup
  std::vector<std::uint8_t> minimum;        // record coding; empty: none
  std::vector<std::uint8_t> maximum;        // record coding; empty: none
  std::vector<std::uint8_t> default_value;  // record coding; empty: none
  std::string picture;                      // without its NUL; empty: none

  bool required() const { return entry[2] != 0; }
  std::uint8_t lookup_flags() const { return entry[3]; }
  std::string lookup_table() const;  // "CUSTOMER.DB"; empty: no lookup
};

struct ValFile {
  std::vector<std::uint8_t> header;  // bytes 00..34 as stored
  std::vector<ValCheck> checks;      // in file order
  // Levels 4 to 7 only: the bytes between the checks and the footer, where
  // the referential-integrity records start at `integrity_at` (-1: none),
  // and the footer's table-name area (79 or 261 bytes).
  std::vector<std::uint8_t> integrity;
  long integrity_at = -1;
  std::vector<std::uint8_t> table_name;

  bool paradox3() const { return header[1] == kVal3Layout; }
};

// Reads the .VAL at `path` of a table with `fields`. Every byte must be
// understood: an unknown layout, an entry for a position the table lacks,
// a value, lookup or picture past the end, a picture whose length does not
// match its text, a 3.x entry whose lookup words disagree, or bytes after
// the last check of a 3.x file are kValFileCorrupt naming the file, the
// offset and what is wrong.
Result ReadValFile(FileSystem& fs, const std::string& path, const std::vector<FieldDesc>& fields,
                   ValFile* out);

// What a rewritten .VAL belongs to.
struct ValTarget {
  std::vector<FieldDesc> fields;     // the new field list (old ones in their places)
  std::uint8_t structure_counter{};  // the new .DB byte 2E
  std::uint8_t level{};              // the new .DB byte 39
  int key_fields = 0;
  std::string table_name;  // for a new footer: the .DB's file name ("CUSTOMER.DB")
};

// The bytes of `old` (read for `old_fields`) rewritten for `target`.
// Minimum, maximum and default values of a changed field are converted;
// one that cannot be kept fails with kInvalidFieldXform naming the field
// and the value.
Result BuildValFile(const ValFile& old, const std::vector<FieldDesc>& old_fields,
                    const ValTarget& target, std::vector<std::uint8_t>* out);

// Writes `bytes` to `path` and syncs it; on failure the file is removed.
Result WriteValFile(FileSystem& fs, const std::string& path,
                    const std::vector<std::uint8_t>& bytes);

// ReadValFile, BuildValFile and WriteValFile in one: `new_path` is the
// .VAL at `old_path` rewritten for `target`, or absent after a failure.
Result RewriteValFile(FileSystem& fs, const std::string& old_path, const std::string& new_path,
                      const std::vector<FieldDesc>& old_fields, const ValTarget& target);

}  // namespace engine::restructure
