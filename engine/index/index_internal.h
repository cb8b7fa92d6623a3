// Pieces shared by the secondary index builder and checker: the layout of
// X records, their sort order, the X and Y headers, and a checked walk over
// the blocks of an X file.
//
// X record of a keyed table:
//   indexed fields   same type and size as in the .DB, in index order
//   key fields       the record's primary key, as in the .DB
//   "Blk Num"        Short (data coding): the .DB block holding the record
// The X key is everything but "Blk Num"; records are sorted on it.
//
// X header, beyond a data file's usual values:
//   15 u8  number of the first indexed field      2B-2C 00 FF
//   2E u8  the .DB's byte 2E                      2F u8  the .PX's byte 2C
//   55 u8  flags at level 7: 01 case-insensitive, 10 descending, 20 unique
//   64 u16 highest field-number entry + 1
//   field numbers: the .DB numbers of the indexed fields (| 0x8000 when
//   descending), then the X positions m+1, m+2, ... of the other fields
//   index name (T.XGn only) after the sort-order name
// Y header: a .PX over the X blocks; 2C = the X file's 2D; 2 KiB blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/header.h"
#include "engine/index/secondary_index.h"
#include "engine/result.h"
#include "engine/table/record_sorter.h"

namespace engine {

class FileSystem;
class Table;
struct BlockSummary;

namespace index_internal {

constexpr char kBlockFieldName[] = "Blk Num";
constexpr std::uint8_t kFlagCaseInsensitive = 0x01;
constexpr std::uint8_t kFlagDescending = 0x10;
constexpr std::uint8_t kFlagUnique = 0x20;
constexpr std::uint8_t kYBlockKb = 2;
constexpr std::size_t kMaxIndexFields = 16;

struct XLayout {
  std::vector<FieldDesc> fields;    // X fields: indexed, key, "Blk Num"
  std::vector<int> source_offsets;  // offset in the table record of each field but "Blk Num"
  std::vector<int> widths;          // width of each field but "Blk Num"
  std::vector<bool> fold;           // compared without case (Alpha, case-insensitive index)
  int indexed = 0;                  // number of indexed fields
  int indexed_width = 0;            // bytes of the indexed fields
  int key_width = 0;                // bytes of the X key (all but "Blk Num")
  int record_size = 0;              // key_width + 2
  bool descending = false;
};

// The X layout of `definition` on the table whose header is `db`. Fails
// with kNotIndexed (no primary key), kFieldNotFound, kInvalidFieldType
// (blob field), kInvalidParameter (no field, too many, one twice); the
// message names `table`.
Result MakeLayout(const TableHeader& db, const IndexDefinition& definition,
                  const std::string& table, XLayout* out);

// Builds the X record of table record `record`, held in data block `block`.
void MakeXRecord(const XLayout& layout, const std::uint8_t* record, std::uint16_t block,
                 std::uint8_t* out);

// Orders X records (negative, 0, positive) on their X key.
int CompareX(const XLayout& layout, const std::uint8_t* a, const std::uint8_t* b);
// True when the indexed values of two X records are the same.
bool SameIndexedValues(const XLayout& layout, const std::uint8_t* a, const std::uint8_t* b);

// Headers of a fresh X and Y file for `definition` on the table `db`, whose
// .PX header byte 2C is `px_stamp`.
TableHeader MakeXHeader(const TableHeader& db, std::uint8_t px_stamp, const XLayout& layout,
                        const IndexDefinition& definition, bool composite,
                        const std::string& file_name);
TableHeader MakeYHeader(const TableHeader& db, const TableHeader& x, bool composite,
                        const std::string& file_name);

// X records in index order, sorted with bounded memory; run files are
// named `temp_stem` + ".~s0", ".~s1", ... beside the table.
class SortedXRecords : public RecordSorter {
 public:
  static constexpr std::size_t kSortMemoryBytes = 8u << 20;

  // `layout` must outlive the sorter.
  SortedXRecords(FileSystem& fs, const XLayout& layout, const std::string& temp_stem,
                 std::size_t memory_bytes = kSortMemoryBytes)
      : RecordSorter(
            fs, temp_stem + ".~s", static_cast<std::size_t>(layout.record_size),
            [&layout](const std::uint8_t* a, const std::uint8_t* b) {
              return CompareX(layout, a, b);
            },
            memory_bytes) {}
};

// Reads every record of the data file `db_path` and gives its X record for
// `layout` to `sorter`, then finishes the sorter.
Result CollectSorted(FileSystem& fs, const std::string& db_path, const XLayout& layout,
                     SortedXRecords* sorter);

// Walks the data blocks of the X (or any data) file at `path` in chain
// order, checking the header and every link, calling `visit` for each
// record with its block number. `blocks` (may be null) gets one summary per
// block, with the first `key_width` bytes of its first record; a file whose
// records are shorter than `key_width` is refused (kHeaderCorrupt).
Result WalkXFile(FileSystem& fs, const std::string& path, TableHeader* header,
                 std::size_t key_width,
                 const std::function<Result(const std::uint8_t*, std::uint16_t)>& visit,
                 std::vector<BlockSummary>* blocks);

}  // namespace index_internal
}  // namespace engine
