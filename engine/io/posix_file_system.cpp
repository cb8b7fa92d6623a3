// The POSIX file system: plain file descriptors, pread/pwrite, fsync, and
// open-file-description locks (F_OFD_SETLK) so that two opens of one file
// conflict even inside one process. Folder listings asked for by prefix
// come from ListingCache (listing_cache.h), closes of large replaced files
// go through BackgroundCloser (background_closer.h), and the write-back of
// newly created files is started by WriteBackStarter (write_back_starter.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/background_closer.h"
#include "engine/io/executor.h"
#include "engine/io/file_system.h"
#include "engine/io/listing_cache.h"
#include "engine/io/posix_errors.h"
#include "engine/io/write_back_starter.h"

namespace engine {

namespace {

// A file this process creates (not a scratch file) is written once, front
// to back, and synced at the end. Its written pages are handed to the disk
// as the writing goes on (sync_file_range, through WriteBackStarter: the
// writes start without anybody waiting for them), so that they do not pile
// up for the final fsync, which still makes them durable.
constexpr std::uint64_t kWriteBehindBytes = 8u << 20;

// Writes go down in pieces of at most 256 KiB. The page cache sizes the
// memory it takes for a write by the write's length, and larger pieces made
// the kernel hand out large blocks that cost far more to set up: rewriting
// a 1 GiB table took 2.2 to 2.3 s in 1 MiB or 512 KiB pieces and 0.6 to
// 0.7 s in 256 KiB ones. Smaller pieces (128 KiB) slowed the sort's run
// files down by half.
constexpr std::size_t kWritePieceBytes = 256u << 10;

// The names of the extended attributes of `path` (a link itself, not its
// target); none where the file system has no extended attributes.
Result AttributeNames(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  for (;;) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) return Result::Ok();
    if (size < 0) return ErrnoResult(errno, Code::kReadError, path);
    std::string list(static_cast<std::size_t>(size), '\0');
    const ssize_t got = size == 0 ? 0 : ::llistxattr(path.c_str(), list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // grew in between
    if (got < 0) return ErrnoResult(errno, Code::kReadError, path);
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const std::size_t end = list.find('\0', at);
      if (end == std::string::npos || end == at) break;
      names->push_back(list.substr(at, end - at));
      at = end + 1;
    }
    return Result::Ok();
  }
}

