// The header of a Paradox table or index file (.DB, .PX, .Xnn, .Ynn, .XGn,
// .YGn): decoding with every value checked, and encoding for a new field
// list that keeps every byte this code does not interpret.
//
// Fixed part (all files, little-endian):
//   00 u16 recordSize        06 u32 numRecords        0A u16 usedBlocks
//   02 u16 headerSize        0C u16 fileBlocks        0E u16 firstBlock
//   04 u8  fileType          10 u16 lastBlock         1E u16 indexRoot
//   05 u8  block size (KiB)  20 u8  indexLevels       21 s16 numFields
//   23 s16 keyFields         25 u32 encryption1       29 u8  sortOrder
//   2C u8  index stamp       2D u8  changeCount1      2E u8  changeCount2
//   39 u8  fileVersionID     3A u16 maxBlocks         49 u32 autoInc
//   4D u16 firstFreeBlock    51 u16 realHeaderSize    55 u8  RI/index flags
// Extended part (level 4+ .DB and X files only):
//   58 u16 0x0100|version    5A u16 same              5C u32 encryption2
//   60 u32 fileUpdateTime    64 u16 hiFieldID         66 u16 field-number
//   68 s16 index-name offset                          array offset - 0x58
//   6A u16 code page         6E u16 sort-order-name offset - 0x58
// Variable part from 0x78 (extended) or 0x58, without padding:
//   2n descriptors (type, size), 4 table-name pointer, 4n name pointers
//   (.DB/X only), table name (79 bytes; 261 at level 7), field names
//   (ASCIIZ, .DB/X only), 2n field numbers (level 4+ .DB/X), sort-order
//   name (level 4+ .DB/X), index name (.XGn).
// Every other byte up to 0x77 is kept from the template when encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/result.h"

namespace engine {

// The file type byte at 0x04.
enum class FileType : std::uint8_t {
  kKeyedTable = 0,     // .DB with a primary key
  kPrimaryIndex = 1,   // .PX
  kTable = 2,          // .DB without key
  kSecondaryX = 3,     // .Xnn, non-maintained
  kSecondaryY = 4,     // .Ynn / .YGn
  kSecondaryXInc = 5,  // .Xnn, maintained
  kCompositeX = 6,     // .XGn, non-maintained
  kCompositeY = 7,     // .YGn (some writers)
  kCompositeXInc = 8,  // .XGn, maintained
};

// Data files have field names and, at level 4+, the extended header.
bool IsDataFileType(FileType type);  // 0, 2, 3, 5, 6, 8

constexpr std::size_t kFixedHeaderSize = 0x58;
constexpr std::size_t kExtendedHeaderEnd = 0x78;

// A decoded header. `raw` holds the whole header (headerSize bytes) as read
// or as the template gave it; EncodeHeader starts from it.
struct TableHeader {
  std::vector<std::uint8_t> raw;  // headerSize bytes

  std::uint16_t record_size = 0;  // bytes per record (index: key + 6)
  std::uint16_t header_size = 0;  // bytes before block 1
  FileType file_type = FileType::kTable;
  std::uint8_t block_kb = 0;       // block size in KiB (1..32)
  std::uint32_t num_records = 0;   // records (index: entries of all levels)
  std::uint16_t used_blocks = 0;   // blocks in the chain
  std::uint16_t file_blocks = 0;   // blocks in the file (chain + free list)
  std::uint16_t first_block = 0;   // 1, or 0 without blocks
  std::uint16_t last_block = 0;    // last block of the chain, 0 without
  std::uint16_t index_root = 0;    // .PX/.Y: root block
  std::uint8_t index_levels = 0;   // .PX/.Y: levels, 0 when empty
  int key_fields = 0;              // keyed .DB: key fields; X: fields in the X key
  std::uint32_t encryption1 = 0;   // 0x25
  std::uint8_t sort_order = 0;     // collation ID (0x29)
  std::uint8_t index_stamp = 0;    // 0x2C
  std::uint8_t change_count1 = 0;  // 0x2D
  std::uint8_t change_count2 = 0;  // 0x2E
  std::uint8_t file_version = 0;   // 0x39: 3 (3.0), 4 (3.5), 5-9 (4), 0A-0B (5), 0C (7)
  std::uint32_t auto_inc = 0;      // .DB: last autoincrement value given
  std::uint16_t first_free_block = 0;
  std::uint16_t real_header_size = 0;  // bytes of the header in use (0 at level 3.0)
  // Level 3.5 data files: zero bytes between the field names' end and
  // byte 0x51's size. Six in tables Paradox 3.5 made; a restructured table
  // may hold fewer (bde/of.db: five). Kept as read, six when new.
  std::uint8_t level35_tail = 6;
  std::uint32_t encryption2 = 0;  // 0x5C (level 4+ data files)
  std::uint32_t update_time = 0;  // 0x60, Unix seconds when written by this engine
  std::uint16_t hi_field_id = 0;  // 0x64, >= fields + 1
  std::uint16_t code_page = 0;    // 0x6A (level 4+ data files; 0 otherwise)

