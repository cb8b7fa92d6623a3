// The Windows file system: handles from CreateFileW, positioned ReadFile and
// WriteFile, FlushFileBuffers, LockFileEx, and MoveFileExW for every
// replacement.
//
// Paths. The engine's paths are 8-bit strings; on Windows each byte is a
// Windows-1252 character (the code page of the definition file's table
// names and of the program's own texts), turned into UTF-16 at this layer
// (by windows_text.h, which the program's other Windows code shares).
// Names the system gives back (folder listings) come back the same
// way; a character outside the code page becomes "?", which no table name
// holds, so such a file is never taken for part of a family. File names are
// compared without case by the system itself, as the engine compares them.
//
// Sharing. Every file is opened with FILE_SHARE_READ | FILE_SHARE_WRITE |
// FILE_SHARE_DELETE: other programs may read and write the tables beside
// this one, as they may on Linux, and a file this process has open can
// still be renamed or replaced by it. A program that opened a file without
// sharing makes the open fail; that is kFileBusy ("in use by another
// program"), never a wait.
//
// Locks. Windows byte-range locks (LockFileEx) are mandatory: a locked range
// cannot be read or written through another handle. The engine's table lock
// is advisory, so File::Lock locks one byte far past the end of any real
// file (offset 2^62), where it keeps other lockers out without keeping
// readers out. Locks belong to the handle, so two opens of one file
// conflict inside one process too, as the open-file-description locks of the
// POSIX layer do. File::LockRange locks the bytes asked for themselves (length
// 0: every byte from the offset on), as Paradox programs lock their lock
// files on Windows, so that they see it. LockHeldByOther probes
// with an exclusive lock over every byte, held for the time of two calls: it fails when anybody
// holds any lock on the file (the Paradox lock files hold the locks of the programs that have the
// tables open).
//
// Durability. Windows has no fsync of a folder. What the family journal
// (engine/table/family_journal.h) needs from a replacement is: the new
// file's bytes are on the disk before its rename (File::Sync is
// FlushFileBuffers, which on NTFS also commits the file's metadata: its
// size and its entry in the folder); the rename happens whole or not at all
// after a power cut; and it is on the disk before the next step is taken.
// NTFS logs every change of a folder's entries in its journal and replays
// or undoes it on the next mount, so a rename within one volume is either
// done or not done after a power cut, never half done; MoveFileExW with
// MOVEFILE_WRITE_THROUGH does not return until the move is on the disk
// (Microsoft's documentation of MoveFileEx). So Rename here is durable when
// it returns, and SyncDir has nothing left to do. The journal then holds on
// NTFS: a journal file synced before the first rename, renames that either
// happened or did not, and a roll-forward on the next open. FAT and exFAT
// volumes keep no log: a power cut during a rename can leave a folder that
// only chkdsk repairs, on Windows as on Linux. A folder on a network share
// gets what the server's file system gives.
//
// Listings. ListDirPrefix answers from a listing it keeps of the folder for
// as long as two signs say the folder's entries are unchanged: the
// system's change notification for the folder's names
// (FindFirstChangeNotificationW, FILE_NOTIFY_CHANGE_FILE_NAME and
// DIR_NAME: an entry created, removed or renamed, by any program) has not
// fired, and the folder's creation and last-write times are those it had
// when it was read. The times are taken, then the notification armed (or
// armed again), then the folder read, so that a change during the read
// shows at the next lookup. Each sign covers the other's gap: Windows
// updates a folder's times only at its clock's tick (about 16 ms), so two
// changes within a tick leave them alone, while the notification fires
// at once; Wine learns of changes through inotify in its server, a moment
// later, while its times are the Linux ones, exact to the nanosecond; and a
// folder removed and made again under its name has new times, whatever
// became of the notification of the old one. A change through this layer
// (a file created, a rename, a removal) drops its folder's listing at once
// as well. Folders on network drives and shares are read afresh every
// time: a server need not tell of other clients' changes. At most 64
// folders are kept; the 65th drops the others.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/executor.h"
#include "engine/io/file_system.h"
#include "engine/io/windows_text.h"