Result AttributeValue(const std::string& path, const std::string& name, std::string* value) {
  for (;;) {
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return ErrnoResult(errno, Code::kReadError, path);
    value->assign(static_cast<std::size_t>(size), '\0');
    const ssize_t got =
        size == 0 ? 0 : ::lgetxattr(path.c_str(), name.c_str(), value->data(), value->size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return ErrnoResult(errno, Code::kReadError, path);
    value->resize(static_cast<std::size_t>(got));
    return Result::Ok();
  }
}

// F_OFD_GETLK with a write lock over the whole file reports any record
// lock of another holder (shared or exclusive, classic or OFD) without
// needing write access; a flock() is seen by trying one. `fd` holds no lock
// of either kind.
bool OtherHolds(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    (void)::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

class PosixFile final : public File {
 public:
  // `st`: the file's own fstat, taken when it was opened; its device and
  // inode number never change while the descriptor is open.
  // `via_link`: `path` is a symbolic link the open followed.
  PosixFile(int fd, std::string path, Executor& executor, const struct stat& st, bool via_link)
      : fd_(fd),
        path_(std::move(path)),
        executor_(executor),
        dev_(st.st_dev),
        ino_(st.st_ino),
        via_link_(via_link) {}
  ~PosixFile() override {
    if (write_behind_) WriteBackStarter::Instance().Forget(fd_);
    BackgroundCloser::Instance().Close(fd_, executor_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Hands the written pages to the disk as the writing goes on.
  void WriteBehind() { write_behind_ = true; }

  Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) override {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return ErrnoResult(errno, Code::kReadError, path_);
      }
      if (got == 0)
        return Result::Error(Code::kReadError, "File: " + path_, "unexpected end of file");
      p += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return Result::Ok();
  }

  Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t put = ::pwrite(fd_, p, std::min(n, kWritePieceBytes), static_cast<off_t>(offset));
      if (put < 0) {
        if (errno == EINTR) continue;
        if ((errno == ENOSPC || errno == EDQUOT) && !waited_for_space_) {
          waited_for_space_ = true;
          if (BackgroundCloser::Instance().WaitIdle()) continue;
        }
        return ErrnoResult(errno, Code::kWriteError, path_);
      }
      p += put;
      n -= static_cast<std::size_t>(put);
      offset += static_cast<std::uint64_t>(put);
    }
    if (write_behind_) StartWriteBack(offset);
    return Result::Ok();
  }

  Result Size(std::uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoResult(errno, Code::kReadError, path_);
    *size = static_cast<std::uint64_t>(st.st_size);
    return Result::Ok();
  }

  Result Truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return ErrnoResult(errno, Code::kWriteError, path_);
    return Result::Ok();
  }

  Result Sync() override {
    if (write_behind_) WriteBackStarter::Instance().Forget(fd_);
    if (::fsync(fd_) != 0) return ErrnoResult(errno, Code::kWriteError, path_);
    return Result::Ok();
  }

  // l_len 0 is the whole file, however it grows.
  Result Lock(LockKind kind) override { return LockRange(0, 0, kind); }

  Result LockRange(std::uint64_t offset, std::uint64_t length, LockKind kind) override {
    constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(INT64_MAX);
    if (offset > kMaxOffset || length > kMaxOffset - offset)
      return Result::Error(Code::kInvalidParameter, "File: " + path_, "lock range too large");
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = kind == LockKind::kExclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      if (errno == EAGAIN || errno == EACCES)
        return Result::Error(Code::kFileBusy, "Table: " + path_);
      return ErrnoResult(errno, Code::kFileLocked, path_);
    }
    return Result::Ok();
  }

  Result Unlock() override {
    if (!UnlockWholeFile(fd_)) return ErrnoResult(errno, Code::kFileLocked, path_);
    return Result::Ok();
  }

  // As PosixLayer::LockHeldByOther does it, on this descriptor. A path that
  // is a link is probed as the layer probes it: not followed.
  Result LockHeldByOther(bool* held) override {
    if (via_link_) return Result::Error(Code::kNotSupported);
    *held = OtherHolds(fd_);
    return Result::Ok();
  }

  const std::string& path() const override { return path_; }
  int fd() const { return fd_; }
  bool SameIdentity(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

 private:
  // Starts writing the pages before `end` once enough have gathered since
  // the last start. Only a hint: failures show at the fsync.
  void StartWriteBack(std::uint64_t end) {
    if (end < started_ + kWriteBehindBytes) return;
    WriteBackStarter::Instance().Start(fd_, static_cast<off_t>(started_),
                                       static_cast<off_t>(end - started_), executor_);
    started_ = end;
  }

  int fd_;
  std::string path_;
  Executor& executor_;  // runs the background close and the write-back starts
  dev_t dev_;
  ino_t ino_;
  bool via_link_;
  bool write_behind_ = false;
  bool waited_for_space_ = false;  // a full disk waits for pending closes once
  std::uint64_t started_ = 0;      // writes before this offset were handed to the disk
};

class PosixFolderLock final : public FolderLock {
 public:
  explicit PosixFolderLock(int fd) : fd_(fd) {}
  ~PosixFolderLock() override { ::close(fd_); }  // closing releases the flock
  PosixFolderLock(const PosixFolderLock&) = delete;
  PosixFolderLock& operator=(const PosixFolderLock&) = delete;

 private:
  int fd_;
};

class PosixLayer final : public FileSystem {
 public:
  explicit PosixLayer(Executor& executor) : executor_(executor) {}

