// Secondary indexes of a Paradox table. Each index is a pair of files beside
// the table: an X file, itself a small table holding for every record the
// indexed field values, the record's primary key and the number of the data
// block that holds the record, sorted on all but the block number; and a Y
// file, the X file's primary index (laid out like a .PX over the X blocks).
//
// Naming: a maintained, ascending, case-sensitive, non-unique index on one
// field whose name equals the field's name lives in T.Xnn/T.Ynn (nn = the
// field number, two hexadecimal digits); every other index lives in
// T.XGn/T.YGn (n = 0, 1, ... in creation order) and carries its name in the
// X header. The .DB records nothing about its indexes: they are found by
// looking for these files (names compared without regard to case).
//
// Only tables with a primary key get maintained secondary indexes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/result.h"

namespace engine {

class FileSystem;
class Table;
struct TableSchema;

// What an index is on. Field numbers are 1-based numbers of the .DB fields.
struct IndexDefinition {
  std::string name;               // the index's name (for T.Xnn: the field's name)
  std::vector<int> fields;        // indexed fields, in key order (1 to 16 of them)
  bool descending = false;        // all fields sorted in descending order
  bool unique = false;            // no two records share the indexed values
  bool case_insensitive = false;  // Alpha values compared without regard to case
};

// One secondary index as found beside a table.
struct SecondaryIndexFiles {
  IndexDefinition definition;
  std::string x_path;      // folder + the X file's name as found on disk
  std::string y_path;      // folder + the Y file's name as found on disk
  bool maintained = true;  // file type 5/8; non-maintained ones (3/6) are rebuilt on use
};

// Finds the secondary indexes of table `table_name` (without extension) in
// `folder` (ending in "/") and reads each definition from its X header.
// An index built before one of its fields changed type or size is listed
// with its definition (it is out of date; a rebuild makes it current). The
// X header names each indexed field as well as numbering it: where the
// number now points to a field of another name (a stale index that
// outlived a change of the table's fields), the field is the one of that
// name and type. Fails with kHeaderCorrupt naming the file and offset when
// an X header is not sound, kIndexCorrupt when an X file has no Y file,
// kIndexOutOfDate when it indexes a field the table lacks (by number, or by
// name: naming the index and the field), a named field now of another
// type, or its locator fields do not fit the table's key; *out is
// untouched on failure. A table without indexes
// gives an empty list.
Result FindSecondaryIndexes(FileSystem& fs, const std::string& folder,
                            const std::string& table_name, std::vector<SecondaryIndexFiles>* out);

// Creates index `definition` on the existing table and fills it from the
// table's records. Fails, creating nothing, with kNoSuchTable, kNotIndexed
// (table without primary key), kIndexExists (an index of that name, or the
// field index of that field, exists), kFieldNotFound, kInvalidFieldType
// (a field type that cannot be indexed: blobs), kKeyViolation (unique index
// over duplicate values, see CheckNewSecondaryIndex) or an I/O error. A
// descending or unique index needs a level-7 table: kNotSupported otherwise
// (RaiseTableLevel in engine/restructure/restructure.h raises a table).
Result CreateSecondaryIndex(FileSystem& fs, const std::string& folder,
                            const std::string& table_name, const IndexDefinition& definition);

// CreateSecondaryIndex on `table`, which the caller holds open exclusively.
Result CreateSecondaryIndex(FileSystem& fs, Table& table, const IndexDefinition& definition);

// Creates table `name` in `folder` as CreateTable does (table_writer.h), with
// the secondary indexes `indexes` (field numbers of `schema`), as one family
// replacement: whatever fails or stops the process, either the table
// appears with every index, or nothing appears. Fails, creating nothing,
// with CreateTable's errors or CreateSecondaryIndex's (kNotIndexed,
// kFieldNotFound, kInvalidFieldType, kNotSupported, kIndexExists when two
// definitions share a name or a field index).
Result CreateTableWithIndexes(FileSystem& fs, const std::string& folder, const std::string& name,
                              const TableSchema& schema,
                              const std::vector<IndexDefinition>& indexes);

// Every check CreateSecondaryIndex makes on `table` but the table's level,
// writing nothing: a unique index over records that repeat its values is
// kKeyViolation naming the index, the table, how many records repeat a
// value and the first such value. Lets a caller raise the table's level for
// a descending or unique index only when the index can then be made.
Result CheckNewSecondaryIndex(FileSystem& fs, Table& table, const IndexDefinition& definition);

// Removes the X/Y pair of the index named `index_name` (compared without
// case; for a field index its field's name). kNoSuchIndex when absent.
Result DropSecondaryIndex(FileSystem& fs, const std::string& folder, const std::string& table_name,
                          const std::string& index_name);

// Reads the index back and compares it with the table's records: one X
// record per table record holding its indexed values, key and block number,
// in index order, Y entries matching the X blocks, and the counters that
// tie X and Y to the table (engine/table/family_counters.h). kIndexOutOfDate when
// the index does not describe the data, kIndexCorrupt / kHeaderCorrupt when
// a file is not sound; the message names the file.
Result CheckSecondaryIndex(FileSystem& fs, const std::string& folder, const std::string& table_name,
                           const SecondaryIndexFiles& index);

// CheckSecondaryIndex against `table`, which the caller holds open. The
// sort behind the check spills scratch files named `scratch_stem` + ".~s..."
// (empty: beside the table), removed before it returns.
Result CheckSecondaryIndex(FileSystem& fs, Table& table, const SecondaryIndexFiles& index,
                           const std::string& scratch_stem = {});

// CheckSecondaryIndex for several indexes of a table the caller holds
// open, their reading started at once: on a file system whose files work in
// parallel (FileSystem::FilesWorkInParallel) each X file and the table's
// records for each index are read and digested on the file system's
// threads (FileSystem::Schedule) while the caller goes on; elsewhere
// nothing starts early and each Check does all its work then. The results
// are the same either way. `table` must outlive this object and is only
// read meanwhile (its header and its files' names).
class SecondaryIndexChecks {
 public:
  SecondaryIndexChecks(FileSystem& fs, Table& table, std::vector<SecondaryIndexFiles> indexes,
                       std::string scratch_stem = {});
  // Waits for any reading still going on.
  ~SecondaryIndexChecks();
  SecondaryIndexChecks(const SecondaryIndexChecks&) = delete;
  SecondaryIndexChecks& operator=(const SecondaryIndexChecks&) = delete;

