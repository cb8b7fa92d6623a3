#include "testing/faulty_file_system.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace testing_support {

using engine::Code;
using engine::Result;

const char* FsOpName(FsOp op) {
  switch (op) {
    case kFsOpen:
      return "open";
    case kFsRead:
      return "read";
    case kFsWrite:
      return "write";
    case kFsTruncate:
      return "truncate";
    case kFsSync:
      return "sync";
    case kFsRename:
      return "rename";
    case kFsRemove:
      return "remove";
    case kFsSyncDir:
      return "syncdir";
    case kFsListDir:
      return "listdir";
    case kFsMutating:
    case kFsAll:
      break;
  }
  return "operation";
}

Code CodeForErrno(FsOp op, int error, bool read_only_open) {
  switch (error) {
    case ENOSPC:
      return Code::kNoDiskSpace;
    case EACCES:
    case EPERM:
      return Code::kFileNoAccess;
    case ENOENT:
      return Code::kNoSuchFile;
    default:
      break;
  }
  const bool reading = op == kFsRead || op == kFsListDir || (op == kFsOpen && read_only_open);
  return reading ? Code::kReadError : Code::kWriteError;
}

namespace {

// Passes every call to the wrapped file and asks the file system first for
// the calls that can be faulted.
class FaultyFile : public engine::File {
 public:
  FaultyFile(FaultyFileSystem* fs, std::unique_ptr<engine::File> base)
      : fs_(fs), base_(std::move(base)) {}

  Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) override {
    ENGINE_RETURN_IF_ERROR(fs_->Before(kFsRead, base_->path()));
    return base_->ReadAt(offset, buf, n);
  }
  Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    ENGINE_RETURN_IF_ERROR(fs_->Before(kFsWrite, base_->path()));
    return base_->WriteAt(offset, buf, n);
  }
  Result Size(std::uint64_t* size) override { return base_->Size(size); }
  Result Truncate(std::uint64_t size) override {
    ENGINE_RETURN_IF_ERROR(fs_->Before(kFsTruncate, base_->path()));
    return base_->Truncate(size);
  }
  Result Sync() override {
    ENGINE_RETURN_IF_ERROR(fs_->Before(kFsSync, base_->path()));
    return base_->Sync();
  }
  Result Lock(engine::LockKind kind) override { return base_->Lock(kind); }
  Result Unlock() override { return base_->Unlock(); }
  const std::string& path() const override { return base_->path(); }
  engine::File& base() { return *base_; }

 private:
  FaultyFileSystem* fs_;
  std::unique_ptr<engine::File> base_;
};

}  // namespace

FaultyFileSystem::FaultyFileSystem(engine::FileSystem& base) : base_(base) {}

void FaultyFileSystem::Arm(unsigned kinds, std::uint64_t nth, Action action) {
  kinds_ = kinds;
  nth_ = nth;
  action_ = action;
  count_ = 0;
  sticky_ = false;
  error_ = 0;
  hook_ = nullptr;
  fired_ = false;
  fired_path_.clear();
}

void FaultyFileSystem::FailAt(unsigned kinds, std::uint64_t nth, int error, bool sticky) {
  Arm(kinds, nth, Action::kFail);
  error_ = error;
  sticky_ = sticky;
}

void FaultyFileSystem::ExitAt(unsigned kinds, std::uint64_t nth) { Arm(kinds, nth, Action::kExit); }

void FaultyFileSystem::CallAt(unsigned kinds, std::uint64_t nth, Hook hook) {
  Arm(kinds, nth, Action::kCall);
  hook_ = std::move(hook);
}

void FaultyFileSystem::CountOnly(unsigned kinds) { Arm(kinds, 0, Action::kNone); }

void FaultyFileSystem::Disarm() { action_ = Action::kNone; }

Result FaultyFileSystem::Before(FsOp op, const std::string& path, bool read_only_open) {
  if ((kinds_ & op) == 0) return Result::Ok();
  ++count_;
  const bool at_nth = count_ == nth_;
  const bool past_nth = sticky_ && fired_ && count_ > nth_;
  if (action_ == Action::kNone || !(at_nth || past_nth)) return Result::Ok();
  if (at_nth) {
    fired_ = true;
    fired_op_ = op;
    fired_path_ = path;
  }
  switch (action_) {
    case Action::kExit:
      // No destructors, no buffered output: what is on disk now is what a
      // crash at this point would leave.
      _exit(kCrashExitStatus);
    case Action::kCall:
      if (hook_) hook_(op, path);
      return Result::Ok();
    case Action::kFail:
      return Result::Error(
          CodeForErrno(op, error_, read_only_open), "File: " + path,
          std::string("Injected ") + FsOpName(op) + " failure: " + std::strerror(error_));
    case Action::kNone:
      break;
  }
  return Result::Ok();
}

Result FaultyFileSystem::Open(const std::string& path, engine::OpenMode mode,
                              std::unique_ptr<engine::File>* out) {
  ENGINE_RETURN_IF_ERROR(Before(kFsOpen, path, mode == engine::OpenMode::kRead));
  std::unique_ptr<engine::File> file;
  ENGINE_RETURN_IF_ERROR(base_.Open(path, mode, &file));
  *out = std::make_unique<FaultyFile>(this, std::move(file));
  return Result::Ok();
}

Result FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  ENGINE_RETURN_IF_ERROR(Before(kFsRename, from));
  return base_.Rename(from, to);
}

Result FaultyFileSystem::Remove(const std::string& path) {
  ENGINE_RETURN_IF_ERROR(Before(kFsRemove, path));
  return base_.Remove(path);
}

Result FaultyFileSystem::SyncDir(const std::string& dir) {
  ENGINE_RETURN_IF_ERROR(Before(kFsSyncDir, dir));
  return base_.SyncDir(dir);
}

Result FaultyFileSystem::ListDir(const std::string& dir, std::vector<std::string>* names) {
  ENGINE_RETURN_IF_ERROR(Before(kFsListDir, dir));
  return base_.ListDir(dir, names);
}

Result FaultyFileSystem::IsSameFile(engine::File& file, const std::string& path, bool* same) {
  auto* faulty = dynamic_cast<FaultyFile*>(&file);
  return base_.IsSameFile(faulty != nullptr ? faulty->base() : file, path, same);
}

}  // namespace testing_support