  std::vector<FieldDesc> fields;            // names empty in .PX/.Y
  std::vector<std::int16_t> field_numbers;  // level 4+ data files: 1..n (.X: .DB numbers)
  std::string table_name;                   // informational name stored in the header
  std::string sort_order_name;              // level 4+ data files, e.g. "ascii"
  std::string index_name;                   // .XGn only

  bool has_extended() const;  // level 4+ and a data file type
  bool has_names() const { return IsDataFileType(file_type); }
  std::uint32_t block_size() const { return std::uint32_t{block_kb} * 1024; }
  // The stored password checksum: 0x25 below level 4 or in index files,
  // else 0x5C. Zero when the file is not encrypted.
  std::uint32_t checksum() const;
  bool encrypted() const { return checksum() != 0; }
  // Size of the table-name area: 79, or 261 at level 7.
  std::size_t table_name_area() const;
};

// Decodes and checks the header of `path` from its first `n` bytes `data`
// (the whole header, or the whole file when shorter; ReadHeader reads just
// that). `file_size` is the file's size. Checks the
// sizes and counts against each other and the file: kHeaderCorrupt naming
// `path` and the offset of the first bad value. *out is untouched on failure.
Result DecodeHeader(const std::string& path, const std::uint8_t* data, std::size_t n,
                    std::uint64_t file_size, TableHeader* out);

class File;
// Reads the header of `file` and decodes it (DecodeHeader).
Result ReadHeader(File& file, TableHeader* out);

// Builds the bytes of `header` (header.header_size bytes, or more when the
// variable part does not fit: header_size is then raised to the next
// multiple of 0x800 and stored in the result). Bytes 0x00-0x77 come from
// header.raw when it is long enough (zeros elsewhere), overwritten with every
// member above; the variable part is laid out fresh from fields, names,
// field numbers (1..n when empty), table name, sort-order name and index
// name; realHeaderSize, the offsets at 0x66/0x68/0x6E, recordSize, numFields
// and fileVerID3/4 are computed. The rest of the header is zero.
// Fails with kInvalidFieldDesc / kFieldLimit / kRecordTooBig for a field list
// the file cannot hold.
Result EncodeHeader(const TableHeader& header, std::vector<std::uint8_t>* out);

// Now, as the header's update time holds it: Unix seconds in 32 bits. Taken
// from the system clock, never from time_t, which the 32-bit Windows C
// runtime keeps in 32 signed bits (its time() fails from 2038 on).
std::uint32_t HeaderTimeNow();

// A header for a brand-new file: the constants a file of that level made by Paradox software
// carries (see the writer rules in the .cpp), no blocks, no records.
// `file_version` is one of kLevel30 ... kLevel7; block_kb one of kWrittenBlockKb
// (engine/format/block.h).
// For .DB files `key_fields` is the number of key fields; for .PX files pass
// the key fields as `fields`. Code page 1252 and sort order "DBWINUS0" (0x4C)
// unless changed afterwards.
TableHeader NewHeader(FileType type, std::uint8_t file_version, std::uint8_t block_kb,
                      const std::vector<FieldDesc>& fields, int key_fields,
                      const std::string& table_name);

}  // namespace engine
