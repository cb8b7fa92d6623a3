#include "engine/table/table.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/format/block.h"
#include "engine/format/crypt.h"
#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "engine/table/blob_file.h"
#include "engine/table/family_journal.h"
#include "engine/table/paradox_lock_files.h"

namespace engine {

namespace {

// Opens and locks the .DB. A rewrite renames a new .DB over the old one, so
// the file locked may no longer be the one the name shows: try again then.
// An exclusive open also holds the Paradox lock files (paradox_lock_files.h).
// `found`, when given, is the family as found a moment before, taken for
// the first try instead of looking again.
Result OpenLocked(FileSystem& fs, const std::string& folder, const std::string& stem,
                  bool exclusive, const FamilyFiles* found, FamilyFiles* files,
                  std::unique_ptr<File>* db, std::unique_ptr<ParadoxLockHold>* lock_files) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt == 0 && found != nullptr) {
      *files = *found;
    } else {
      ENGINE_RETURN_IF_ERROR(FindFamily(fs, folder, stem, files));
    }
    if (files->db.empty())
      return Result::Error(Code::kNoSuchTable, "Table: " + files->folder + stem + ".db");
    std::unique_ptr<File> file;
    const Result opened =
        fs.Open(files->db, exclusive ? OpenMode::kReadWrite : OpenMode::kRead, &file);
    if (exclusive) {
      // A program that locks the .DB with flock() (or a record lock of a
      // kind ours does not meet) is seen as the lock files' holders are;
      // probed before our own lock, which would otherwise be found: on the
      // file just opened where the layer can, else by its path (also when
      // the open failed, so that a busy table reads as busy).
      bool held = false;
      const Result probed =
          opened.ok() ? file->LockHeldByOther(&held) : Result::Error(Code::kNotSupported);
      if (probed.code() == Code::kNotSupported) {
        ENGINE_RETURN_IF_ERROR(fs.LockHeldByOther(files->db, &held));
      } else {
        ENGINE_RETURN_IF_ERROR(probed);
      }
      if (held) return Result::Error(Code::kFileBusy, "Table: " + files->db);
    }
    ENGINE_RETURN_IF_ERROR(opened);
    Result locked = file->Lock(exclusive ? LockKind::kExclusive : LockKind::kShared);
    if (!locked.ok()) {
      if (locked.code() == Code::kFileBusy)
        return Result::Error(Code::kFileBusy, "Table: " + files->db);
      return locked;
    }
    std::unique_ptr<ParadoxLockHold> hold;
    if (exclusive)
      ENGINE_RETURN_IF_ERROR(HoldParadoxLockFiles(fs, files->folder, stem, files->db, &hold));
    bool same = false;
    ENGINE_RETURN_IF_ERROR(fs.IsSameFile(*file, files->db, &same));
    if (same) {
      *db = std::move(file);
      *lock_files = std::move(hold);
      return Result::Ok();
    }
  }
  return Result::Error(Code::kFileBusy, "Table: " + files->db);
}