namespace engine {

namespace {

// Where File::Lock puts its byte: beyond any file the engine handles.
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 62;

// Reads and writes go down in pieces a DWORD can count.
constexpr std::size_t kPieceBytes = std::size_t{1} << 30;

Result ErrorResult(DWORD error, Code fallback, const std::string& path) {
  Code code = fallback;
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      code = Code::kNoDiskSpace;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      code = Code::kFileNoAccess;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      code = Code::kNoSuchFile;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Result::Error(Code::kFileBusy, "File: " + path, "in use by another program");
    default:
      break;
  }
  return Result::Error(code, "File: " + path, SystemText(error));
}

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

class WindowsFile final : public File {
 public:
  WindowsFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsFile() override { CloseHandle(handle_); }  // closing releases its locks
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

  Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) override {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      OVERLAPPED ov = At(offset);
      DWORD got = 0;
      if (!ReadFile(handle_, p, static_cast<DWORD>(std::min(n, kPieceBytes)), &got, &ov)) {
        const DWORD error = GetLastError();
        if (error != ERROR_HANDLE_EOF) return ErrorResult(error, Code::kReadError, path_);
        got = 0;
      }
      if (got == 0)
        return Result::Error(Code::kReadError, "File: " + path_, "unexpected end of file");
      p += got;
      n -= got;
      offset += got;
    }
    return Result::Ok();
  }

  Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      OVERLAPPED ov = At(offset);
      DWORD put = 0;
      if (!WriteFile(handle_, p, static_cast<DWORD>(std::min(n, kPieceBytes)), &put, &ov))
        return ErrorResult(GetLastError(), Code::kWriteError, path_);
      if (put == 0) return Result::Error(Code::kWriteError, "File: " + path_, "nothing written");
      p += put;
      n -= put;
      offset += put;
    }
    return Result::Ok();
  }

  Result Size(std::uint64_t* size) override {
    LARGE_INTEGER value;
    if (!GetFileSizeEx(handle_, &value))
      return ErrorResult(GetLastError(), Code::kReadError, path_);
    *size = static_cast<std::uint64_t>(value.QuadPart);
    return Result::Ok();
  }

  Result Truncate(std::uint64_t size) override {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end))
      return ErrorResult(GetLastError(), Code::kWriteError, path_);
    return Result::Ok();
  }

  Result Sync() override {
    if (!FlushFileBuffers(handle_)) {
      const DWORD error = GetLastError();
      // A handle without write access has nothing of its own to flush.
      if (error == ERROR_ACCESS_DENIED && !writable_) return Result::Ok();
      return ErrorResult(error, Code::kWriteError, path_);
    }
    return Result::Ok();
  }

  Result Lock(LockKind kind) override {
    OVERLAPPED ov = At(kLockOffset);
    const DWORD flags =
        LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (locked_) {
      OVERLAPPED held = At(kLockOffset);
      (void)UnlockFileEx(handle_, 0, 1, 0, &held);
      locked_ = false;
    }
    if (!LockFileEx(handle_, flags, 0, 1, 0, &ov)) {
      const DWORD error = GetLastError();
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return Result::Error(Code::kFileBusy, "Table: " + path_);
      return ErrorResult(error, Code::kFileLocked, path_);
    }
    locked_ = true;
    return Result::Ok();
  }

  // A range is locked as Paradox programs lock it on Windows, with the
  // system's own (mandatory) byte-range lock, so that they see it.
  Result LockRange(std::uint64_t offset, std::uint64_t length, LockKind kind) override {
    if (length == 0) length = ~std::uint64_t{0} - offset;  // every byte from `offset` on
    OVERLAPPED ov = At(offset);
    const DWORD flags =
        LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(handle_, flags, 0, static_cast<DWORD>(length & 0xFFFFFFFFu),
                    static_cast<DWORD>(length >> 32), &ov)) {
      const DWORD error = GetLastError();
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return Result::Error(Code::kFileBusy, "Table: " + path_);
      return ErrorResult(error, Code::kFileLocked, path_);
    }
    ranges_.push_back({offset, length});
    return Result::Ok();
  }

  Result Unlock() override {
    Result result = Result::Ok();
    for (const auto& [offset, length] : ranges_) {
      OVERLAPPED ov = At(offset);
      if (!UnlockFileEx(handle_, 0, static_cast<DWORD>(length & 0xFFFFFFFFu),
                        static_cast<DWORD>(length >> 32), &ov) &&
          result.ok())
        result = ErrorResult(GetLastError(), Code::kFileLocked, path_);
    }
    ranges_.clear();
    if (locked_) {
      OVERLAPPED ov = At(kLockOffset);
      if (!UnlockFileEx(handle_, 0, 1, 0, &ov) && result.ok())
        result = ErrorResult(GetLastError(), Code::kFileLocked, path_);
      locked_ = false;
    }
    return result;
  }

  Result LockHeldByOther(bool*) override { return Result::Error(Code::kNotSupported); }
  const std::string& path() const override { return path_; }
  HANDLE handle() const { return handle_; }
  void SetWritable() { writable_ = true; }

 private:
  HANDLE handle_;
  std::string path_;
  bool locked_ = false;                                          // the whole-file lock's byte
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // offset, length
  bool writable_ = false;
};

