// The POSIX file system: plain file descriptors, pread/pwrite, fsync, and
// open-file-description locks (F_OFD_SETLK) so that two opens of one file
// conflict even inside one process.
//
// Folder listings asked for by prefix are kept between calls (ListingCache):
// an inotify watch is placed on the folder before it is read, and any event
// of the folder (an entry created, removed, renamed, its attributes, the
// folder itself moved or removed, or the kernel's event queue overflowing)
// drops the listing before the next answer. Only folders on local file
// systems are kept, where the kernel sees every change; folders on network
// file systems, whose other clients' changes inotify does not report, are
// read afresh every time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/io/file_system.h"

namespace engine {

namespace {

Result ErrnoResult(int err, Code fallback, const std::string& path) {
  Code code = fallback;
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      code = Code::kNoDiskSpace;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      code = Code::kFileNoAccess;
      break;
    case ENOENT:
    case ENOTDIR:
      code = Code::kNoSuchFile;
      break;
    default:
      break;
  }
  return Result::Error(code, "File: " + path, std::strerror(err));
}

// Drops the open-file-description lock `fd` holds; false (errno set) when
// the call fails.
bool UnlockWholeFile(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Closing the last descriptor of a file whose name is gone (renamed over by
// its successor, or removed) frees its blocks and drops its cached pages:
// for a large table that costs about half as much as copying it. Such a
// close (of a file of 4 MiB or more) is handed to one background thread,
// so that a rewrite is done once its new family is durable, not once the
// kernel has freed the old one. What other programs see does not change:
// the file has no name left to open, and its lock is released at once,
// before the hand-over. The closes are finished before the process exits;
// a write that finds the disk full waits for them and tries once more, as
// the space they give back may be what it lacks. A child process after
// fork() closes its descriptors itself.
class Releaser {
 public:
  static Releaser& Instance() {
    static Releaser* releaser = new Releaser();  // never destroyed: exit waits through atexit
    return *releaser;
  }

  void Close(int fd) {
    struct stat st;
    if (::getpid() != owner_ || ::fstat(fd, &st) != 0 || st.st_nlink != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < kBackgroundBytes) {
      ::close(fd);
      return;
    }
    (void)UnlockWholeFile(fd);
    std::lock_guard<std::mutex> hold(mutex_);
    if (!started_) {
      try {
        std::thread(&Releaser::Work, this).detach();
      } catch (...) {
        ::close(fd);
        return;
      }
      started_ = true;
      std::atexit([] { (void)Instance().WaitIdle(); });
    }
    pending_.push_back(fd);
    wake_.notify_one();
  }

  // Waits until every handed-over close is done; true when there were any.
  bool WaitIdle() {
    if (::getpid() != owner_) return false;
    std::unique_lock<std::mutex> hold(mutex_);
    const bool any = !pending_.empty() || closing_;
    idle_.wait(hold, [this] { return pending_.empty() && !closing_; });
    return any;
  }

 private:
  static constexpr off_t kBackgroundBytes = 4 << 20;

  void Work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return !pending_.empty(); });
      const int fd = pending_.front();
      pending_.pop_front();
      closing_ = true;
      hold.unlock();
      ::close(fd);
      hold.lock();
      closing_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<int> pending_;
  bool closing_ = false;
  bool started_ = false;
};

// Starting the write-back of a range (sync_file_range) costs the caller
// what submitting the writes costs: allocating the file's blocks and
// building the requests, a fifth of a large rewrite. One background thread
// does it instead, while the writer goes on. A file that closes or syncs
// first takes back its queued ranges and waits for the one in progress. A
// child process after fork() starts its write-backs itself.
class WriteBackStarter {
 public:
  static WriteBackStarter& Instance() {
    static WriteBackStarter* starter = new WriteBackStarter();  // its thread outlives main
    return *starter;
  }

  void Start(int fd, off_t from, off_t length) {
    if (::getpid() == owner_) {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!started_ && !no_thread_) {
        try {
          std::thread(&WriteBackStarter::Work, this).detach();
          started_ = true;
        } catch (...) {
          no_thread_ = true;  // every start goes inline from now on
        }
      }
      if (started_) {
        pending_.push_back({fd, from, length});
        wake_.notify_one();
        return;
      }
    }
    (void)::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
  }

  // Drops the queued ranges of `fd` and waits for one in progress.
  void Forget(int fd) {
    if (::getpid() != owner_) return;
    std::unique_lock<std::mutex> hold(mutex_);
    if (!started_) return;
    std::erase_if(pending_, [fd](const Range& r) { return r.fd == fd; });
    done_.wait(hold, [this, fd] { return busy_fd_ != fd; });
  }

