#include "app/backup.h"

#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/backup_layout.h"
#include "app/sha256.h"
#include "definitions/errors.h"
#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "engine/table/family.h"
#include "schema/engine_interface.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using engine::BaseName;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw definitions::EFileError::CannotWrite(path, errno);
    done += static_cast<std::size_t>(n);
  }
}

// Creates `name` in the folder `dir`, which must not exist yet (a link
// there is not followed), writes `text` and syncs it.
void WriteNewFile(int dir, const std::string& name, const std::string& text,
                  const std::string& path) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw definitions::EFileError::CannotCreate(path, errno);
  WriteAll(fd.get(), text.data(), text.size(), path);
  if (::fsync(fd.get()) != 0) throw definitions::EFileError::CannotWrite(path, errno);
}

// The first bytes (at most `limit`) of the regular file `name` in `dir`;
// empty when it is anything else (a link is not followed).
std::string ReadStart(int dir, const char* name, std::size_t limit) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string bytes(limit, '\0');
  const ssize_t n = ::read(fd.get(), bytes.data(), limit);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// A table folder of an earlier version's backup: a real folder holding a
// MANIFEST.txt that begins with the header this program writes.
bool IsOldTableBackup(int place, const char* name) {
  Fd dir(::openat(place, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir.get() >= 0 && IsManifest(ReadStart(dir.get(), kManifestName, 64));
}

// The names in the folder `dir` (without "." and "..").
std::vector<std::string> Names(int dir, const std::string& path) {
  const int copy = ::dup(dir);
  DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
  if (stream == nullptr) {
    const int error = errno;
    if (copy >= 0) ::close(copy);
    throw definitions::EFileError::CannotOpen(path, error);
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

// Whether the folder `inner` is `outer` or lies inside it, judged by the
// identity of each folder from `inner` up to the root, so that a symbolic
// link or a bind mount of the database folder is seen as well.
bool IsSameOrInside(const std::string& inner, const std::string& outer) {
  struct stat target {};
  if (::stat(outer.c_str(), &target) != 0) return false;
  char resolved[PATH_MAX];
  if (::realpath(inner.c_str(), resolved) == nullptr) return false;
  fs::path at = resolved;
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
      return true;
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

// Now in UTC as YYYYMMDD-HHMMSS.
std::string StartTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

// Copies the open file `from` to the new file `name` in `dir`.
void CopyInto(int from, int dir, const std::string& name, mode_t mode, const std::string& path) {
  Fd to(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 mode & 0777));
  if (to.get() < 0) throw definitions::EFileError::CannotCreate(path, errno);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw definitions::EFileError::CannotWrite(path, errno);
    if (n == 0) break;
    WriteAll(to.get(), buffer.data(), static_cast<std::size_t>(n), path);
  }
  if (::fsync(to.get()) != 0) throw definitions::EFileError::CannotWrite(path, errno);
}

// The SHA-256 of the file `name` in `dir` in lower-case hexadecimal, and
// its size.
void HashFile(int dir, const std::string& name, const std::string& path, std::string* hash,
              std::uintmax_t* size) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw definitions::EFileError::CannotOpen(path, errno);
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  *size = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw definitions::EFileError::CannotOpen(path, errno);
    if (n == 0) break;
    sha.Add(buffer.data(), static_cast<std::size_t>(n));
    *size += static_cast<std::uintmax_t>(n);
  }
  *hash = sha.HexDigest();
}

}  // namespace

