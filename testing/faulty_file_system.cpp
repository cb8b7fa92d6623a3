#include "testing/faulty_file_system.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
class FaultyFile : public engine::FileWrapper {
 public:
  FaultyFile(FaultyFileSystem* fs, std::unique_ptr<engine::File> base)
      : FileWrapper(std::move(base)), fs_(fs) {}

  Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) override {
    ENGINE_RETURN_IF_ERROR(fs_->Before(kFsRead, base().path()));
    return base().ReadAt(offset, buf, n);
  }
  Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    ENGINE_RETURN_IF_ERROR(fs_->Before(kFsWrite, base().path()));
    fs_->NoteDataChange(base().path());
    return base().WriteAt(offset, buf, n);
  }
  Result Truncate(std::uint64_t size) override {
    ENGINE_RETURN_IF_ERROR(fs_->Before(kFsTruncate, base().path()));
    fs_->NoteDataChange(base().path());
    return base().Truncate(size);
  }
  Result Sync() override {
    ENGINE_RETURN_IF_ERROR(fs_->Before(kFsSync, base().path()));
    ENGINE_RETURN_IF_ERROR(base().Sync());
    fs_->NoteSynced(base().path());
    return Result::Ok();
  }

 private:
  FaultyFileSystem* fs_;
};

}  // namespace

FaultyFileSystem::FaultyFileSystem(engine::FileSystem& base) : FileSystemWrapper(base) {}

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
  unsynced_data_.clear();
  unsynced_entries_.clear();
}

void FaultyFileSystem::FailAt(unsigned kinds, std::uint64_t nth, int error, bool sticky) {
  Arm(kinds, nth, Action::kFail);
  error_ = error;
  sticky_ = sticky;
}

void FaultyFileSystem::ExitAt(unsigned kinds, std::uint64_t nth) { Arm(kinds, nth, Action::kExit); }

void FaultyFileSystem::PowerLossAt(unsigned kinds, std::uint64_t nth, PowerLoss loss) {
  Arm(kinds, nth, Action::kPowerLoss);
  loss_ = loss;
}

void FaultyFileSystem::CallAt(unsigned kinds, std::uint64_t nth, Hook hook) {
  Arm(kinds, nth, Action::kCall);
  hook_ = std::move(hook);
}

void FaultyFileSystem::Disarm() { action_ = Action::kNone; }

