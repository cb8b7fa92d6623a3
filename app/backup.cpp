#include "app/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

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

// The SHA-256 of the file at `path` in lower-case hexadecimal, and its size.
void HashFile(const std::string& path, std::string* hash, std::uintmax_t* size) {
  Sha256 sha;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw definitions::EFileError::CannotOpen(path, errno);
  std::vector<char> buffer(1 << 20);
  *size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw definitions::EFileError::CannotOpen(path, error);
    }
    if (n == 0) break;
    sha.Add(buffer.data(), static_cast<std::size_t>(n));
    *size += static_cast<std::uintmax_t>(n);
  }
  ::close(fd);
  *hash = sha.HexDigest();
}

// `from` at `to`: a hard link (unless `copy`), or a copy where links are
// refused.
void LinkOrCopy(const std::string& from, const std::string& to, bool copy) {
  if (!copy && ::link(from.c_str(), to.c_str()) == 0) return;
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) throw definitions::EFileError("Cannot create file \"" + to + "\". " + error.message());
}

void WriteManifest(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw definitions::EFileError::CannotCreate(path, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw definitions::EFileError::CannotWrite(path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw definitions::EFileError::CannotWrite(path, errno);
}

void CreateFolder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder))
    throw definitions::EFileError("Cannot create folder \"" + folder + "\". " +
                                  (error ? error.message() : "Not a directory"));
}

}  // namespace

FamilyBackup::FamilyBackup(std::string folder) : folder_(std::move(folder)) {
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
  CreateFolder(folder_);
  // Written into before the first table is touched.
  if (::access(folder_.c_str(), W_OK | X_OK) != 0)
    throw definitions::EFileError::CannotCreate(folder_, errno);
}

void FamilyBackup::Keep(const std::string& database, const std::string& table) {
  const std::string key = engine::AsciiLower(table);
  if (kept_.count(key) != 0) return;
  engine::FamilyFiles family;
  schema::Check(engine::FindFamily(engine::DefaultFileSystem(), database, table, &family));
  const std::string target = folder_ + table + "/";
  // A backup of an earlier run gives way.
  std::error_code ignored;
  fs::remove_all(target, ignored);
  CreateFolder(target);
  std::string manifest = "# name\tsize\tsha256\n";
  for (const std::string& path : family.All()) {
    const std::string name = BaseName(path);
    LinkOrCopy(path, target + name, path == family.mb);
    std::string hash;
    std::uintmax_t size = 0;
    HashFile(target + name, &hash, &size);
    manifest += name + "\t" + std::to_string(size) + "\t" + hash + "\n";
  }
  WriteManifest(target + "MANIFEST.txt", manifest);
  kept_.insert(key);
}

void FamilyBackup::Created(const std::string& table) { kept_.insert(engine::AsciiLower(table)); }

}  // namespace app
