#include "engine/io/whole_file.h"

#include <memory>

namespace engine {
namespace {

template <typename Bytes>
Result ReadInto(FileSystem& fs, const std::string& path, Bytes* bytes, const WholeFileRead& how) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
  if (how.shared_lock) {
    const Result locked = file->Lock(LockKind::kShared);
    if (locked.code() == Code::kFileBusy) return locked;
  }
  std::uint64_t size = 0;
  ENGINE_RETURN_IF_ERROR(file->Size(&size));
  // A 32-bit process holds less than some files hold: such a file is too
  // large as well, never read in part.
  if (size > how.max_bytes || size > bytes->max_size())
    return Result::Corrupt(how.too_large_code, path, 0, how.too_large_what);
  bytes->assign(static_cast<std::size_t>(size), 0);
  if (size == 0) return Result::Ok();
  return file->ReadAt(0, bytes->data(), bytes->size());
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

Result ReadWholeFile(FileSystem& fs, const std::string& path, std::string* bytes,
                     const WholeFileRead& how) {
  return ReadInto(fs, path, bytes, how);
}

Result ReadWholeFile(FileSystem& fs, const std::string& path, std::vector<std::uint8_t>* bytes,
                     const WholeFileRead& how) {
  return ReadInto(fs, path, bytes, how);
}

Result WriteNewFile(FileSystem& fs, const std::string& path, std::string_view bytes,
                    FailedNewFile failed) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kCreateNew, &file));
  Result written = file->WriteAt(0, bytes.data(), bytes.size());
  if (written.ok()) written = file->Sync();
  if (!written.ok() && failed == FailedNewFile::kRemove) {
    file.reset();
    (void)fs.Remove(path);
  }
  return written;
}

Result ReplaceWholeFile(FileSystem& fs, const std::string& path, const std::string& temporary,
                        const std::string& bytes, ReplaceStep* failed) {
  ReplaceStep ignored;
  if (failed == nullptr) failed = &ignored;
  *failed = ReplaceStep::kNone;
  std::unique_ptr<File> file;
  Result r = fs.Open(temporary, OpenMode::kCreateNew, &file);
  if (!r.ok()) {
    *failed = ReplaceStep::kCreate;
    return r;
  }
  r = file->WriteAt(0, bytes.data(), bytes.size());
  if (r.ok()) r = file->Sync();
  file.reset();
  FileAttributes attributes;
  if (r.ok() && fs.GetAttributes(temporary, &attributes).ok()) {
    attributes.mode = fs.NewFileMode();
    r = fs.SetAttributes(temporary, attributes);
  }
  if (!r.ok()) {
    *failed = ReplaceStep::kWrite;
    (void)fs.Remove(temporary);
    return r;
  }
  r = fs.Rename(temporary, path);
  if (!r.ok()) {
    *failed = ReplaceStep::kRename;
    (void)fs.Remove(temporary);
    return r;
  }
  r = fs.SyncDir(FolderOf(path));
  if (!r.ok()) *failed = ReplaceStep::kSyncFolder;
  return r;
}

}  // namespace engine