FamilyBackup::FamilyBackup(const std::string& place, const std::string& database) {
  std::string shown = place;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  const std::string database_folder = database.empty() ? "." : database;
  struct stat st {};
  if (::lstat(shown.c_str(), &st) != 0) {
    if (errno != ENOENT) throw Refused(shown, std::strerror(errno));
    // Judged on the nearest folder that exists, before anything is made.
    fs::path existing = fs::absolute(shown);
    while (existing.has_relative_path() && !fs::exists(existing)) existing = existing.parent_path();
    if (IsSameOrInside(existing.string(), database_folder))
      throw Refused(shown, "It is the database folder or inside it.");
    std::error_code error;
    fs::create_directories(shown, error);
    if (error) throw Refused(shown, error.message());
    if (::lstat(shown.c_str(), &st) != 0) throw Refused(shown, std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) throw Refused(shown, "It is a symbolic link.");
  if (!S_ISDIR(st.st_mode)) throw Refused(shown, "It is not a folder.");
  if (IsSameOrInside(shown, database_folder))
    throw Refused(shown, "It is the database folder or inside it.");
  Fd dir(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw Refused(shown, std::strerror(errno));

  // Only this program's backups may be there: nothing else is ever touched,
  // but a folder of other files is most likely a wrong argument.
  const std::vector<std::string> names = Names(dir.get(), shown);
  if (!IsMark(ReadStart(dir.get(), kMarkName, 256))) {
    for (const std::string& name : names)
      if (!IsOldTableBackup(dir.get(), name.c_str())) throw HoldsOther(shown, name);
    if (::faccessat(dir.get(), ".", W_OK | X_OK, 0) != 0)
      throw Refused(shown, std::strerror(errno));
    WriteNewFile(dir.get(), kMarkName, kMarkText, shown + "/" + kMarkName);
  }

  const std::string start = StartTime();
  for (int n = 1;; ++n) {
    run_name_ = RunName(start, n);
    if (::mkdirat(dir.get(), run_name_.c_str(), 0777) == 0) break;
    if (errno != EEXIST || n == 1000) throw Refused(shown, std::strerror(errno));
  }
  folder_ = shown + "/" + run_name_ + "/";
  run_fd_ = ::openat(dir.get(), run_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run_fd_ < 0) throw Refused(shown, std::strerror(errno));
  ::fsync(dir.get());
  place_fd_ = dir.release();
}

FamilyBackup::~FamilyBackup() {
  if (run_fd_ >= 0) ::close(run_fd_);
  // Only an empty folder can be removed, and this one is this run's own.
  if (!made_ && place_fd_ >= 0) ::unlinkat(place_fd_, run_name_.c_str(), AT_REMOVEDIR);
  if (place_fd_ >= 0) ::close(place_fd_);
}

void FamilyBackup::Keep(const std::string& database, const std::string& table) {
  const std::string key = engine::AsciiLower(table);
  if (kept_.count(key) != 0) return;
  engine::FamilyFiles family;
  schema::Check(engine::FindFamily(engine::DefaultFileSystem(), database, table, &family));
  const std::string target = folder_ + table + "/";
  if (table.empty() || table == "." || table == ".." || table.find('/') != std::string::npos)
    throw definitions::EFileError::CannotCreate(target, "Not a table name");
  // A new folder in this run's own folder: nothing there is ever replaced.
  if (::mkdirat(run_fd_, table.c_str(), 0777) != 0)
    throw definitions::EFileError::CannotCreate(target, errno);
  made_ = true;
  Fd dir(::openat(run_fd_, table.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw definitions::EFileError::CannotCreate(target, errno);
  std::string manifest = kManifestHeader;
  for (const std::string& path : family.All()) {
    const std::string name = BaseName(path);
    const std::string kept = target + name;
    Fd from(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (from.get() < 0 || ::fstat(from.get(), &st) != 0)
      throw definitions::EFileError::CannotOpen(path, errno);
    if (!S_ISREG(st.st_mode)) throw definitions::EFileError::CannotOpen(path, "Not a file");
    // The link is made to the file just opened, never through a name that
    // could have been swapped for a link in the meantime.
    const std::string proc = "/proc/self/fd/" + std::to_string(from.get());
    const bool linked = path != family.mb && ::linkat(AT_FDCWD, proc.c_str(), dir.get(),
                                                      name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked) CopyInto(from.get(), dir.get(), name, st.st_mode, kept);
    std::string hash;
    std::uintmax_t size = 0;
    HashFile(dir.get(), name, kept, &hash, &size);
    manifest += name + "\t" + std::to_string(size) + "\t" + hash + "\n";
  }
  WriteNewFile(dir.get(), kManifestName, manifest, target + kManifestName);
  ::fsync(dir.get());
  ::fsync(run_fd_);
  kept_.insert(key);
}

void FamilyBackup::Created(const std::string& table) { kept_.insert(engine::AsciiLower(table)); }

}  // namespace app

#endif  // !_WIN32