  Result Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        // O_NONBLOCK keeps a FIFO of that name from blocking the open (it is
        // refused below); it changes nothing for a regular file.
        flags |= O_RDONLY | O_NONBLOCK;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kCreateNew:
        flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
      case OpenMode::kCreateTruncate:
        flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
      case OpenMode::kCreateScratch:
        flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    }
    // An existing file is opened without following a link first, so that
    // the file knows whether its path is one (File::LockHeldByOther).
    const bool follows = (flags & O_NOFOLLOW) == 0;
    bool via_link = false;
    int fd = ::open(path.c_str(), follows ? flags | O_NOFOLLOW : flags,
                    mode == OpenMode::kCreateNew || mode == OpenMode::kCreateScratch ? 0600 : 0666);
    if (fd < 0 && follows && errno == ELOOP) {
      via_link = true;
      fd = ::open(path.c_str(), flags, 0666);
    }
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST)
        return Result::Error(Code::kTableExists, "File: " + path,
                             "a file or link of that name is in the way");
      if (err == ELOOP)
        return Result::Error(Code::kUnknownFile, "File: " + path, "a symbolic link");
      return ErrnoResult(err, mode == OpenMode::kRead ? Code::kReadError : Code::kWriteError, path);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return ErrnoResult(err, Code::kReadError, path);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Result::Error(Code::kUnknownFile, "File: " + path, "not a regular file");
    }
    auto file = std::make_unique<PosixFile>(fd, path, executor_, st, via_link);
    if (mode == OpenMode::kCreateNew || mode == OpenMode::kCreateTruncate) file->WriteBehind();
    *out = std::move(file);
    return Result::Ok();
  }

  Result Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // Name the file that is in the way when it is the target's fault.
      const int err = errno;
      const bool target = err == EISDIR || err == ENOTEMPTY || err == EEXIST || err == EBUSY;
      return ErrnoResult(err, Code::kWriteError, target ? to : from);
    }
    return Result::Ok();
  }

  Result Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoResult(errno, Code::kWriteError, path);
    return Result::Ok();
  }

  Result SyncDir(const std::string& dir) override {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoResult(errno, Code::kWriteError, dir);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) return ErrnoResult(err, Code::kWriteError, dir);
    return Result::Ok();
  }

  // flock() on the folder itself: it needs no file in the folder, and it
  // conflicts between two opens of the folder even inside one process.
  Result LockFolder(const std::string& dir, std::unique_ptr<FolderLock>* out) override {
    const std::string path = dir.empty() ? "." : dir;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoResult(errno, Code::kDirNoAccess, dir);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      if (err == EWOULDBLOCK)
        return Result::Error(Code::kFileBusy, "Directory: " + dir,
                             "another process is creating a table there");
      return ErrnoResult(err, Code::kFileLocked, dir);
    }
    *out = std::make_unique<PosixFolderLock>(fd);
    return Result::Ok();
  }

  Result ListDir(const std::string& dir, std::vector<std::string>* names) override {
    return ReadFolder(dir, names, nullptr);
  }

  Result ListDirPrefix(const std::string& dir, const std::string& prefix,
                       std::vector<std::string>* names) override {
    return listings_.Find(dir, prefix, &ReadFolder, names);
  }

  Result ListDirPrefixFiles(const std::string& folder, const std::string& prefix,
                            std::vector<std::string>* names, std::vector<bool>* regular) override {
    return listings_.Find(folder, prefix, &ReadFolder, names, regular);
  }

  Result ListDirPrefixes(const std::string& dir, const std::vector<std::string>& prefixes,
                         std::vector<std::vector<std::string>>* names) override {
    return listings_.FindEach(dir, prefixes, &ReadFolder, names);
  }

  static Result ReadFolder(const std::string& dir, std::vector<std::string>* names,
                           std::vector<unsigned char>* types) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
      int err = errno;
      Result r = ErrnoResult(err, Code::kDirNoAccess, dir);
      if (r.code() == Code::kFileNoAccess || r.code() == Code::kNoSuchFile)
        return Result::Error(Code::kDirNoAccess, "Directory: " + dir, std::strerror(err));
      return r;
    }
    names->clear();
    if (types != nullptr) types->clear();
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names->push_back(std::move(name));
      if (types != nullptr) types->push_back(e->d_type);
    }
    ::closedir(d);
    return Result::Ok();
  }

  Result GetAttributes(const std::string& path, FileAttributes* out) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return ErrnoResult(errno, Code::kReadError, path);
    FileAttributes a;
    if (S_ISREG(st.st_mode)) {
      a.kind = FileAttributes::Kind::kFile;
    } else if (S_ISDIR(st.st_mode)) {
      a.kind = FileAttributes::Kind::kDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      a.kind = FileAttributes::Kind::kLink;
    }
    a.known_owner = true;
    a.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    a.uid = static_cast<std::uint32_t>(st.st_uid);
    a.gid = static_cast<std::uint32_t>(st.st_gid);
    *out = a;
    return Result::Ok();
  }

  Result SetAttributes(const std::string& path, const FileAttributes& a) override {
    if (!a.known_owner) return Result::Ok();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoResult(errno, Code::kWriteError, path);
    struct stat st;
    Result r;
    if (::fstat(fd, &st) != 0) {
      r = ErrnoResult(errno, Code::kReadError, path);
    } else if ((st.st_uid != a.uid || st.st_gid != a.gid) &&
               ::fchown(fd, st.st_uid != a.uid ? static_cast<uid_t>(a.uid) : static_cast<uid_t>(-1),
                        st.st_gid != a.gid ? static_cast<gid_t>(a.gid) : static_cast<gid_t>(-1)) !=
                   0) {
      const int err = errno;
      r = Result::Error(err == EPERM ? Code::kFileNoAccess : Code::kWriteError, "File: " + path,
                        "cannot give it owner " + std::to_string(a.uid) + " and group " +
                            std::to_string(a.gid) +
                            " as the file it replaces has: " + std::strerror(err));
    } else if (::fchmod(fd, static_cast<mode_t>(a.mode & 07777)) != 0 || ::fsync(fd) != 0) {
      r = ErrnoResult(errno, Code::kWriteError, path);
    }
    ::close(fd);
    return r;
  }

  Result CopyExtendedAttributes(const std::string& from, const std::string& to) override {
    std::vector<std::string> wanted_names, present_names;
    ENGINE_RETURN_IF_ERROR(AttributeNames(from, &wanted_names));
    ENGINE_RETURN_IF_ERROR(AttributeNames(to, &present_names));
    for (const std::string& name : wanted_names) {
      std::string value, present;
      ENGINE_RETURN_IF_ERROR(AttributeValue(from, name, &value));
      const bool has =
          std::find(present_names.begin(), present_names.end(), name) != present_names.end();
      if (has && AttributeValue(to, name, &present).ok() && present == value) continue;
      if (::lsetxattr(to.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
        return Result::Error(Code::kFileNoAccess, "File: " + to,
                             "cannot give it the extended attribute " + name +
                                 " of the file it replaces: " + std::strerror(errno));
    }
    for (const std::string& name : present_names) {
      if (std::find(wanted_names.begin(), wanted_names.end(), name) != wanted_names.end()) continue;
      if (::lremovexattr(to.c_str(), name.c_str()) != 0 && errno != ENODATA)
        return Result::Error(Code::kFileNoAccess, "File: " + to,
                             "cannot remove the extended attribute " + name +
                                 " the file it replaces does not have: " + std::strerror(errno));
    }
    return Result::Ok();
  }

  // The file at `path` itself, a link not followed (OtherHolds).
  Result LockHeldByOther(const std::string& path, bool* held) override {
    *held = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Result::Ok();  // gone or unreadable: nobody we can see
    *held = OtherHolds(fd);
    ::close(fd);
    return Result::Ok();
  }

  std::uint32_t NewFileMode() override {
    // /proc tells the umask without changing it; umask() is the fallback.
    unsigned mask = 0;
    bool known = false;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (!known && std::fgets(line, sizeof line, status) != nullptr)
        known = std::sscanf(line, "Umask: %o", &mask) == 1;
      std::fclose(status);
    }
    if (!known) {
      const mode_t old = ::umask(022);
      ::umask(old);
      mask = old;
    }
    return 0666u & ~mask;
  }

  // Every file has a descriptor of its own and keeps no state that others
  // share but the background closer, which takes its lock.
  // A rename replaces the name; whoever has the old file open keeps it.
  bool ReplacesOpenFiles() override { return true; }

  bool FilesWorkInParallel() override { return true; }

  bool IsFile(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool IsDir(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool IdentityReliable(const std::string& path) override {
    const std::size_t slash = path.rfind('/');
    return FileSystemSeesEveryChange(slash == std::string::npos ? "." : path.substr(0, slash + 1));
  }

  Result IsSameFile(File& file, const std::string& path, bool* same) override {
    auto* posix = dynamic_cast<PosixFile*>(&file);
    if (posix == nullptr) {
      *same = true;
      return Result::Ok();
    }
    struct stat b;
    if (::stat(path.c_str(), &b) != 0) {
      if (errno == ENOENT) {
        *same = false;
        return Result::Ok();
      }
      return ErrnoResult(errno, Code::kReadError, path);
    }
    *same = posix->SameIdentity(b);
    return Result::Ok();
  }

  bool Schedule(std::function<void()> job) override { return executor_.Schedule(std::move(job)); }

 private:
  Executor& executor_;
  ListingCache listings_;
};

}  // namespace

FileSystem& PosixFileSystem() {
  static PosixLayer fs(ThreadExecutor());
  return fs;
}

std::unique_ptr<FileSystem> NewPosixFileSystem(Executor& executor) {
  return std::make_unique<PosixLayer>(executor);
}

FileSystem& NativeFileSystem() { return PosixFileSystem(); }

}  // namespace engine
