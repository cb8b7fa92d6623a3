// Text listings of a table for people and tests, in UTF-8.
//
// DescribeTable writes
//   table NAME version V keyed K records N blocksize B codepage C sortorder S
//   field I NAME LETTER SIZE                      (one per field, I from 1)
// with V the level (3.0, 3.5, 4, 5 or 7), K the number of key fields, B in
// bytes, C the code page the header records (0 below level 4), S the
// sort-order name (or the ID in hex as 0xNN below level 4) and SIZE as
// DeclaredSize: the size a definition line gives the field (0 where the
// type has none; for blobs the bytes kept in the record).
//
// DumpTable writes the same lines, then one line per record in file order
//   record R: V1|V2|...
// R from 1; values: Alpha and Memo as text; Short/Long/Autoincrement
// decimal; Number/Money as "%.17g"; Date YYYY-MM-DD; Time HH:MM:SS.mmm;
// Timestamp YYYY-MM-DD HH:MM:SS.mmm; Logical T/F; BCD decimal with its
// scale's digits (a non-decimal digit nibble as its hex letter); Bytes
// lowercase hex; the other blob fields blob:LENGTH:HASH with HASH the 64-bit
// FNV-1a of the stored bytes as 16 lowercase hex digits; blank <null> (an
// Alpha value whose first byte is NUL is blank).
//
// Text (names and values) is decoded from the table's code page
// (TextCodePage) to UTF-8; "\", "|", control bytes and bytes the code page
// does not define are written as \xHH.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/value.h"
#include "engine/result.h"

namespace engine {

class FileSystem;

// Opens table `name` in `folder` for reading (Table::OpenForReading: no
// file is changed, a pending interrupted change is reported, not carried
// out; `password` for an encrypted table), writes its listing to `out` and
// closes it. Fails with the open's error, or the read error of the first
// record that cannot be read (the lines before it have been written).
Result DescribeTable(FileSystem& fs, const std::string& folder, const std::string& name,
                     const std::string& password, std::ostream& out);
Result DumpTable(FileSystem& fs, const std::string& folder, const std::string& name,
                 const std::string& password, std::ostream& out);

// What DescribeTable writes, as values (texts UTF-8, as written there).
struct SchemaListing {
  struct Field {
    std::string name;
    char type = 0;  // the type letter
    int size = 0;   // DeclaredSize
  };
  std::string table;
  std::string version;  // "3.0", "3.5", "4", "5" or "7"
  int keyed = 0;
  std::uint64_t records = 0;
  int block_size = 0;
  std::uint16_t code_page = 0;
  std::string sort_order;
  std::vector<Field> fields;
};

// The schema of table `name`, opened as DescribeTable opens it; `listing`
// is left unchanged when the open fails.
Result ListSchema(FileSystem& fs, const std::string& folder, const std::string& name,
                  const std::string& password, SchemaListing* listing);

}  // namespace engine
