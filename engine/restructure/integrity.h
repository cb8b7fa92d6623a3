// Referential integrity between tables: the links a detail table's .VAL
// holds, and the rule a restructure keeps for them.
//
// In the later .VAL layout (byte 01 = 05..0C), byte 0D points to the
// referential-integrity section: u16 count, then `count` records of 0x1E0
// bytes, one per link of this table (the detail) to a master table:
//   +000 the link's name (NUL-ended, up to 0x40 bytes)
//   +0D4 the master table's file name ("setor.db"; NUL-ended, the bytes
//        after the NUL are left from memory)
//   +19A u32 update rule (1 cascade, 0 prohibit)
//   +19E u16 number of linked fields (1 to 16)
//   +1A0 u16 each: the linked fields of this table (1-based)
//   +1C0 u16 each: the master's fields they refer to (its key, 1-based)
// A master's own .VAL has a count of 0 and a record of another layout
// listing its detail tables; the links are read from the details' files.
//
// Paradox links only fields of the same type and size, and nothing public
// says that its restructure changes the other side with them: a change
// that would make the two sides of a link differ is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/result.h"

namespace engine {
class FileSystem;
struct FamilyFiles;
}  // namespace engine

namespace engine::restructure {

struct IntegrityLink {
  std::string name;                // the link's name
  std::string master;              // the master table's name, without folder or extension
  std::vector<int> fields;         // 1-based fields of the detail table
  std::vector<int> master_fields;  // 1-based fields of the master, in the same order
};

// The links of the .VAL `bytes` (read from `path`, a detail table's file);
// none for a 3.x file, for a file without referential integrity and for a
// master's. kValFileCorrupt naming the file and the offset when a record
// lies past the footer or lists no field or more than 16.
Result ReadIntegrityLinks(const std::string& path, const std::vector<std::uint8_t>& bytes,
                          std::vector<IntegrityLink>* out);

// Checks a restructure of the table `family` from `old_fields` to
// `new_fields` (old fields in their places, new ones appended) against
// every link of the table: as a detail (its own .VAL) and as a master (the
// .VAL of every other table of the folder that names it). A linked field
// whose type or size changes must then have the type and size of its other
// side; otherwise kInvalidRestructOp naming the field, the link, the other
// table and its field. A link to a table that is not in the folder does not
// stop the change (there is no other side to differ from). A .VAL of the
// folder whose links cannot be read is kValFileCorrupt naming it (the
// change cannot be checked). Reads only.
Result CheckIntegrityLinks(FileSystem& fs, const FamilyFiles& family,
                           const std::vector<FieldDesc>& old_fields,
                           const std::vector<FieldDesc>& new_fields);

}  // namespace engine::restructure
