// RestructureTable rewrites one Paradox table family to a new field list,
// keeping every record, and replaces the old family atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/result.h"

namespace engine {

class FileSystem;

enum class FieldOp { kNoop, kAdd, kModify };

// One field of the new table, in new field order.
struct RestructureField {
  FieldOp op = FieldOp::kNoop;
  int old_number = 0;               // 1-based number in the old table (kNoop, kModify)
  std::string name;                 // new name (kAdd, kModify; kNoop keeps the old one)
  std::uint16_t physical_type = 0;  // 0x101 Alpha, 0x102 Number, ... (0 with kModify: keep)
  std::uint16_t sub_type = 0;
  std::int16_t units1 = 0;  // Alpha/Bytes length, blob in-record length, BCD precision
  std::int16_t units2 = 0;  // BCD decimal places
};

// Rewrites table `table_name` (without extension; its .DB file is found
// whatever the case of its name) in `folder` to `fields`. Takes the table's
// exclusive lock for the whole run: kFileBusy when anybody has it open.
// Unchanged fields keep their bytes, added fields are blank, changed fields
// are converted value by value; between types with no conversion (Alpha to
// Date ...) only blanks survive, so such a change works on a table with no
// records or where the field is blank in every record. A change that would
// lose data (a value that does not fit or cannot be converted, a key
// violation) fails with the table, field, number of affected records and
// the first such value, and leaves every file of the family byte-identical. A key change that moves
// records sorts them in the order of the table's sort order
// (engine/format/collation.h) with bounded memory (a scratch file
// "<stem>.~R0" beside the table, removed afterwards); under a sort order
// whose order is not known the keys go in byte order, and the change is
// refused with kNotSupported naming the sort order, changing nothing,
// unless byte order and every known sort order agree on each pair of
// neighbouring keys. A longer or shorter Alpha key keeps the records' order
// under any sort order. A field list equal to the current one rewrites
// nothing. `password` opens an
// encrypted table.
//
// The table keeps its level and block size unless the new fields need more
// (engine/table/table_shape.h). A field linked by referential integrity
// keeps the type and size of its other side: a change that would make them
// differ is kInvalidRestructOp naming the linked table and field, changing
// nothing (engine/restructure/integrity.h).
Result RestructureTable(FileSystem& fs, const std::string& folder, const std::string& table_name,
                        const std::vector<RestructureField>& fields,
                        const std::string& password = {});

// Raises table `table_name` in `folder` to level `level` (kLevel7: what
// descending and unique secondary indexes need) through the same rewrite,
// keeping every record, index and validity check: byte 0x39 and the
// version words, the table-name area (261 bytes at level 7), every index
// file's level and the .VAL's version follow the new level. A table already
// at that level or above is left alone. Failures as for RestructureTable.
Result RaiseTableLevel(FileSystem& fs, const std::string& folder, const std::string& table_name,
                       std::uint8_t level, const std::string& password = {});

}  // namespace engine
