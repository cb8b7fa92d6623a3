// Writing Paradox files front to back: data blocks of fixed-size records
// (BlockFileWriter, for .DB and X files), whole table families
// (TableWriter: .DB, its .MB and its .PX) and new empty tables (CreateTable).
//
// Writers stream: they hold the data blocks not yet written, up to 1 MiB
// of them, written together in one piece (one such batch filling and up to
// four being written behind it; and one sub-allocated .MB block) in memory,
// plus one small entry per finished data block for the index. They write to the paths they are
// given, so a rewrite can use temporary names and rename the complete, synced files into place
// afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/header.h"
#include "engine/result.h"
#include "engine/table/family_journal.h"
#include "engine/table/table.h"

namespace engine {

class File;
class FileSystem;
class BlobWriter;

// One finished data block: what an index entry over it needs.
struct BlockSummary {
  std::string first_key;  // the first key_width bytes of its first record
  std::uint16_t block = 0;
  std::uint16_t records = 0;
};

// Writes the data blocks of one .DB or X file: full blocks chained
// 1 -> 2 -> ... -> n, tails zeroed, each block encrypted when the header
// carries a checksum. The header is written by Finish(). A file of more
// than one batch of blocks, on a file system whose files work in parallel,
// is written on a background thread while the next batch fills; a failed
// write then comes back from a later Append() or from Finish(), and the
// file is to be abandoned as after any failure.
class BlockFileWriter {
 public:
  // Creates `path` (truncating it). `header` supplies every header value
  // (raw template bytes, fields, level, block size, sort order, code page,
  // encryption, counters); the block counters and numRecords are filled in
  // by Finish(). `key_width` bytes of each block's first record are kept
  // for BlockSummary (0: none).
  static Result Create(FileSystem& fs, const std::string& path, const TableHeader& header,
                       std::size_t key_width, std::unique_ptr<BlockFileWriter>* out);
  // The header Finish writes for a file of `header` given `records`
  // records (its bytes in out->raw; the file then has out->used_blocks
  // blocks after them), the update time aside. Fails as Create or an
  // Append would refuse the file (a header that cannot be encoded,
  // kRecordTooBig), I/O aside.
  static Result FinishedHeader(const TableHeader& header, std::uint64_t records, TableHeader* out);
  ~BlockFileWriter();
  BlockFileWriter(const BlockFileWriter&) = delete;
  BlockFileWriter& operator=(const BlockFileWriter&) = delete;

  // Appends one record of header.record_size bytes. kRecordTooBig when the
  // file would need more than 65535 blocks.
  Result Append(const std::uint8_t* record);
  std::uint32_t records() const;

  // Records built in place: *room gets the place of the next record in the
  // block being filled and *count how many records fit there (at least
  // one). Commit(n) then appends the first n of them (n <= *count), as n
  // calls of Append would. Room fails as Append does; nothing but Room may
  // come between Room and Commit.
  Result Room(std::uint8_t** room, std::size_t* count);
  void Commit(std::size_t n);

  // The header Finish() will write; values changed here before Finish()
  // (autoInc, counters) are written with it.
  TableHeader& header();

  // Writes the last block and the header (with numRecords, usedBlocks,
  // fileBlocks, maxBlocks, firstBlock, lastBlock, firstFreeBlock 0 and the
  // current update time) and syncs the file. *final_header (may be null)
  // gets the header as written; *blocks (may be null) one summary per block
  // in chain order.
  Result Finish(TableHeader* final_header, std::vector<BlockSummary>* blocks);

 private:
  BlockFileWriter() = default;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// The files a TableWriter creates. px must be set for a keyed table, mb for
// one with blob fields unless existing_mb; both are ignored otherwise.
struct TablePaths {
  std::string db;
  std::string px;
  std::string mb;
  // The blob fields' pointers lead into an existing .MB that is kept as it
  // is: no blob file is written (mb stays empty) and PutBlob is refused.
  bool existing_mb = false;
};

// Writes a complete table family.
class TableWriter {
 public:
  // `header` is the new .DB header: a template (usually the old table's
  // header) with the new `fields` and `key_fields` set; every byte of it the
  // engine does not interpret is kept. `px_template` (may be null) is the
  // old .PX header whose own bytes (block size, counters) are kept.
  // Fails with kInvalidFieldDesc / kRecordTooBig for a field list the
  // format cannot hold, or an I/O error; nothing is left behind then.
  static Result Create(FileSystem& fs, const TableHeader& header, const TableHeader* px_template,
                       const TablePaths& paths, std::unique_ptr<TableWriter>* out);
  ~TableWriter();  // removes the files when Finish() has not succeeded
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // Fills blob field `i` (0-based) of `record` from `data` (the blob's stored
  // bytes), writing it to the new .MB when it does not fit the leader.
  Result PutBlob(int i, std::string_view data, std::uint8_t* record);