// Completes or rolls back an interrupted replacement of the family, but
// only while nobody uses the table: a rewrite in progress holds the .DB's
// exclusive lock, and its temporary files must not be touched. A table
// someone else holds is refused at once when `exclusive` is asked for,
// except while its journal is there: a replacement in its renames holds the
// table for milliseconds, and is waited for (up to about two seconds) so
// that the table is then seen with its change.
// *waited tells the open that follows to allow the same wait for the end
// of the replacement, which still holds the new .DB for a moment after its
// journal is gone. *idle is set to the family when it was found at once
// with nothing to recover, and stays as it was otherwise. `seen`, when
// given, is the first look's answer.
Result RecoverIfIdle(FileSystem& fs, const std::string& folder, const std::string& stem,
                     bool exclusive, const FamilyLook* seen, bool* waited,
                     std::optional<FamilyFiles>* idle) {
  constexpr int kAttempts = 100;
  *waited = false;
  for (int attempt = 1;; ++attempt) {
    FamilyFiles files;
    std::vector<std::string> listed;
    if (attempt == 1 && seen != nullptr) {
      files = seen->files;
      listed = seen->listed;
    } else {
      ENGINE_RETURN_IF_ERROR(FindFamily(fs, folder, stem, &files, &listed));
    }
    // Only a journal or temporary files ("<stem>.~...") call for recovery;
    // without them no lock is taken, so concurrent readers never collide.
    // (Taken from the family's own listing: they begin with "<stem>.".)
    const bool leftovers = std::any_of(listed.begin(), listed.end(), [&](const std::string& n) {
      return n.size() > stem.size() + 1 && n[stem.size() + 1] == '~';
    });
    if (!leftovers) {
      if (attempt == 1) *idle = std::move(files);
      return Result::Ok();
    }
    if (files.db.empty()) {
      // A creation in progress holds the folder's creation lock; its files
      // are not leftovers.
      std::unique_ptr<FolderLock> creating;
      if (!LockFamilyCreation(fs, files.folder, files.folder + stem + ".DB", /*wait=*/false,
                              &creating)
               .ok())
        return Result::Ok();
      ENGINE_RETURN_IF_ERROR(FindFamily(fs, folder, stem, &files));
      if (files.db.empty()) return RecoverFamily(fs, files.folder, stem);
    }
    std::unique_ptr<File> probe;
    if (!fs.Open(files.db, OpenMode::kReadWrite, &probe).ok()) return Result::Ok();  // read-only
    Result locked = probe->Lock(LockKind::kExclusive);
    if (locked.ok()) {
      Result r = RecoverFamily(fs, files.folder, stem);
      (void)probe->Unlock();
      return r;
    }
    if (locked.code() != Code::kFileBusy) return Result::Ok();  // the open below decides
    const bool replacing = JournalPending(fs, files.folder, stem);
    if (replacing && attempt < kAttempts) {
      *waited = true;
      probe.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (exclusive) return Result::Error(Code::kFileBusy, "Table: " + files.db);
    return Result::Ok();  // a shared open decides below, under its own lock
  }
}

}  // namespace

// ---- Cursor ------------------------------------------------------------------

// Blocks are read in runs: when the chain goes on to the block after the
// one before, the next read takes twice as many blocks, up to kMaxRunBytes;
// a jump elsewhere starts again at one block. A table written front to back
// is so read in large pieces, a scattered chain without reading much more
// than it uses.
constexpr std::size_t kMaxRunBytes = 1u << 20;

struct RecordCursor::Rep {
  Table* table = nullptr;
  std::vector<std::uint8_t> run;  // blocks run_first, run_first + 1, ... as read
  std::uint32_t run_first = 0;
  std::uint32_t run_blocks = 0;         // blocks in `run`
  std::uint32_t run_length = 1;         // blocks the next read takes
  const std::uint8_t* block = nullptr;  // the current block, inside `run`
  std::uint64_t file_size = 0;
  std::uint16_t current = 0;      // block in memory, 0 = none yet
  std::uint16_t next = 0;         // next block to load
  std::uint16_t prev = 0;         // expected prev link of the next block
  std::uint64_t link_offset = 0;  // where `next` was read (for messages)
  int records = 0;                // records in the block in memory
  int slot = -1;
  std::uint32_t blocks_seen = 0;
  std::uint32_t records_seen = 0;
  bool done = false;

  Result Bad(std::uint64_t offset, const std::string& what) {
    done = true;
    return Result::Corrupt(Code::kFileCorrupt, table->files().db, offset, what);
  }
  Result ReadRun(std::uint32_t first);
  Result LoadNext();
};