// The creation lock of one folder: a named mutex whose name is made from
// the folder's full path in upper case, so that every process that names
// the folder in any spelling meets the same one. The system releases it
// when its holder ends. A mutex lets its owning thread in again, so the
// process keeps the folders it holds as well and refuses a second holder
// of its own.
class WindowsFolderLock final : public FolderLock {
 public:
  WindowsFolderLock(HANDLE mutex, std::wstring key) : mutex_(mutex), key_(std::move(key)) {}
  ~WindowsFolderLock() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    std::lock_guard lock(HeldMutex());
    Held().erase(key_);
  }
  WindowsFolderLock(const WindowsFolderLock&) = delete;
  WindowsFolderLock& operator=(const WindowsFolderLock&) = delete;

  static std::mutex& HeldMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::set<std::wstring>& Held() {
    static std::set<std::wstring> held;
    return held;
  }

 private:
  HANDLE mutex_;
  std::wstring key_;
};

// FNV-1a 64 of the UTF-16 units, for a mutex name of bounded length.
std::wstring FolderKey(const std::wstring& full) {
  std::uint64_t hash = 1469598103934665603ull;
  for (wchar_t c : full) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t text[17];
  for (int i = 15; i >= 0; --i) {
    text[i] = L"0123456789abcdef"[hash & 0xF];
    hash >>= 4;
  }
  text[16] = 0;
  return text;
}

// ASCII letters in lower case, as the engine compares names.
std::string AsciiLowerName(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lower;
}

// The full path of `dir` without a separator at its end (but for a root),
// and the key it is kept under: the same in upper case, so that every
// spelling of the folder meets one listing. False when the system cannot
// say.
bool FolderKeys(const std::string& dir, std::wstring* full, std::wstring* key) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n =
      GetFullPathNameW(Wide(dir.empty() ? "." : dir).c_str(), MAX_PATH * 4, buffer, nullptr);
  if (n == 0 || n >= MAX_PATH * 4) return false;
  full->assign(buffer, n);
  std::replace(full->begin(), full->end(), L'/', L'\\');
  while (full->size() > 3 && full->back() == L'\\') full->pop_back();
  *key = *full;
  CharUpperBuffW(key->data(), static_cast<DWORD>(key->size()));
  return true;
}

// The folder's creation and last-write times; false when it cannot be
// asked.
bool FolderTimes(const std::wstring& full, std::uint64_t* created, std::uint64_t* written) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &data)) return false;
  *created =
      (std::uint64_t{data.ftCreationTime.dwHighDateTime} << 32) | data.ftCreationTime.dwLowDateTime;
  *written = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
             data.ftLastWriteTime.dwLowDateTime;
  return true;
}

// Whether the folder lies where its changes are all seen: not on a network
// drive or share.
bool Keepable(const std::wstring& full) {
  if (full.size() < 3 || full[1] != L':') return false;  // a share (\\server\...) or a device
  const std::wstring root = full.substr(0, 3);
  return GetDriveTypeW(root.c_str()) != DRIVE_REMOTE;
}

// The listings kept for ListDirPrefix (see the top of the file).
// Thread-safe.
class Listings {
 public:
  using Reader = Result (*)(const std::string& dir, const std::string& prefix,
                            std::vector<std::string>* names);