  // Declares that the records come in the order of the table's sort order,
  // already checked by the caller (an existing table with the same key
  // bytes, or a sort on the sort order's keys): for a national sort order
  // that is not plain byte order, so Append then takes them as they come
  // instead of checking their byte order.
  void KeepSourceKeyOrder();

  // Sets the family offset k the new .PX's stamp keeps (0 unless set; see
  // engine/table/family_counters.h).
  void SetFamilyOffset(std::uint8_t k);

  // Appends a record (header.record_size bytes, blob fields already filled
  // by PutBlob). Records of a keyed table must come in ascending key order
  // (memcmp of the key bytes): an equal key is kKeyViolation, a lower one
  // kInvalidParameter. Records may not be appended after Finish().
  Result Append(const std::uint8_t* record);

  // Records built in place, without a copy: *room gets the place of the
  // next record in the .DB's block being filled and *count how many records
  // fit there (at least one); Commit(n) appends the first n of them
  // (n <= *count) with the checks and the failures of n calls of Append.
  // Nothing but Room may come between Room and Commit.
  Result Room(std::uint8_t** room, std::size_t* count);
  Result Commit(std::size_t n);

  // Writes the last blocks and headers (autoInc raised to the largest
  // autoincrement value written), builds the .PX for a keyed table, writes
  // the .MB header, and syncs every file.
  Result Finish();

  // The .DB header as written by Finish().
  const TableHeader& final_header() const;

 private:
  TableWriter() = default;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Creates a new empty table `name` in `folder`: the .DB, an empty .PX when
// keyed, a header-only .MB when it has blob fields. The files are written
// under temporary names and put in place through the family journal (.DB
// first); the remains of an earlier creation that was cut short (journal,
// temporary files, no .DB) are dropped first. A failure removes what it made. schema.file_version 0
// chooses the lowest level the field types need (at least level 4, the
// first that records the code page); schema.block_kb 0 chooses the block
// size and raises the level as engine/table/table_shape.h says (2 KiB or
// the smallest larger size that holds one record; level 7 for 16 and 32
// KiB and for a primary key too wide for 4 KiB index blocks). Fails, creating nothing, with
// kInvalidParameter (bad name), kTableExists (a .DB of that name exists in
// any case), kFieldLimit (no field or more than 255), kInvalidFieldName
// (empty name or longer than 25 characters), kNameNotUnique (two fields of
// one name, compared without case), kInvalidFieldDesc (size not valid for
// the type, or a blob field in the key, or more than 16 key fields),
// kInvalidFieldType (a type the chosen level cannot hold), kRecordTooBig
// (naming the table and the record's size: no block holds it).
Result CreateTable(FileSystem& fs, const std::string& folder, const std::string& name,
                   const TableSchema& schema);

// Writes further files of a new table (its secondary indexes) from its
// complete, synced temporary .DB and .PX (`px_path` empty for a table
// without key), each under a scratch name "<stem>.~..." in the folder, and
// appends one rename (scratch name -> final name, both names inside the
// folder) per file. On failure it removes what it wrote.
using NewFamilyFiles = std::function<Result(const std::string& db_path, const std::string& px_path,
                                            std::vector<FamilyRename>* renames)>;

// CreateTable whose family also holds the files `more` writes: the table and
// those files appear together or not at all, whatever fails or stops the
// process; a failure of `more` fails the creation, creating nothing.
Result CreateTable(FileSystem& fs, const std::string& folder, const std::string& name,
                   const TableSchema& schema, const NewFamilyFiles& more);

}  // namespace engine