// Reads blocks from `first` on into `run`, decrypted; the part of a block
// past the end of the file reads as zeros.
Result RecordCursor::Rep::ReadRun(std::uint32_t first) {
  const TableHeader& h = table->header();
  const std::uint32_t bs = h.block_size();
  if (first != run_first + run_blocks || run_blocks == 0) run_length = 1;
  const std::uint32_t most =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, kMaxRunBytes / bs));
  std::uint32_t count = std::min({run_length, most, std::uint32_t{h.file_blocks} - first + 1});
  const std::uint64_t offset = BlockOffset(h.header_size, bs, first);
  // Blocks that start past the end of the file are not read.
  while (count > 1 && BlockOffset(h.header_size, bs, first + count - 1) >= file_size) --count;
  const std::size_t bytes = std::size_t{count} * bs;
  const std::size_t avail =
      static_cast<std::size_t>(std::min<std::uint64_t>(bytes, file_size - offset));
  run.resize(bytes);
  run_blocks = 0;
  ENGINE_RETURN_IF_ERROR(table->db_->ReadAt(offset, run.data(), avail));
  std::memset(run.data() + avail, 0, bytes - avail);
  if (h.encrypted())
    for (std::uint32_t i = 0; i < count; ++i)
      DecryptDbBlock(run.data() + std::size_t{i} * bs, bs, h.checksum(), first + i);
  run_first = first;
  run_blocks = count;
  run_length = std::min(most, 2 * count);
  return Result::Ok();
}

Result RecordCursor::Rep::LoadNext() {
  const TableHeader& h = table->header();
  const std::uint32_t bs = h.block_size();
  if (next == 0) {
    done = true;
    if (current != h.last_block) return Bad(0x10, "block chain does not end at the last block");
    if (records_seen != h.num_records)
      return Bad(0x06, "record count does not match the records in the blocks");
    return Result::Ok();
  }
  if (next > h.file_blocks) return Bad(link_offset, "block number past the end of the file");
  if (++blocks_seen > h.used_blocks) return Bad(link_offset, "block chain loops or is too long");
  const std::uint64_t offset = BlockOffset(h.header_size, bs, next);
  if (offset >= file_size) return Bad(link_offset, "block number past the end of the file");
  // A last block cut short by an old writer is read as if zero-filled.
  const std::size_t avail =
      static_cast<std::size_t>(std::min<std::uint64_t>(bs, file_size - offset));
  if (run_blocks == 0 || next < run_first || next >= run_first + run_blocks)
    ENGINE_RETURN_IF_ERROR(ReadRun(next));
  block = run.data() + std::size_t{next - run_first} * bs;
  BlockHeader bh = DecodeBlockHeader(block);
  if (bh.prev != prev) return Bad(offset + 2, "block chain links do not match");
  int count = RecordsInBlock(bh, h.record_size, bs);
  if (count < 0) return Bad(offset + 4, "record count of the block out of range");
  if (kBlockHeaderSize + static_cast<std::size_t>(count) * h.record_size > avail)
    return Bad(offset, "block is cut short by the end of the file");
  records_seen += static_cast<std::uint32_t>(count);
  if (records_seen > h.num_records)
    return Bad(offset + 4, "blocks hold more records than the header says");
  current = next;
  prev = next;
  link_offset = offset;
  next = bh.next;
  records = count;
  slot = -1;
  return Result::Ok();
}

RecordCursor::~RecordCursor() = default;

Result RecordCursor::Next(bool* has_record) {
  Rep& r = *rep_;
  *has_record = false;
  while (!r.done) {
    if (r.current != 0 && r.slot + 1 < r.records) {
      ++r.slot;
      *has_record = true;
      return Result::Ok();
    }
    ENGINE_RETURN_IF_ERROR(r.LoadNext());
  }
  return Result::Ok();
}

Result RecordCursor::NextRecords(const std::uint8_t** records, int* count) {
  Rep& r = *rep_;
  *count = 0;
  while (!r.done) {
    if (r.current != 0 && r.slot + 1 < r.records) {
      *records = r.block + kBlockHeaderSize +
                 static_cast<std::size_t>(r.slot + 1) * r.table->header().record_size;
      *count = r.records - (r.slot + 1);
      r.slot = r.records - 1;
      return Result::Ok();
    }
    ENGINE_RETURN_IF_ERROR(r.LoadNext());
  }
  return Result::Ok();
}

