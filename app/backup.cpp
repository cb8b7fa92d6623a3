#include "app/backup.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "app/platform.h"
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

// The system's own words for a failure of the file layer: the last line of
// its message.
std::string Reason(const engine::Result& r) {
  const std::string& message = r.message();
  const std::size_t eol = message.rfind('\n');
  return eol == std::string::npos ? message : message.substr(eol + 1);
}

// The SHA-256 of the file at `path` in lower-case hexadecimal, and its size.
void HashFile(const std::string& path, std::string* hash, std::uintmax_t* size) {
  Sha256 sha;
  std::unique_ptr<engine::File> file;
  engine::Result r = engine::NativeFileSystem().Open(path, engine::OpenMode::kRead, &file);
  std::uint64_t length = 0;
  if (r.ok()) r = file->Size(&length);
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t done = 0; r.ok() && done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    r = file->ReadAt(done, buffer.data(), n);
    if (r.ok()) sha.Add(buffer.data(), n);
    done += n;
  }
  if (!r.ok()) throw definitions::EFileError::CannotOpen(path, Reason(r));
  *size = static_cast<std::uintmax_t>(length);
  *hash = sha.HexDigest();
}

// `from` at `to`: a hard link (unless `copy`), or a copy where links are
// refused.
void LinkOrCopy(const std::string& from, const std::string& to, bool copy) {
  std::error_code error;
  if (!copy) {
    fs::create_hard_link(from, to, error);
    if (!error) return;
    error.clear();
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) throw definitions::EFileError("Cannot create file \"" + to + "\". " + error.message());
}

void WriteManifest(const std::string& path, const std::string& text) {
  std::unique_ptr<engine::File> file;
  engine::Result r =
      engine::NativeFileSystem().Open(path, engine::OpenMode::kCreateTruncate, &file);
  if (!r.ok()) throw definitions::EFileError::CannotCreate(path, Reason(r));
  r = file->WriteAt(0, text.data(), text.size());
  if (r.ok()) r = file->Sync();
  if (!r.ok()) throw definitions::EFileError::CannotWrite(path, Reason(r));
}

// Fails unless a file can be made in `folder`: makes one and removes it.
void CheckWritable(const std::string& folder) {
  const std::string probe = folder + ".atualiza-backup." + std::to_string(ThisProcessId());
  std::unique_ptr<engine::File> file;
  const engine::Result r =
      engine::NativeFileSystem().Open(probe, engine::OpenMode::kCreateNew, &file);
  if (!r.ok()) throw definitions::EFileError::CannotCreate(folder, Reason(r));
  file.reset();
  (void)engine::NativeFileSystem().Remove(probe);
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
  CheckWritable(folder_);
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
