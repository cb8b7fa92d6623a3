// FaultyFileSystem wraps another engine::FileSystem and injects faults into
// the operations that reach the disk. It counts the operations of the kinds a
// test arms and, at the N-th one, makes it fail with an errno-like code, ends
// the process there with _exit() (a crash, for forked children), cuts the
// power there (see PowerLossAt), or calls a hook first (to hold a process
// mid-way). A test loops N = 1, 2, ... until the whole operation succeeds
// without the fault having fired.
//
// Power loss: a process ended with _exit() leaves the page cache to the
// kernel, which writes it all out later, so a missing fsync goes unnoticed.
// In power-loss mode the layer keeps, from the arming on, what a disk would
// lose at a power cut: for every file written since its last Sync() the
// contents it had then, and every creation, rename and removal whose folder
// has not been synced since. When the fault fires it puts those back on the
// disk (data first, then the folder entries, newest first) and ends the
// process: what is left is what the disk would hold after the cut, as far as
// the engine's own calls tell it. Entries of one folder need not reach the
// disk in the order they were made: with kRenamesKept the unsynced renames
// survive the cut while the unsynced creations and removals are lost, which
// is how a rename that relies on an unsynced earlier change goes wrong; with
// kNewestCreationKept the newest unsynced creation survives while the older
// ones are lost, which is how a file that promises others (a journal) can
// outlive the files it promises when their folder was not synced first.
// With kTornWrites the unsynced writes of a file reach the disk only in
// part, as a disk that loses power in the middle of writing them leaves
// them: of every 512-byte sector of the file, the even ones (0, 2, ...) hold
// what was written and the odd ones what the last sync left (zeros past its
// end); the folder entries go as with kAllLost.
//
// The wrapped file system and this one must outlive every File opened
// through it. Not thread-safe: the engine runs on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/file_system_wrapper.h"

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

class FaultyFileSystem : public engine::FileSystemWrapper {
 public:
  enum class Action {
    kNone,       // count only
    kFail,       // the operation fails without touching the disk
    kExit,       // _exit(kCrashExitStatus) before the operation
    kCall,       // the hook runs, then the operation goes ahead
    kPowerLoss,  // unsynced changes are undone, then _exit(kCrashExitStatus)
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
  // What of the unsynced folder entries survives a power cut.
  enum class PowerLoss { kAllLost, kRenamesKept, kNewestCreationKept, kTornWrites };
  void PowerLossAt(unsigned kinds, std::uint64_t nth, PowerLoss loss = PowerLoss::kAllLost);
  void CallAt(unsigned kinds, std::uint64_t nth, Hook hook);
  // Stops injecting; the counters keep counting the armed kinds.
  void Disarm();
  // Appends "<op> <path>" to `trace` for every operation from now on, of
  // any kind (null: stop).
  void TraceInto(std::vector<std::string>* trace) { trace_ = trace; }

  // Operations of the armed kinds seen since the last arming call.
  std::uint64_t count() const { return count_; }
  // True once the armed fault has fired.
  bool fired() const { return fired_; }
  // Kind and path of the operation at which the fault fired.
  FsOp fired_op() const { return fired_op_; }
  const std::string& fired_path() const { return fired_path_; }

  engine::Result Open(const std::string& path, engine::OpenMode mode,
                      std::unique_ptr<engine::File>* out) override;
  engine::Result Rename(const std::string& from, const std::string& to) override;
  engine::Result Remove(const std::string& path) override;
  engine::Result SyncDir(const std::string& dir) override;
  engine::Result ListDir(const std::string& dir, std::vector<std::string>* names) override;
  // Lists through ListDir, so that a listing by prefix is counted and
  // faulted as one.
  engine::Result ListDirPrefix(const std::string& dir, const std::string& prefix,
                               std::vector<std::string>* names) override;
  // The counters and the power-loss records are shared by every file.
  bool FilesWorkInParallel() override { return false; }
  // Every other call is the wrapped file system's, unfaulted and uncounted.

  // Called by the files this layer hands out: ok to go ahead, or the
  // injected error. Public for the file wrapper only.
  engine::Result Before(FsOp op, const std::string& path, bool read_only_open = false);
  // Power-loss bookkeeping, also for the file wrapper: `path` is about to
  // change its data, or has just been synced.
  void NoteDataChange(const std::string& path);
  void NoteSynced(const std::string& path);

 private:
  void Arm(unsigned kinds, std::uint64_t nth, Action action);
  bool tracking() const { return action_ == Action::kPowerLoss; }
  // The contents `path` would have after a power cut now (its last synced
  // data); false when it does not exist.
  bool DurableContents(const std::string& path, std::string* bytes);
  [[noreturn]] void CutPower();

  // A file whose data changed since its last sync, and what it held then.
  struct UnsyncedData {
    std::string path;  // current name
    std::string durable;
  };
  // A folder entry change not yet made durable by a sync of its folder.
  struct UnsyncedEntry {
    enum Kind { kCreated, kRenamed, kRemoved } kind;
    std::string dir;        // folder, absolute and normal
    std::string from;       // kRenamed: old name; kCreated / kRemoved: the path
    std::string to;         // kRenamed: new name
    bool replaced = false;  // kRenamed over an existing file, or kRemoved
    std::string old_bytes;  // that file's durable contents
  };
  PowerLoss loss_ = PowerLoss::kAllLost;
  std::vector<std::string>* trace_ = nullptr;
  std::vector<UnsyncedData> unsynced_data_;
  std::vector<UnsyncedEntry> unsynced_entries_;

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

// Runs `work` in a forked child and returns its exit status (the value
// `work` returns, or what FaultyFileSystem's crash gives); -1 when the
// child was killed by a signal, -2 when no child could be made. gtest
// assertions in `work` do not reach the parent: return a status instead.
int RunInChild(const std::function<int()>& work);

// One turn of a crash loop: runs `work` in a child through a fault layer
// over the default file system that ends the child at its `nth` operation
// that changes the disk (ExitAt(kFsMutating, nth)). 0 when the work
// succeeded before that, kCrashExitStatus when the crash came first, 1
// when the work failed, and as RunInChild otherwise.
int CrashAt(std::uint64_t nth, const std::function<engine::Result(engine::FileSystem&)>& work);

// Installs `fs` as the engine's default file system for the scope.
class ScopedDefaultFileSystem {
 public:
  explicit ScopedDefaultFileSystem(engine::FileSystem* fs) { engine::SetDefaultFileSystem(fs); }
  ~ScopedDefaultFileSystem() { engine::SetDefaultFileSystem(nullptr); }
  ScopedDefaultFileSystem(const ScopedDefaultFileSystem&) = delete;
  ScopedDefaultFileSystem& operator=(const ScopedDefaultFileSystem&) = delete;
};

}  // namespace testing_support
