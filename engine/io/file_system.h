// File and FileSystem are the one seam through which the engine touches the
// disk. The POSIX implementation is the real one; tests replace it with a
// layer that fails the N-th call or stops the process there.
//
// All paths are plain 8-bit byte strings as the operating system takes them.
// Every function reports failure as a Result (never throws); `errno`-based
// failures map to kNoSuchFile, kFileNoAccess, kNoDiskSpace, kReadError or
// kWriteError with the path and the system's error text as context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/result.h"

namespace engine {

enum class LockKind { kShared, kExclusive };

// One open file. Not thread-safe; owned by whoever opened it.
class File {
 public:
  virtual ~File() = default;
  // Reads exactly `n` bytes at `offset`; a short read is kReadError (the
  // caller checks sizes first, so a short read means the file changed).
  virtual Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) = 0;
  virtual Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) = 0;
  virtual Result Size(std::uint64_t* size) = 0;
  virtual Result Truncate(std::uint64_t size) = 0;
  virtual Result Sync() = 0;
  // Takes an advisory whole-file lock that conflicts with other opens of the
  // same file, in this process too (open-file-description locks). Fails at
  // once with kFileBusy when another holder conflicts; never waits.
  virtual Result Lock(LockKind kind) = 0;
  virtual Result Unlock() = 0;
  virtual const std::string& path() const = 0;
};

enum class OpenMode {
  kRead,            // existing file, read only
  kReadWrite,       // existing file
  kCreateNew,       // create; fails with kTableExists when the path exists
  kCreateTruncate,  // create or truncate
  kCreateScratch    // create or truncate a scratch file: read back, never synced, then removed
};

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
  // The entries of `dir` whose names begin with `prefix`, compared without
  // ASCII letter case, in no particular order; fails as ListDir. By default
  // a filtered ListDir. The POSIX layer answers from a listing it keeps for
  // as long as the kernel reports no change of the folder's entries, so a
  // file that appears, disappears or is renamed is seen at once.
  virtual Result ListDirPrefix(const std::string& dir, const std::string& prefix,
                               std::vector<std::string>* names);
  // True when `path` exists and is a regular file (a folder does not count).
  virtual bool IsFile(const std::string& path) = 0;
  virtual bool IsDir(const std::string& path) = 0;
  // Sets *same to whether `path` still names the file `file` has open (the
  // same inode); false when the path is gone. Lets an open that has just
  // taken a lock notice that a rewrite renamed a new file into place.
  // Layers that cannot tell report true.
  virtual Result IsSameFile(File& file, const std::string& path, bool* same) {
    (void)file;
    (void)path;
    *same = true;
    return Result::Ok();
  }
};

// The process-wide POSIX file system. Never null.
FileSystem& DefaultFileSystem();

// The POSIX file system itself, whatever DefaultFileSystem is set to: for
// lookups outside the engine's own work, which tests do not fault.
FileSystem& PosixFileSystem();

// Replaces the file system used by the engine when none is passed explicitly
// (tests install a fault-injecting one); nullptr restores the POSIX one.
void SetDefaultFileSystem(FileSystem* fs);

}  // namespace engine