const std::uint8_t* RecordCursor::record() const {
  return rep_->block + kBlockHeaderSize +
         static_cast<std::size_t>(rep_->slot) * rep_->table->header().record_size;
}
std::uint16_t RecordCursor::block() const { return rep_->current; }
int RecordCursor::slot() const { return rep_->slot; }

// ---- Table -------------------------------------------------------------------

Result Table::Open(FileSystem& fs, const std::string& folder, const std::string& name,
                   bool exclusive, const std::string& password, std::unique_ptr<Table>* out,
                   const FamilyLook* seen) {
  return OpenWith(fs, folder, name, exclusive, /*recover=*/true, password, out, seen);
}

Result Table::OpenForReading(FileSystem& fs, const std::string& folder, const std::string& name,
                             const std::string& password, std::unique_ptr<Table>* out) {
  return OpenWith(fs, folder, name, /*exclusive=*/false, /*recover=*/false, password, out);
}

Result Table::OpenWith(FileSystem& fs, const std::string& folder, const std::string& name,
                       bool exclusive, bool recover, const std::string& password,
                       std::unique_ptr<Table>* out, const FamilyLook* seen) {
  std::string stem;
  ENGINE_RETURN_IF_ERROR(CheckTableName(name, &stem));
  if (seen != nullptr && (seen->files.folder != FolderPath(folder) || seen->files.name != stem))
    seen = nullptr;
  bool waited = false;
  std::optional<FamilyFiles> idle;
  if (recover)
    ENGINE_RETURN_IF_ERROR(RecoverIfIdle(fs, folder, stem, exclusive, seen, &waited, &idle));
  std::unique_ptr<Table> t(new Table());
  t->fs_ = &fs;
  t->exclusive_ = exclusive;
  Result opened = OpenLocked(fs, folder, stem, exclusive, idle ? &*idle : nullptr, &t->files_,
                             &t->db_, &t->lock_files_);
  for (int attempt = 0; waited && opened.code() == Code::kFileBusy && attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    opened = OpenLocked(fs, folder, stem, exclusive, nullptr, &t->files_, &t->db_, &t->lock_files_);
  }
  ENGINE_RETURN_IF_ERROR(opened);
  if (!recover) {
    // Checked under the lock: a replacement in progress holds the .DB
    // exclusively, so a journal seen now belongs to one that was cut short.
    if (JournalPending(fs, t->files_.folder, stem))
      return Result::Error(Code::kFileBusy, "Table: " + t->files_.db,
                           "an interrupted change is pending; the next update completes it");
  }
  ENGINE_RETURN_IF_ERROR(ReadHeader(*t->db_, &t->header_));
  const TableHeader& h = t->header_;
  if (h.file_type != FileType::kKeyedTable && h.file_type != FileType::kTable)
    return Result::Corrupt(Code::kHeaderCorrupt, t->files_.db, 0x04, "not a table file");
  if (h.encrypted()) {
    if (password.empty()) return Result::Error(Code::kPasswordRequired, "Table: " + t->files_.db);
    if (PasswordChecksum(password) != h.checksum())
      return Result::Error(Code::kInvalidPassword, "Table: " + t->files_.db);
  }
  int offset = 0;
  bool blobs = false;
  for (const FieldDesc& f : h.fields) {
    t->offsets_.push_back(offset);
    offset += FieldWidth(f);
    blobs = blobs || IsBlob(f.type);
  }
  if (blobs) {
    std::string mb = t->files_.mb.empty() ? t->files_.folder + stem + ".mb" : t->files_.mb;
    ENGINE_RETURN_IF_ERROR(BlobReader::Open(fs, mb, h.checksum(), &t->blobs_));
  }
  *out = std::move(t);
  return Result::Ok();
}

Table::~Table() { Close(); }

void Table::Close() {
  blobs_.reset();
  if (db_) {
    (void)db_->Unlock();
    db_.reset();
  }
  lock_files_.reset();
}