  Listings() = default;
  ~Listings() { Clear(); }
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  // The entries of `dir` whose names begin with `prefix` without ASCII
  // letter case: from the kept listing, or read by `read` (and kept).
  Result Find(const std::string& dir, const std::string& prefix, Reader read,
              std::vector<std::string>* names) {
    std::wstring full, key;
    if (!FolderKeys(dir, &full, &key)) return read(dir, prefix, names);
    std::lock_guard lock(mutex_);
    auto it = by_dir_.find(key);
    std::uint64_t created = 0, written = 0;
    const bool timed = FolderTimes(full, &created, &written);
    if (it != by_dir_.end()) {
      Listing& listing = it->second;
      const DWORD fired = WaitForSingleObject(listing.change, 0);
      if (fired == WAIT_TIMEOUT && timed && created == listing.created &&
          written == listing.written)
        return Answer(listing, prefix, names);
      // Read again, the notification armed first (a notification that has
      // not fired is armed still).
      if (timed && (fired == WAIT_TIMEOUT ||
                    (fired == WAIT_OBJECT_0 && FindNextChangeNotification(listing.change)))) {
        listing.created = created;
        listing.written = written;
        const Result r = Fill(dir, read, &listing);
        if (r.ok()) return Answer(listing, prefix, names);
      }
      Drop(it);
      it = by_dir_.end();
    }
    if (!timed || !Keepable(full)) return read(dir, prefix, names);
    if (by_dir_.size() >= kMaxFolders) Clear();
    const HANDLE change = FindFirstChangeNotificationW(
        full.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
    if (change == INVALID_HANDLE_VALUE) return read(dir, prefix, names);
    Listing listing;
    listing.change = change;
    listing.created = created;
    listing.written = written;
    const Result r = Fill(dir, read, &listing);
    if (!r.ok()) {
      FindCloseChangeNotification(change);
      return r;
    }
    return Answer(by_dir_.emplace(key, std::move(listing)).first->second, prefix, names);
  }

  // Drops the listing of the folder that holds `path`, which this layer
  // has just created, renamed or removed.
  void Forget(const std::string& path) {
    std::wstring full, key;
    if (!FolderKeys(path, &full, &key)) {
      std::lock_guard lock(mutex_);
      Clear();
      return;
    }
    const std::size_t cut = key.find_last_of(L'\\');
    if (cut == std::wstring::npos) return;
    key.resize(cut == 2 ? 3 : cut);  // "C:\\x" is in the root "C:\\"
    std::lock_guard lock(mutex_);
    auto it = by_dir_.find(key);
    if (it != by_dir_.end()) Drop(it);
  }

 private:
  static constexpr std::size_t kMaxFolders = 64;

  struct Listing {
    HANDLE change = INVALID_HANDLE_VALUE;                      // the folder's change notification
    std::uint64_t created = 0;                                 // its creation time when it was read
    std::uint64_t written = 0;                                 // its last-write time then
    std::vector<std::pair<std::string, std::string>> entries;  // lower-case name, name; sorted
  };

  static Result Fill(const std::string& dir, Reader read, Listing* listing) {
    std::vector<std::string> names;
    const Result r = read(dir, "", &names);
    if (!r.ok()) return r;
    listing->entries.clear();
    listing->entries.reserve(names.size());
    for (std::string& name : names) listing->entries.emplace_back(AsciiLowerName(name), name);
    std::sort(listing->entries.begin(), listing->entries.end());
    return Result::Ok();
  }

  static Result Answer(const Listing& listing, const std::string& prefix,
                       std::vector<std::string>* names) {
    names->clear();
    const std::string lower = AsciiLowerName(prefix);
    auto it = std::lower_bound(listing.entries.begin(), listing.entries.end(),
                               std::make_pair(lower, std::string()));
    for (; it != listing.entries.end() && it->first.compare(0, lower.size(), lower) == 0; ++it)
      names->push_back(it->second);
    return Result::Ok();
  }

  void Drop(std::map<std::wstring, Listing>::iterator it) {
    FindCloseChangeNotification(it->second.change);
    by_dir_.erase(it);
  }

  void Clear() {
    for (auto& [key, listing] : by_dir_) FindCloseChangeNotification(listing.change);
    by_dir_.clear();
  }

  std::mutex mutex_;
  std::map<std::wstring, Listing> by_dir_;
};

class WindowsLayer final : public FileSystem {
 public:
  Result Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    const std::wstring wide = Wide(path);
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
      case OpenMode::kRead:
        break;
      case OpenMode::kReadWrite:
        access |= GENERIC_WRITE;
        break;
      case OpenMode::kCreateNew:
        access |= GENERIC_WRITE;
        disposition = CREATE_NEW;
        break;
      case OpenMode::kCreateTruncate:
        access |= GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
      case OpenMode::kCreateScratch:
        // Kept in the cache rather than written out, as it is removed soon.
        access |= GENERIC_WRITE;
        disposition = CREATE_NEW;
        attributes = FILE_ATTRIBUTE_TEMPORARY;
        break;
    }
    if (mode == OpenMode::kCreateTruncate) {
      const DWORD existing = GetFileAttributesW(wide.c_str());
      if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return Result::Error(Code::kUnknownFile, "File: " + path, "a symbolic link");
    }
    HANDLE handle =
        CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
        return Result::Error(Code::kTableExists, "File: " + path,
                             "a file or link of that name is in the way");
      if (error == ERROR_ACCESS_DENIED && IsDir(path))
        return Result::Error(Code::kUnknownFile, "File: " + path, "not a regular file");
      return ErrorResult(error, mode == OpenMode::kRead ? Code::kReadError : Code::kWriteError,
                         path);
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      CloseHandle(handle);
      return Result::Error(Code::kUnknownFile, "File: " + path, "not a regular file");
    }
    if (disposition != OPEN_EXISTING) listings_.Forget(path);
    auto file = std::make_unique<WindowsFile>(handle, path);
    if (mode != OpenMode::kRead) file->SetWritable();
    *out = std::move(file);
    return Result::Ok();
  }

  // MOVEFILE_WRITE_THROUGH: durable when it returns (see the top of the
  // file). The target is replaced whole; a target another program has open
  // without FILE_SHARE_DELETE makes it fail (kFileBusy or kFileNoAccess).
  // A virus scanner or an indexer that opens a file just written keeps it
  // from being renamed for a moment: such a failure is tried again a few
  // times (0.3 s in all) before it is reported.
  Result Rename(const std::string& from, const std::string& to) override {
    const std::wstring wide_from = Wide(from), wide_to = Wide(to);
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 1;; ++attempt) {
      if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        listings_.Forget(from);
        listings_.Forget(to);
        return Result::Ok();
      }
      error = GetLastError();
      if (attempt > 5 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) break;
      Sleep(static_cast<DWORD>(20 * attempt));
    }
    const bool target = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                        error == ERROR_ALREADY_EXISTS;
    return ErrorResult(error, Code::kWriteError, target && IsFile(from) ? to : from);
  }

  Result Remove(const std::string& path) override {
    if (!DeleteFileW(Wide(path).c_str()))
      return ErrorResult(GetLastError(), Code::kWriteError, path);
    listings_.Forget(path);
    return Result::Ok();
  }

  // Renames are durable when they return and a synced file's entry is on
  // the disk with it; a missing folder is still an error, as on Linux.
  Result SyncDir(const std::string& dir) override {
    if (!dir.empty() && !IsDir(dir))
      return Result::Error(Code::kWriteError, "File: " + dir, "no such folder");
    return Result::Ok();
  }

  Result LockFolder(const std::string& dir, std::unique_ptr<FolderLock>* out) override {
    const std::wstring wide = Wide(dir.empty() ? "." : dir);
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(wide.c_str(), MAX_PATH * 4, full, nullptr);
    if (n == 0 || n >= MAX_PATH * 4) return ErrorResult(GetLastError(), Code::kDirNoAccess, dir);
    std::wstring key(full, n);
    while (key.size() > 3 && (key.back() == L'\\' || key.back() == L'/')) key.pop_back();
    std::replace(key.begin(), key.end(), L'/', L'\\');
    CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    const Result busy = Result::Error(Code::kFileBusy, "Directory: " + dir,
                                      "another process is creating a table there");
    std::lock_guard lock(WindowsFolderLock::HeldMutex());
    if (WindowsFolderLock::Held().count(key) != 0) return busy;
    const std::wstring name = L"AtualizaMerkalo.folder." + FolderKey(key);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Global\\" + name).c_str());
    if (mutex == nullptr) mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
    if (mutex == nullptr) return ErrorResult(GetLastError(), Code::kFileLocked, dir);
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      CloseHandle(mutex);
      return busy;
    }
    WindowsFolderLock::Held().insert(key);
    *out = std::make_unique<WindowsFolderLock>(mutex, key);
    return Result::Ok();
  }

  Result ListDir(const std::string& dir, std::vector<std::string>* names) override {
    return ReadFolder(dir, "", names);
  }

  Result ListDirPrefixFiles(const std::string& folder, const std::string& prefix,
                            std::vector<std::string>* names, std::vector<bool>* regular) override {
    return ListDirPrefixByIsFile(*this, folder, prefix, names, regular);
  }

  Result ListDirPrefix(const std::string& dir, const std::string& prefix,
                       std::vector<std::string>* names) override {
    return listings_.Find(dir, prefix, &ReadFolderByPrefix, names);
  }

  Result GetAttributes(const std::string& path, FileAttributes* out) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
      return ErrorResult(GetLastError(), Code::kReadError, path);
    FileAttributes a;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      a.kind = FileAttributes::Kind::kLink;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      a.kind = FileAttributes::Kind::kDirectory;
    } else {
      a.kind = FileAttributes::Kind::kFile;
    }
    *out = a;
    return Result::Ok();
  }

  Result LockHeldByOther(const std::string& path, bool* held) override {
    *held = false;
    HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      // Opened by a program that shares it with nobody: that is a hold too.
      if (GetLastError() == ERROR_SHARING_VIOLATION) *held = true;
      return Result::Ok();
    }
    OVERLAPPED ov = At(0);
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &ov)) {
      (void)UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &ov);
    } else if (GetLastError() == ERROR_LOCK_VIOLATION) {
      *held = true;
    }
    CloseHandle(handle);
    return Result::Ok();
  }

  // Files have no owner or mode the engine keeps: the folder's permissions
  // decide, as for any new file there.
  Result SetAttributes(const std::string& path, const FileAttributes& attributes) override {
    (void)path;
    (void)attributes;
    return Result::Ok();
  }
  std::uint32_t NewFileMode() override { return 0644; }

  bool ReplacesOpenFiles() override { return false; }

  // The background writer's writes run on the process's threads.
  bool Schedule(std::function<void()> job) override {
    return ThreadExecutor().Schedule(std::move(job));
  }

  // Every file has a handle of its own and no state is shared.
  bool FilesWorkInParallel() override { return true; }

  bool IsFile(const std::string& path) override {
    const DWORD a = GetFileAttributesW(Wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  bool IsDir(const std::string& path) override {
    const DWORD a = GetFileAttributesW(Wide(path.empty() ? "." : path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  Result IsSameFile(File& file, const std::string& path, bool* same) override {
    auto* windows = dynamic_cast<WindowsFile*>(&file);
    if (windows == nullptr) {
      *same = true;
      return Result::Ok();
    }
    BY_HANDLE_FILE_INFORMATION a, b;
    if (!GetFileInformationByHandle(windows->handle(), &a))
      return ErrorResult(GetLastError(), Code::kReadError, file.path());
    HANDLE other = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        *same = false;
        return Result::Ok();
      }
      return ErrorResult(error, Code::kReadError, path);
    }
    const bool got = GetFileInformationByHandle(other, &b) != 0;
    const DWORD error = GetLastError();
    CloseHandle(other);
    if (!got) return ErrorResult(error, Code::kReadError, path);
    *same = a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
            a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    return Result::Ok();
  }

 private:
  // The entries of `dir` whose names begin with `prefix` (the system
  // compares without case).
  static Result ReadFolder(const std::string& dir, const std::string& prefix,
                           std::vector<std::string>* names) {
    std::string pattern = dir.empty() ? std::string(".") : dir;
    if (pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += prefix + "*";
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW(Wide(pattern).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    names->clear();
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) {
        // An empty match; but a folder that is not there is an error.
        if (IsFolder(dir)) return Result::Ok();
      }
      return Result::Error(Code::kDirNoAccess, "Directory: " + dir, SystemText(error));
    }
    do {
      std::string name = Narrow(found.cFileName);
      // The pattern also matches short (8.3) names; keep only entries whose
      // own name has the prefix.
      if (name == "." || name == "..") continue;
      if (!prefix.empty() && !HasPrefix(name, prefix)) continue;
      names->push_back(std::move(name));
    } while (FindNextFileW(find, &found));
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES)
      return Result::Error(Code::kDirNoAccess, "Directory: " + dir, SystemText(error));
    return Result::Ok();
  }

  // ReadFolder, but for a prefix holding wildcard characters, which would
  // widen the pattern: then every entry is read and filtered here.
  static Result ReadFolderByPrefix(const std::string& dir, const std::string& prefix,
                                   std::vector<std::string>* names) {
    if (prefix.find_first_of("*?<>\"") == std::string::npos) return ReadFolder(dir, prefix, names);
    std::vector<std::string> all;
    const Result r = ReadFolder(dir, "", &all);
    names->clear();
    if (!r.ok()) return r;
    for (std::string& name : all)
      if (HasPrefix(name, prefix)) names->push_back(std::move(name));
    return Result::Ok();
  }

  static bool IsFolder(const std::string& dir) {
    const DWORD a = GetFileAttributesW(Wide(dir.empty() ? "." : dir).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  static bool HasPrefix(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (lower(name[i]) != lower(prefix[i])) return false;
    }
    return true;
  }

  Listings listings_;
};

}  // namespace

FileSystem& NativeFileSystem() {
  static WindowsLayer fs;
  return fs;
}

// No close is put off on Windows.
void WaitForBackgroundCloses() {}

}  // namespace engine
