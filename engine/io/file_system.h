// File and FileSystem are the one seam through which the engine touches the
// disk. The POSIX and Windows implementations are the real ones; tests replace it with a
// layer that fails the N-th call or stops the process there.
//
// All paths are plain 8-bit byte strings: as the operating system takes
// them on Linux; on Windows each byte is a Windows-1252 character, turned
// into UTF-16 by the Windows layer.
// Every function reports failure as a Result (never throws); `errno`-based
// failures map to kNoSuchFile, kFileNoAccess, kNoDiskSpace, kReadError or
// kWriteError with the path and the system's error text as context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/result.h"

namespace engine {

class Executor;

enum class LockKind { kShared, kExclusive };

// One open file. Not thread-safe; owned by whoever opened it.
class File {
 public:
  virtual ~File() = default;
  // Reads exactly `n` bytes at `offset`; a short read is kReadError (the
  // caller checks sizes first, so a short read means the file changed).
  virtual Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) = 0;
  // ReadAt for a reader that can do with fewer bytes (the first bytes of a
  // file, where a header usually ends): reads `n` bytes at `offset` (no
  // more than the file holds from there) or, on a layer that holds less of
  // the file (the plan's overlay), what it holds of them, and sets *got to
  // how many. Layers that hold whole files read all `n`.
  virtual Result ReadUpTo(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) {
    *got = n;
    return ReadAt(offset, buf, n);
  }
  virtual Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) = 0;
  virtual Result Size(std::uint64_t* size) = 0;
  virtual Result Truncate(std::uint64_t size) = 0;
  virtual Result Sync() = 0;
  // Takes an advisory whole-file lock that conflicts with other opens of the
  // same file, in this process too (open-file-description locks). Fails at
  // once with kFileBusy when another holder conflicts; never waits.
  virtual Result Lock(LockKind kind) = 0;
  // A byte-range lock, as Paradox programs take them in their lock files:
  // `length` bytes from `offset` (the range may lie past the end of the
  // file), or with `length` 0 every byte from `offset` on, however far the
  // file grows. It conflicts with every other open's lock on a byte of the
  // range (on Windows such locks are mandatory: other opens can neither
  // read nor write those bytes meanwhile). A layer that cannot lock ranges
  // locks the whole file, which conflicts with at least as much. Fails at
  // once with kFileBusy on a conflict; never waits.
  virtual Result LockRange(std::uint64_t offset, std::uint64_t length, LockKind kind) = 0;
  // Releases every lock this open holds on the file, whole or ranges.
  virtual Result Unlock() = 0;
  // Sets *held as FileSystem::LockHeldByOther does for the file itself,
  // while this open holds no lock on it; kNotSupported where the layer
  // tells it only by path (and for a file opened through a symbolic
  // link), so that the caller asks FileSystem::LockHeldByOther then.
  virtual Result LockHeldByOther(bool* held) = 0;
  virtual const std::string& path() const = 0;
};

// A lock held on a folder for as long as the object lives (see
// FileSystem::LockFolder).
class FolderLock {
 public:
  virtual ~FolderLock() = default;
};

// Scratch files (everything the engine writes before renaming it into
// place) are created with kCreateNew: exclusively, without following a
// symbolic link (so that a planted link or a stray file is never written
// through), and private to the process's user (mode 0600) until
// SetAttributes gives them the mode of the file they replace, so that the
// rewrite of a private table is never readable by others on the way. They
// are all named "<stem>.~<anything>" beside their table's .DB, which is what
// RemoveTemporaryFiles clears (family_journal.h).
enum class OpenMode {
  kRead,            // existing file, read only
  kReadWrite,       // existing file
  kCreateNew,       // create, mode 0600; fails with kTableExists when the path exists (a link too)
  kCreateTruncate,  // create or truncate; a symbolic link is refused
  kCreateScratch    // as kCreateNew, for a file read back, never synced, then removed
};