// Whether identities can be trusted is a property of the file system the
// open .DB lies on; should another one come to be mounted over its folder,
// the path names a file of another device and is no longer the same file.
bool Table::IdentityTracked() {
  if (!db_) return false;
  if (identity_reliable_ < 0) identity_reliable_ = fs_->IdentityReliable(files_.db) ? 1 : 0;
  return identity_reliable_ == 1;
}

bool Table::InPlace() {
  bool same = false;
  return IdentityTracked() && fs_->IsSameFile(*db_, files_.db, &same).ok() && same;
}

TableSchema Table::schema() const {
  TableSchema s;
  s.fields = header_.fields;
  s.key_fields = header_.file_type == FileType::kKeyedTable ? header_.key_fields : 0;
  s.file_version = header_.file_version;
  s.block_kb = header_.block_kb;
  s.code_page = header_.code_page;
  s.sort_order = header_.sort_order;
  s.sort_order_name = header_.sort_order_name;
  return s;
}

Result Table::NewCursor(std::unique_ptr<RecordCursor>* out) {
  if (!db_) return Result::Error(Code::kInvalidParameter, "table is closed");
  std::unique_ptr<RecordCursor> c(new RecordCursor());
  c->rep_ = std::make_unique<RecordCursor::Rep>();
  c->rep_->table = this;
  ENGINE_RETURN_IF_ERROR(db_->Size(&c->rep_->file_size));
  c->rep_->next = header_.first_block;
  c->rep_->link_offset = 0x0E;
  *out = std::move(c);
  return Result::Ok();
}

Result Table::ReadBlob(const std::uint8_t* record, int i, std::string* out) {
  const FieldDesc& f = header_.fields[static_cast<std::size_t>(i)];
  const std::uint8_t* bytes = record + offsets_[static_cast<std::size_t>(i)];
  if (ReadInlineBlob(f, bytes, out)) return Result::Ok();
  if (!blobs_) return Result::Error(Code::kBlobFileMissing, "Table: " + files_.db);
  return blobs_->Read(f, bytes, out);
}

Result Table::CheckBlob(const std::uint8_t* record, int i) {
  const FieldDesc& f = header_.fields[static_cast<std::size_t>(i)];
  const std::uint8_t* bytes = record + offsets_[static_cast<std::size_t>(i)];
  std::string inline_blob;
  if (ReadInlineBlob(f, bytes, &inline_blob)) return Result::Ok();
  if (!blobs_) return Result::Error(Code::kBlobFileMissing, "Table: " + files_.db);
  return blobs_->Check(f, bytes);
}

Result Table::ReadValue(const std::uint8_t* record, int i, Value* out) {
  if (i < 0 || static_cast<std::size_t>(i) >= header_.fields.size())
    return Result::Error(Code::kInvalidParameter, "field number out of range");
  const FieldDesc& f = header_.fields[static_cast<std::size_t>(i)];
  const std::uint8_t* bytes = record + offsets_[static_cast<std::size_t>(i)];
  if (!IsBlob(f.type)) {
    *out = DecodeValue(f, bytes);
    return Result::Ok();
  }
  Value v;
  v.type = f.type;
  v.is_null = true;
  bool blank = true;
  for (int k = 0; k < f.size; ++k) blank = blank && bytes[k] == 0;
  if (!blank) {
    ENGINE_RETURN_IF_ERROR(ReadBlob(record, i, &v.text));
    v.is_null = false;
  }
  *out = std::move(v);
  return Result::Ok();
}

Result ReadAllRecords(Table& table, std::vector<std::string>* records) {
  std::unique_ptr<RecordCursor> cursor;
  ENGINE_RETURN_IF_ERROR(table.NewCursor(&cursor));
  records->clear();
  bool has = false;
  while (true) {
    ENGINE_RETURN_IF_ERROR(cursor->Next(&has));
    if (!has) break;
    records->emplace_back(reinterpret_cast<const char*>(cursor->record()),
                          static_cast<std::size_t>(table.record_size()));
  }
  return Result::Ok();
}

}  // namespace engine