  // CheckSecondaryIndex(fs, table, indexes[i], scratch_stem): waits for the
  // reading of index i, then checks what is left (the order of the X
  // records by sorting the table's when the two sides differ, the headers,
  // the Y file). Once for each i.
  Result Check(std::size_t i);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// CheckSecondaryIndex for every maintained index of the table (a
// non-maintained one may lag behind: it is rebuilt when used); `password`
// opens an encrypted table.
Result CheckSecondaryIndexes(FileSystem& fs, const std::string& folder,
                             const std::string& table_name, const std::string& password = {});

// One index file written under a temporary name, to be renamed over
// `final_path` once the rewritten table is in place.
struct IndexFileReplacement {
  std::string temp_path;
  std::string final_path;
};

// For a table rewrite: builds a fresh X/Y pair for each of `indexes` (as
// found by FindSecondaryIndexes on the old family) from the complete new
// data file `db_path` and its primary index `px_path` (both written and
// synced, field numbers unchanged; the files are read directly, so they
// may carry temporary names), writing each pair to `temp_stem` + the old
// file's extension (".X02", ".XG0", ...), complete and synced. Appends one
// rename per file to `out`. Every index is rebuilt from the new records,
// out of date or not, maintained or not, and keeps its name, fields, flags
// and kind (file type); its counters tie it to the new files
// (engine/table/family_counters.h). An index whose field no longer exists or can
// no longer be indexed gets no entry: its old files must be removed. A
// unique index over values that are no longer unique fails with
// kKeyViolation. On failure every temporary file written is removed again
// and `out` is untouched.
//
// A maintained index of a keyed table whose X records keep their fields
// (types and sizes) is written from its old X file in that file's order,
// each record given the block that now holds its key, without a sort; the
// old file is checked on the way (strictly in index order under the new
// table's sort order, and the same X records, as a set, as the new table
// gives), and when a check fails the index is sorted afresh. Either way the
// files written are the same. Where `fs`'s files work in parallel, such
// indexes are written on threads of `fs` (FileSystem::Schedule), each
// beside the walk of the new table that checks it; progress is reported on
// the calling thread.
//
// Where `fs` would not keep the files anyway (FileSystem::CreateUnwritten:
// the plan's overlay), and the records cannot change the outcome (no index
// is unique or under a sort order the engine does not know, and each fits
// the format with the table's number of records), the files are made
// there holding only their headers: the outcome is the one the build would
// have had, at the cost of reading headers only.
Result BuildSecondaryIndexFiles(FileSystem& fs, const std::string& db_path,
                                const std::string& px_path,
                                const std::vector<SecondaryIndexFiles>& indexes,
                                const std::string& temp_stem,
                                std::vector<IndexFileReplacement>* out);

// Rebuilds every secondary index of the table in place from its current
// records (each pair written under a temporary name, then renamed over the
// old one). Used after a table has been rewritten outside a restructure.
Result RebuildSecondaryIndexes(FileSystem& fs, const std::string& folder,
                               const std::string& table_name, const std::string& password = {});

}  // namespace engine