// What lstat() says of a path: the entry itself, a link is not followed.
struct FileAttributes {
  enum class Kind { kFile, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;
  bool known_owner = false;  // mode, uid and gid below are known
  std::uint32_t mode = 0;    // permission bits (07777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Every call is abstract: a layer says what each one does, or derives from
// FileSystemWrapper (file_system_wrapper.h) and passes on what it leaves
// alone.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) = 0;
  virtual Result Rename(const std::string& from, const std::string& to) = 0;
  virtual Result Remove(const std::string& path) = 0;
  // Makes completed renames and creations in `dir` durable.
  virtual Result SyncDir(const std::string& dir) = 0;
  // Names (not paths) of the entries of `dir`, in no particular order.
  virtual Result ListDir(const std::string& dir, std::vector<std::string>* names) = 0;
  // The entry `path` itself (kNoSuchFile when there is none). Layers that
  // cannot tell links report what IsFile / IsDir see, owner unknown.
  virtual Result GetAttributes(const std::string& path, FileAttributes* out) = 0;
  // The entries of `dir` whose names begin with `prefix`, compared without
  // ASCII letter case, in no particular order; fails as ListDir. Layers
  // that keep no listing answer with ListDirByPrefix below. The POSIX layer
  // answers from a listing it keeps for as long as a stat() of the folder
  // shows it unchanged (listing_cache.h), so a file that appears,
  // disappears or is renamed is seen at once.
  virtual Result ListDirPrefix(const std::string& dir, const std::string& prefix,
                               std::vector<std::string>* names) = 0;
  // ListDirPrefix of the folder `folder` (ending in '/'), and in *regular
  // whether each name found is a regular file as IsFile(folder + name)
  // tells. Layers that keep no kinds answer with ListDirPrefixByIsFile
  // below; the POSIX layer tells them from its kept listing where it can.
  virtual Result ListDirPrefixFiles(const std::string& folder, const std::string& prefix,
                                    std::vector<std::string>* names,
                                    std::vector<bool>* regular) = 0;
  // ListDirPrefix of `dir` for each of `prefixes`: (*names)[i] holds the
  // entries of prefixes[i]. Here one ListDirPrefix each; the POSIX layer
  // answers them all from one look at its kept listing.
  virtual Result ListDirPrefixes(const std::string& dir, const std::vector<std::string>& prefixes,
                                 std::vector<std::vector<std::string>>* names);
  // Gives the regular file `path` (a link is not followed) the owner, group
  // and mode of `attributes` (owner and group only where they differ) and
  // makes that durable. kFileNoAccess when the process may not. Layers that
  // do not know owners do nothing.
  virtual Result SetAttributes(const std::string& path, const FileAttributes& attributes) = 0;
  // Gives the regular file `to` every extended attribute of `from` (links
  // are not followed), POSIX ACLs included (they are the attributes
  // system.posix_acl_access and system.posix_acl_default), and removes
  // those `to` has and `from` has not; call it after SetAttributes, whose
  // mode would otherwise change an ACL's mask. Attributes that `to` already
  // has with the same value are left alone, so a security label the system
  // gave the new file is not written again. kFileNoAccess naming the
  // attribute when one cannot be set (the file system or the process does
  // not allow it); nothing is undone then. Layers that do not know
  // attributes do nothing.
  virtual Result CopyExtendedAttributes(const std::string& from, const std::string& to) {
    (void)from;
    (void)to;
    return Result::Ok();
  }
  // For a writer whose file need not hold its data, on a layer that would
  // not keep what is written to it anyway (the plan's overlay holding files
  // in part, overlay_file_system.h): creates `path` as kCreateNew would, a
  // file of `size` bytes of which the layer knows only the first, `head`,
  // and sets *made. A read past `head` then fails as a read of a part the
  // layer did not hold. Every other layer creates nothing and sets *made
  // to false.
  virtual Result CreateUnwritten(const std::string& path, const std::vector<std::uint8_t>& head,
                                 std::uint64_t size, bool* made) {
    (void)path;
    (void)head;
    (void)size;
    *made = false;
    return Result::Ok();
  }
  // Sets *held to whether another holder has any lock on the file `path`:
  // a record lock of any kind on any range, or a flock(). Only probes: the
  // file is opened for reading, never written.
  virtual Result LockHeldByOther(const std::string& path, bool* held) = 0;
  // The permission bits a file created by this process would get when
  // nothing else decides: 0666 less the umask.
  virtual std::uint32_t NewFileMode() = 0;
  // True when `path` exists and is a regular file (a folder does not count).
  virtual bool IsFile(const std::string& path) = 0;
  virtual bool IsDir(const std::string& path) = 0;
  // False when a file this process has open cannot be renamed over or
  // removed (Windows: a replacement by MoveFileExW fails while the target
  // has an open handle, whatever its share mode). A rewrite then closes the
  // table it replaces just before renaming its new family into place.
  virtual bool ReplacesOpenFiles() = 0;
  // True when files opened through this layer may be used on different
  // threads at the same time, each file by one thread at a time. The POSIX
  // layer allows it; a layer that counts, records or buffers calls across
  // files does not.
  virtual bool FilesWorkInParallel() = 0;
  // Takes the folder's creation lock: at most one holder at a time, in this
  // process or another; it goes with the holder when that process ends.
  // Fails at once with kFileBusy when somebody else holds it; never waits.
  virtual Result LockFolder(const std::string& dir, std::unique_ptr<FolderLock>* out) = 0;
  // Whether IsSameFile can be trusted for files in the folder of `path`:
  // false where the file system may report a replaced file's identity for
  // the file now under its name (FUSE, network file systems, overlayfs), so
  // that a caller opens the file again instead of trusting an open one.
  virtual bool IdentityReliable(const std::string& path) {
    (void)path;
    return true;
  }
  // Sets *same to whether `path` still names the file `file` has open (the
  // same inode); false when the path is gone. Lets an open that has just
  // taken a lock notice that a rewrite renamed a new file into place.
  virtual Result IsSameFile(File& file, const std::string& path, bool* same) = 0;
  // Runs `job` once, on a thread of the layer's or before returning, or
  // refuses it (false): the work that need not hold up its caller (the
  // background writer's writes, the POSIX layer's closes and write-backs)
  // goes through here, so that a test layer decides where it runs. See
  // Executor (executor.h); the POSIX layer answers with ThreadExecutor().
  [[nodiscard]] virtual bool Schedule(std::function<void()> job) = 0;
};

// What ListDirPrefix answers from `fs`'s ListDir: its entries filtered by
// `prefix` without ASCII letter case. For layers that keep no listing.
Result ListDirByPrefix(FileSystem& fs, const std::string& dir, const std::string& prefix,
                       std::vector<std::string>* names);

// What ListDirPrefixFiles answers from `fs`'s ListDirPrefix and IsFile.
Result ListDirPrefixByIsFile(FileSystem& fs, const std::string& folder, const std::string& prefix,
                             std::vector<std::string>* names, std::vector<bool>* regular);

// The file system the layers above the engine use: the platform's own unless
// SetDefaultFileSystem installed another. Never null. It is process-wide so
// that the plan (an in-memory overlay) and the fault tests can put their
// own layer under a whole run, which reaches the disk in many places
// (tables, scripts, the definition file, the log), without every layer
// passing a file system along. Engine functions themselves take theirs as
// an argument.
FileSystem& DefaultFileSystem();

// The platform's own file system, whatever DefaultFileSystem is set to: for
// lookups outside the engine's own work, which tests do not fault. The
// POSIX layer (posix_file_system.cpp) on Linux, the Windows layer
// (windows_file_system.cpp) on Windows.
FileSystem& NativeFileSystem();

// The POSIX file system itself (Linux only; NativeFileSystem there).
FileSystem& PosixFileSystem();

// A POSIX file system of its own whose jobs (Schedule, and its closes and
// write-backs) go to `executor`, which outlives it; PosixFileSystem() uses
// ThreadExecutor(). For tests of the paths without threads.
std::unique_ptr<FileSystem> NewPosixFileSystem(Executor& executor);

// Waits until the POSIX layer has closed every file it handed to its
// background closer: files of 4 MiB or more whose name was already gone
// (renamed over or removed) when they were closed, since closing one frees
// its blocks, which is not worth waiting for. Their blocks are free when
// this returns. Nobody has to call it: the process's exit waits as well.
void WaitForBackgroundCloses();

// Replaces the file system used by the engine when none is passed explicitly
// (tests install a fault-injecting one); nullptr restores the platform's own.
void SetDefaultFileSystem(FileSystem* fs);

}  // namespace engine