Result FaultyFileSystem::Before(FsOp op, const std::string& path, bool read_only_open) {
  if (trace_ != nullptr) trace_->push_back(std::string(FsOpName(op)) + " " + path);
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
    case Action::kPowerLoss:
      CutPower();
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

namespace {

std::string AbsoluteNormal(const std::string& path) {
  std::error_code error;
  std::filesystem::path p = std::filesystem::absolute(path.empty() ? "." : path, error);
  p = p.lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string FolderOf(const std::string& path) {
  return std::filesystem::path(AbsoluteNormal(path)).parent_path().string();
}

bool ReadAll(const std::string& path, std::string* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

void WriteAll(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

bool FaultyFileSystem::DurableContents(const std::string& path, std::string* bytes) {
  const std::string key = AbsoluteNormal(path);
  for (const UnsyncedData& d : unsynced_data_)
    if (d.path == key) {
      *bytes = d.durable;
      return true;
    }
  return ReadAll(path, bytes);
}

void FaultyFileSystem::NoteDataChange(const std::string& path) {
  if (!tracking()) return;
  const std::string key = AbsoluteNormal(path);
  for (const UnsyncedData& d : unsynced_data_)
    if (d.path == key) return;
  UnsyncedData d{key, {}};
  (void)ReadAll(path, &d.durable);
  unsynced_data_.push_back(std::move(d));
}

void FaultyFileSystem::NoteSynced(const std::string& path) {
  const std::string key = AbsoluteNormal(path);
  std::erase_if(unsynced_data_, [&](const UnsyncedData& d) { return d.path == key; });
}

void FaultyFileSystem::CutPower() {
  // Data first: a file's contents fall back to their last sync whatever
  // name the file has by now. Then the folder entries, newest first.
  for (const UnsyncedData& d : unsynced_data_) {
    if (!base().IsFile(d.path)) continue;
    if (loss_ != PowerLoss::kTornWrites) {
      WriteAll(d.path, d.durable);
      continue;
    }
    std::string torn;
    if (!ReadAll(d.path, &torn)) continue;
    constexpr std::size_t kSector = 512;
    for (std::size_t at = kSector; at < torn.size(); at += 2 * kSector)
      for (std::size_t i = at; i < std::min(torn.size(), at + kSector); ++i)
        torn[i] = i < d.durable.size() ? d.durable[i] : '\0';
    WriteAll(d.path, torn);
  }
  bool newest_creation = loss_ == PowerLoss::kNewestCreationKept;
  for (auto it = unsynced_entries_.rbegin(); it != unsynced_entries_.rend(); ++it) {
    switch (it->kind) {
      case UnsyncedEntry::kCreated:
        if (newest_creation) {
          newest_creation = false;
          break;
        }
        ::unlink(it->from.c_str());
        break;
      case UnsyncedEntry::kRenamed:
        if (loss_ == PowerLoss::kRenamesKept) break;
        ::rename(it->to.c_str(), it->from.c_str());
        if (it->replaced) WriteAll(it->to, it->old_bytes);
        break;
      case UnsyncedEntry::kRemoved:
        WriteAll(it->from, it->old_bytes);
        break;
    }
  }
  _exit(kCrashExitStatus);
}

Result FaultyFileSystem::Open(const std::string& path, engine::OpenMode mode,
                              std::unique_ptr<engine::File>* out) {
  ENGINE_RETURN_IF_ERROR(Before(kFsOpen, path, mode == engine::OpenMode::kRead));
  const bool creates = mode == engine::OpenMode::kCreateNew ||
                       mode == engine::OpenMode::kCreateTruncate ||
                       mode == engine::OpenMode::kCreateScratch;
  const bool existed = creates && tracking() && base().IsFile(path);
  if (mode == engine::OpenMode::kCreateTruncate && existed) NoteDataChange(path);
  std::unique_ptr<engine::File> file;
  ENGINE_RETURN_IF_ERROR(base().Open(path, mode, &file));
  if (creates && tracking() && !existed) {
    UnsyncedEntry e{UnsyncedEntry::kCreated, FolderOf(path), AbsoluteNormal(path), {}, false, {}};
    unsynced_entries_.push_back(std::move(e));
  }
  *out = std::make_unique<FaultyFile>(this, std::move(file));
  return Result::Ok();
}

Result FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  ENGINE_RETURN_IF_ERROR(Before(kFsRename, from));
  UnsyncedEntry e{UnsyncedEntry::kRenamed, FolderOf(to), AbsoluteNormal(from),
                  AbsoluteNormal(to),      false,        {}};
  if (tracking()) e.replaced = DurableContents(to, &e.old_bytes);
  ENGINE_RETURN_IF_ERROR(base().Rename(from, to));
  if (tracking()) {
    // The data of the file that was replaced went with it; the renamed
    // file's unsynced data follows it to its new name.
    std::erase_if(unsynced_data_, [&](const UnsyncedData& d) { return d.path == e.to; });
    for (UnsyncedData& d : unsynced_data_)
      if (d.path == e.from) d.path = e.to;
    unsynced_entries_.push_back(std::move(e));
  }
  return Result::Ok();
}

Result FaultyFileSystem::Remove(const std::string& path) {
  ENGINE_RETURN_IF_ERROR(Before(kFsRemove, path));
  UnsyncedEntry e{UnsyncedEntry::kRemoved, FolderOf(path), AbsoluteNormal(path), {}, true, {}};
  if (tracking()) (void)DurableContents(path, &e.old_bytes);
  ENGINE_RETURN_IF_ERROR(base().Remove(path));
  if (tracking()) {
    std::erase_if(unsynced_data_, [&](const UnsyncedData& d) { return d.path == e.from; });
    unsynced_entries_.push_back(std::move(e));
  }
  return Result::Ok();
}

Result FaultyFileSystem::SyncDir(const std::string& dir) {
  ENGINE_RETURN_IF_ERROR(Before(kFsSyncDir, dir));
  ENGINE_RETURN_IF_ERROR(base().SyncDir(dir));
  const std::string folder = AbsoluteNormal(dir);
  std::erase_if(unsynced_entries_, [&](const UnsyncedEntry& e) { return e.dir == folder; });
  return Result::Ok();
}

Result FaultyFileSystem::ListDir(const std::string& dir, std::vector<std::string>* names) {
  ENGINE_RETURN_IF_ERROR(Before(kFsListDir, dir));
  return base().ListDir(dir, names);
}

Result FaultyFileSystem::ListDirPrefix(const std::string& dir, const std::string& prefix,
                                       std::vector<std::string>* names) {
  return engine::ListDirByPrefix(*this, dir, prefix, names);
}

int RunInChild(const std::function<int()>& work) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) _exit(work());
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int CrashAt(std::uint64_t nth, const std::function<engine::Result(engine::FileSystem&)>& work) {
  return RunInChild([&] {
    FaultyFileSystem fs(engine::DefaultFileSystem());
    fs.ExitAt(kFsMutating, nth);
    return work(fs).ok() ? 0 : 1;
  });
}

}  // namespace testing_support