 private:
  struct Range {
    int fd;
    off_t from;
    off_t length;
  };

  void Work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return !pending_.empty(); });
      const Range r = pending_.front();
      pending_.pop_front();
      busy_fd_ = r.fd;
      hold.unlock();
      (void)::sync_file_range(r.fd, r.from, r.length, SYNC_FILE_RANGE_WRITE);
      hold.lock();
      busy_fd_ = -1;
      done_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Range> pending_;
  int busy_fd_ = -1;  // whose range the thread is starting
  bool started_ = false;
  bool no_thread_ = false;
};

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

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (write_behind_) WriteBackStarter::Instance().Forget(fd_);
    Releaser::Instance().Close(fd_);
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
          if (Releaser::Instance().WaitIdle()) continue;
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

  Result Lock(LockKind kind) override {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = kind == LockKind::kExclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however it grows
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

  const std::string& path() const override { return path_; }
  int fd() const { return fd_; }

 private:
  // Starts writing the pages before `end` once enough have gathered since
  // the last start. Only a hint: failures show at the fsync.
  void StartWriteBack(std::uint64_t end) {
    if (end < started_ + kWriteBehindBytes) return;
    WriteBackStarter::Instance().Start(fd_, static_cast<off_t>(started_),
                                       static_cast<off_t>(end - started_));
    started_ = end;
  }

  int fd_;
  std::string path_;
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

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool StartsWithIgnoringCase(const std::string& name, const std::string& lower_prefix) {
  if (name.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (LowerAscii(name[i]) != lower_prefix[i]) return false;
  return true;
}

// File systems on which inotify reports every change of a folder's entries.
bool LocalFileSystem(const std::string& dir) {
  struct statfs sf;
  if (::statfs(dir.c_str(), &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

// Listings of folders, each valid until the kernel reports a change of it.
// Thread-safe; a child process after fork() starts with none.
class ListingCache {
 public:
  using Lister = Result (*)(const std::string& dir, std::vector<std::string>* names);

  ~ListingCache() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result Find(const std::string& dir, const std::string& prefix, Lister list,
              std::vector<std::string>* names) {
    const std::string key = dir.empty() ? "." : dir;
    const std::string lower_prefix = LowerAscii(prefix);
    std::lock_guard<std::mutex> hold(mutex_);
    if (pid_ != ::getpid()) Reset();
    Drain();
    struct stat st;
    const bool is_dir = ::stat(key.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    auto it = by_dir_.find(key);
    if (it != by_dir_.end() &&
        (!is_dir || it->second.dev != st.st_dev || it->second.ino != st.st_ino)) {
      by_dir_.erase(it);
      it = by_dir_.end();
    }
    if (it == by_dir_.end()) {
      std::vector<std::string> all;
      const int wd = is_dir ? Watch(key) : -1;
      if (wd >= 0) changed_.erase(wd);
      ENGINE_RETURN_IF_ERROR(list(dir, &all));
      Drain();
      // Kept only when the watch still stands (no queue overflow dropped
      // it) and saw nothing while the folder was read.
      struct stat after;
      const bool steady = wd >= 0 && fd_ >= 0 && changed_.count(wd) == 0 &&
                          ::stat(key.c_str(), &after) == 0 && after.st_dev == st.st_dev &&
                          after.st_ino == st.st_ino;
      if (!steady) return Filter(all, lower_prefix, names);
      if (by_dir_.size() >= kMaxFolders) {
        for (const auto& [folder, kept] : by_dir_)
          if (kept.wd != wd) (void)::inotify_rm_watch(fd_, kept.wd);
        by_dir_.clear();
      }
      Listing listing;
      listing.dev = st.st_dev;
      listing.ino = st.st_ino;
      listing.wd = wd;
      listing.entries.reserve(all.size());
      for (std::string& name : all) listing.entries.emplace_back(LowerAscii(name), std::move(name));
      std::sort(listing.entries.begin(), listing.entries.end());
      it = by_dir_.emplace(key, std::move(listing)).first;
    }
    names->clear();
    const auto& entries = it->second.entries;
    auto at = std::lower_bound(entries.begin(), entries.end(),
                               std::pair<std::string, std::string>(lower_prefix, std::string()));
    for (; at != entries.end() && at->first.compare(0, lower_prefix.size(), lower_prefix) == 0;
         ++at)
      names->push_back(at->second);
    return Result::Ok();
  }

  static Result Filter(const std::vector<std::string>& all, const std::string& lower_prefix,
                       std::vector<std::string>* names) {
    names->clear();
    for (const std::string& name : all)
      if (StartsWithIgnoringCase(name, lower_prefix)) names->push_back(name);
    return Result::Ok();
  }

 private:
  static constexpr std::size_t kMaxFolders = 64;

  struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    int wd = -1;
    std::vector<std::pair<std::string, std::string>> entries;  // lower-case name, name; sorted
  };

  void Reset() {
    // The descriptor is shared with the parent process: leave it to the
    // parent and start a watch queue of our own.
    fd_ = -1;
    by_dir_.clear();
    changed_.clear();
    pid_ = ::getpid();
  }

  // A watch on `dir` (placed before the folder is read, so no change after
  // the read can go unseen), or -1 when its listing is not to be kept.
  int Watch(const std::string& dir) {
    if (!LocalFileSystem(dir)) return -1;
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return -1;
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    return ::inotify_add_watch(fd_, dir.c_str(), kMask);
  }

  // Reads every pending event and drops the listings they concern.
  void Drain() {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (e->mask & IN_Q_OVERFLOW) {
          by_dir_.clear();
          ::close(fd_);
          fd_ = -1;
          changed_.clear();
          return;
        }
        changed_.insert(e->wd);
        for (auto it = by_dir_.begin(); it != by_dir_.end();)
          it = it->second.wd == e->wd ? by_dir_.erase(it) : std::next(it);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }

  std::mutex mutex_;
  pid_t pid_ = ::getpid();
  int fd_ = -1;
  std::map<std::string, Listing> by_dir_;
  std::set<int> changed_;  // watches with events since they were last placed
};

class PosixLayer final : public FileSystem {
 public:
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
    int fd = ::open(path.c_str(), flags,
                    mode == OpenMode::kCreateNew || mode == OpenMode::kCreateScratch ? 0600 : 0666);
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
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Result::Error(Code::kUnknownFile, "File: " + path, "not a regular file");
    }
    auto file = std::make_unique<PosixFile>(fd, path);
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
    return ReadFolder(dir, names);
  }

  Result ListDirPrefix(const std::string& dir, const std::string& prefix,
                       std::vector<std::string>* names) override {
    return listings_.Find(dir, prefix, &ReadFolder, names);
  }

  static Result ReadFolder(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
      int err = errno;
      Result r = ErrnoResult(err, Code::kDirNoAccess, dir);
      if (r.code() == Code::kFileNoAccess || r.code() == Code::kNoSuchFile)
        return Result::Error(Code::kDirNoAccess, "Directory: " + dir, std::strerror(err));
      return r;
    }
    names->clear();
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names->push_back(std::move(name));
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

  // F_OFD_GETLK with a write lock over the whole file reports any record
  // lock of another holder (shared or exclusive, classic or OFD) without
  // needing write access; a flock() is seen by trying one.
  Result LockHeldByOther(const std::string& path, bool* held) override {
    *held = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Result::Ok();  // gone or unreadable: nobody we can see
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) *held = true;
    if (!*held) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        (void)::flock(fd, LOCK_UN);
      } else if (errno == EWOULDBLOCK) {
        *held = true;
      }
    }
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
  bool FilesWorkInParallel() override { return true; }

  bool IsFile(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool IsDir(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  Result IsSameFile(File& file, const std::string& path, bool* same) override {
    auto* posix = dynamic_cast<PosixFile*>(&file);
    if (posix == nullptr) {
      *same = true;
      return Result::Ok();
    }
    struct stat a, b;
    if (::fstat(posix->fd(), &a) != 0) return ErrnoResult(errno, Code::kReadError, file.path());
    if (::stat(path.c_str(), &b) != 0) {
      if (errno == ENOENT) {
        *same = false;
        return Result::Ok();
      }
      return ErrnoResult(errno, Code::kReadError, path);
    }
    *same = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return Result::Ok();
  }

 private:
  ListingCache listings_;
};

PosixLayer& PosixInstance() {
  static PosixLayer fs;
  return fs;
}

std::atomic<FileSystem*> g_default{nullptr};

}  // namespace

Result FileSystem::ListDirPrefix(const std::string& dir, const std::string& prefix,
                                 std::vector<std::string>* names) {
  std::vector<std::string> all;
  ENGINE_RETURN_IF_ERROR(ListDir(dir, &all));
  return ListingCache::Filter(all, LowerAscii(prefix), names);
}

FileSystem& DefaultFileSystem() {
  FileSystem* fs = g_default.load();
  return fs != nullptr ? *fs : PosixInstance();
}

FileSystem& PosixFileSystem() { return PosixInstance(); }

void WaitForBackgroundCloses() { (void)Releaser::Instance().WaitIdle(); }

void SetDefaultFileSystem(FileSystem* fs) { g_default.store(fs); }

}  // namespace engine
