// FaultyFileSystem wraps another engine::FileSystem and injects faults into
// the operations that reach the disk. It counts the operations of the kinds a
// test arms and, at the N-th one, makes it fail with an errno-like code, ends
// the process there with _exit() (a crash, for forked children), or calls a
// hook first (to hold a process mid-way). A test loops N = 1, 2, ... until
// the whole operation succeeds without the fault having fired.
//
// The wrapped file system and this one must outlive every File opened
// through it. Not thread-safe: the engine runs on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/file_system.h"

namespace testing_support {

// Kinds of operation that can be counted and faulted; combine with |.
enum FsOp : unsigned {
  kFsOpen = 1u << 0,
  kFsRead = 1u << 1,
  kFsWrite = 1u << 2,
  kFsTruncate = 1u << 3,
  kFsSync = 1u << 4,
  kFsRename = 1u << 5,
  kFsRemove = 1u << 6,
  kFsSyncDir = 1u << 7,
  kFsListDir = 1u << 8,
  // Every kind that changes what is on disk.
  kFsMutating = kFsWrite | kFsTruncate | kFsSync | kFsRename | kFsRemove | kFsSyncDir,
  kFsAll = (1u << 9) - 1,
};

// "open", "read", ... for messages and traces.
const char* FsOpName(FsOp op);

// Exit status of a process ended by an injected crash.
constexpr int kCrashExitStatus = 86;

// The engine code an injected errno turns into for an operation of kind
// `op`: EIO is kReadError for opens in read mode, reads and directory listings
// and kWriteError otherwise; ENOSPC is kNoDiskSpace; EACCES and EPERM are
// kFileNoAccess; ENOENT is kNoSuchFile.
engine::Code CodeForErrno(FsOp op, int error, bool read_only_open = false);

class FaultyFileSystem : public engine::FileSystem {
 public:
  enum class Action {
    kNone,  // count only
    kFail,  // the operation fails without touching the disk
    kExit,  // _exit(kCrashExitStatus) before the operation
    kCall,  // the hook runs, then the operation goes ahead
  };

  // Called with the kind and path of the operation that fires.
  using Hook = std::function<void(FsOp op, const std::string& path)>;

  explicit FaultyFileSystem(engine::FileSystem& base);
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  // Arms a fault at the `nth` (1-based) operation of a kind in `kinds`,
  // counting from now. With `sticky` every later operation of those kinds
  // fails as well (a disk that stays full); otherwise only the one does.
  void FailAt(unsigned kinds, std::uint64_t nth, int error, bool sticky = false);
  void ExitAt(unsigned kinds, std::uint64_t nth);
  void CallAt(unsigned kinds, std::uint64_t nth, Hook hook);
  // Counts operations of `kinds` from now on without injecting anything.
  void CountOnly(unsigned kinds);
  // Stops injecting; the counters keep counting the armed kinds.
  void Disarm();

  // Operations of the armed kinds seen since the last arming call.
  std::uint64_t count() const { return count_; }
  // True once the armed fault has fired.
  bool fired() const { return fired_; }
  // Kind and path of the operation at which the fault fired.
  FsOp fired_op() const { return fired_op_; }
  const std::string& fired_path() const { return fired_path_; }

  engine::FileSystem& base() { return base_; }

  engine::Result Open(const std::string& path, engine::OpenMode mode,
                      std::unique_ptr<engine::File>* out) override;
  engine::Result Rename(const std::string& from, const std::string& to) override;
  engine::Result Remove(const std::string& path) override;
  engine::Result SyncDir(const std::string& dir) override;
  engine::Result ListDir(const std::string& dir, std::vector<std::string>* names) override;
  engine::Result LockFolder(const std::string& dir,
                            std::unique_ptr<engine::FolderLock>* out) override {
    return base_.LockFolder(dir, out);
  }
  engine::Result GetAttributes(const std::string& path, engine::FileAttributes* out) override {
    return base_.GetAttributes(path, out);
  }
  engine::Result SetAttributes(const std::string& path,
                               const engine::FileAttributes& attributes) override {
    return base_.SetAttributes(path, attributes);
  }
  bool IsFile(const std::string& path) override { return base_.IsFile(path); }
  bool IsDir(const std::string& path) override { return base_.IsDir(path); }
  // Hands the wrapped file to the wrapped file system.
  engine::Result IsSameFile(engine::File& file, const std::string& path, bool* same) override;

  // Called by the files this layer hands out: ok to go ahead, or the
  // injected error. Public for the file wrapper only.
  engine::Result Before(FsOp op, const std::string& path, bool read_only_open = false);

 private:
  void Arm(unsigned kinds, std::uint64_t nth, Action action);

  engine::FileSystem& base_;
  unsigned kinds_ = 0;
  std::uint64_t nth_ = 0;
  std::uint64_t count_ = 0;
  Action action_ = Action::kNone;
  int error_ = 0;
  bool sticky_ = false;
  Hook hook_;
  bool fired_ = false;
  FsOp fired_op_ = kFsOpen;
  std::string fired_path_;
};

// Installs `fs` as the engine's default file system for the scope.
class ScopedDefaultFileSystem {
 public:
  explicit ScopedDefaultFileSystem(engine::FileSystem* fs) { engine::SetDefaultFileSystem(fs); }
  ~ScopedDefaultFileSystem() { engine::SetDefaultFileSystem(nullptr); }
  ScopedDefaultFileSystem(const ScopedDefaultFileSystem&) = delete;
  ScopedDefaultFileSystem& operator=(const ScopedDefaultFileSystem&) = delete;
};

}  // namespace testing_support
