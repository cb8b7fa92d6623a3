// Table is one open Paradox table family: its .DB header and field list, a
// streaming cursor over its records, and its blob file.
//
// States:
//
//   (none) --Table::Open(shared)-----> open shared    (OS read lock on .DB)
//   (none) --Table::Open(exclusive)--> open exclusive (OS write lock on .DB)
//   open   --Close() or destructor---> closed (lock released, files closed)
//
// A shared open coexists with other shared opens; an exclusive open
// coexists with nothing. Both fail at once with kFileBusy ("Table is busy.")
// when they conflict with another holder, in this process or another. An
// exclusive open is also refused while another process holds any lock (a
// record lock of any kind or range, or a flock) on the folder's Paradox lock
// files (PDOXUSRS.LCK, PARADOX.LCK) or the table's T.LCK, and holds those
// present under an exclusive lock until it is closed, so that Paradox
// programs keep out meanwhile; they are never written (paradox_lock_files.h).
// One thread at a time; a Table and its cursors must not be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/format/header.h"
#include "engine/format/value.h"
#include "engine/result.h"
#include "engine/table/family.h"

namespace engine {

class File;
class FileSystem;
class BlobReader;
class ParadoxLockHold;

// A table's structure as callers see it.
struct TableSchema {
  std::vector<FieldDesc> fields;
  int key_fields = 0;             // the first key_fields fields form the key
  std::uint8_t file_version = 0;  // kLevel30 ... kLevel7; 0 = choose (CreateTable)
  std::uint8_t block_kb = 0;      // 1, 2, 4, 8, 16, 32; 0 = choose (CreateTable)
  std::uint16_t code_page = 1252;
  std::uint8_t sort_order = 0x4C;  // collation ID
  std::string sort_order_name = "DBWINUS0";
};

// Walks the records of a table in chain order, with a run of consecutive
// blocks (up to 1 MiB) in memory.
class RecordCursor {
 public:
  ~RecordCursor();
  RecordCursor(const RecordCursor&) = delete;
  RecordCursor& operator=(const RecordCursor&) = delete;

  // Moves to the next record: *has_record = false at the end. Fails with
  // kFileCorrupt naming the .DB and the offset when the chain is damaged
  // (block number past the end of the file, a loop, prev links that do not
  // match, a bad record count, more or fewer records than the header says).
  // After a failure the cursor stays at the end.
  Result Next(bool* has_record);

  // Moves past the current record and the rest of its block to the records
  // that follow it in the chain, as many as are left in their block: *count
  // gets how many (0 at the end), *records the first of them, record_size()
  // bytes each, valid until the next move. The cursor is then at the last of
  // them. Fails as Next() does.
  Result NextRecords(const std::uint8_t** records, int* count);

  // The current record (record_size() bytes); valid until the next Next().
  const std::uint8_t* record() const;
  // The block that holds the current record, and its 0-based slot there.
  std::uint16_t block() const;
  int slot() const;

 private:
  friend class Table;
  RecordCursor() = default;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

class Table {
 public:
  // Opens table `name` (without extension, or with ".db") in `folder`.
  // First completes or rolls back an interrupted family replacement (only
  // when its journal or temporary files exist and nobody holds the table,
  // so a rewrite in progress is never disturbed). The .DB
  // is found whatever the case of its name. `password` is needed only for
  // an encrypted table. Fails with kInvalidParameter (bad name),
  // kNoSuchTable (no .DB), kFileBusy (lock conflict), kHeaderCorrupt
  // (damaged header; names the file), kPasswordRequired (encrypted, no
  // password), kInvalidPassword, kBlobFileMissing (blob fields but no .MB),
  // kMemoCorrupt, kNameNotUnique (two family files differ only in case) or
  // an I/O error. *out is untouched on failure.
  // With `seen`, a look at the family the caller took just before (and
  // after which it changed nothing there) is the first one the open goes
  // by; a look of another folder or table name is not taken.
  static Result Open(FileSystem& fs, const std::string& folder, const std::string& name,
                     bool exclusive, const std::string& password, std::unique_ptr<Table>* out,
                     const FamilyLook* seen = nullptr);
  // A shared open that never writes, for listings and checks: it repairs
  // nothing, and a family with an interrupted replacement pending (its
  // journal is there) is refused with kFileBusy ("an interrupted change is
  // pending; the next update completes it") instead of read half-replaced.
  static Result OpenForReading(FileSystem& fs, const std::string& folder, const std::string& name,
                               const std::string& password, std::unique_ptr<Table>* out);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Releases the lock and closes every file. Idempotent.
  void Close();
  // True while the open .DB is still the file its path names: false once
  // it was removed or another file was renamed over it (or it is closed),
  // and always false on a file system that cannot tell
  // (FileSystem::IdentityReliable), so that the table is opened again.
  bool InPlace();
  // Whether InPlace can be true at all for this table: false on a file
  // system that cannot tell (asked once per open table).
  bool IdentityTracked();

  const TableHeader& header() const { return header_; }
  const std::vector<FieldDesc>& fields() const { return header_.fields; }
  int key_fields() const { return header_.key_fields; }
  std::uint32_t record_count() const { return header_.num_records; }
  int record_size() const { return header_.record_size; }
  std::uint8_t file_version() const { return header_.file_version; }
  std::uint32_t block_size() const { return header_.block_size(); }
  bool exclusive() const { return exclusive_; }
  // The schema as CreateTable would take it back.
  TableSchema schema() const;
  const FamilyFiles& files() const { return files_; }
  // Byte offset of field `i` (0-based) in a record.
  int field_offset(int i) const { return offsets_[static_cast<std::size_t>(i)]; }

  // A cursor over every record in chain order.
  Result NewCursor(std::unique_ptr<RecordCursor>* out);

  // Decodes field `i` (0-based) of `record`. Blob fields are read from the
  // .MB (kMemoCorrupt naming the .MB when the pointer is bad).
  Result ReadValue(const std::uint8_t* record, int i, Value* out);

  // The stored bytes of blob field `i` of `record`.
  Result ReadBlob(const std::uint8_t* record, int i, std::string* out);

  // ReadBlob's checks of the pointer of blob field `i` of `record`, reading
  // no blob data.
  Result CheckBlob(const std::uint8_t* record, int i);

 private:
  Table() = default;
  friend class RecordCursor;
  FileSystem* fs_ = nullptr;
  FamilyFiles files_;
  TableHeader header_;
  std::vector<int> offsets_;
  std::unique_ptr<File> db_;
  std::unique_ptr<BlobReader> blobs_;
  std::unique_ptr<ParadoxLockHold> lock_files_;  // exclusive opens only
  bool exclusive_ = false;
  int identity_reliable_ = -1;  // FileSystem::IdentityReliable of the .DB, once asked; -1 before
  static Result OpenWith(FileSystem& fs, const std::string& folder, const std::string& name,
                         bool exclusive, bool recover, const std::string& password,
                         std::unique_ptr<Table>* out, const FamilyLook* seen = nullptr);
};

// Reads every record of the open table into memory (small tables, tests).
Result ReadAllRecords(Table& table, std::vector<std::string>* records);

}  // namespace engine
