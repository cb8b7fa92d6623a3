// FileSystemWrapper and FileWrapper pass every call on to the file system
// or file they wrap. A layer (the streaming layer, the overlay, the fault
// layer, a test's double) derives from them and overrides only the calls it
// changes, so that a call it has no business with reaches the layer below
// as it is, and a call added to the seam later is passed on by every layer
// without anybody touching it.
//
// FileSystemWrapper::IsSameFile hands the layer below the file it wrapped
// when `file` is a FileWrapper: a layer whose files derive from FileWrapper
// needs no IsSameFile of its own.
//
// The wrapped file system (and file) must outlive the wrapper. Thread-safe
// as far as the wrapped one is.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/file_system.h"

namespace engine {

class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> base) : base_(std::move(base)) {}
  FileWrapper(const FileWrapper&) = delete;
  FileWrapper& operator=(const FileWrapper&) = delete;

  File& base() { return *base_; }

  Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) override {
    return base_->ReadAt(offset, buf, n);
  }
  Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    return base_->WriteAt(offset, buf, n);
  }
  Result Size(std::uint64_t* size) override { return base_->Size(size); }
  Result Truncate(std::uint64_t size) override { return base_->Truncate(size); }
  Result Sync() override { return base_->Sync(); }
  Result Lock(LockKind kind) override { return base_->Lock(kind); }
  Result LockRange(std::uint64_t offset, std::uint64_t length, LockKind kind) override {
    return base_->LockRange(offset, length, kind);
  }
  Result Unlock() override { return base_->Unlock(); }
  // By path, through the wrapping layer's FileSystem::LockHeldByOther.
  Result LockHeldByOther(bool*) override { return Result::Error(Code::kNotSupported); }
  const std::string& path() const override { return base_->path(); }

 private:
  std::unique_ptr<File> base_;
};

class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& base) : base_(base) {}
  FileSystemWrapper(const FileSystemWrapper&) = delete;
  FileSystemWrapper& operator=(const FileSystemWrapper&) = delete;

  FileSystem& base() { return base_; }

  Result Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    return base_.Open(path, mode, out);
  }
  Result Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Result Remove(const std::string& path) override { return base_.Remove(path); }
  Result SyncDir(const std::string& dir) override { return base_.SyncDir(dir); }
  Result ListDir(const std::string& dir, std::vector<std::string>* names) override {
    return base_.ListDir(dir, names);
  }
  Result ListDirPrefix(const std::string& dir, const std::string& prefix,
                       std::vector<std::string>* names) override {
    return base_.ListDirPrefix(dir, prefix, names);
  }
  // From this layer's own ListDirPrefix and IsFile, so that a layer that
  // changes either is seen in both.
  Result ListDirPrefixFiles(const std::string& folder, const std::string& prefix,
                            std::vector<std::string>* names, std::vector<bool>* regular) override {
    return ListDirPrefixByIsFile(*this, folder, prefix, names, regular);
  }
  Result GetAttributes(const std::string& path, FileAttributes* out) override {
    return base_.GetAttributes(path, out);
  }
  Result SetAttributes(const std::string& path, const FileAttributes& attributes) override {
    return base_.SetAttributes(path, attributes);
  }
  Result CopyExtendedAttributes(const std::string& from, const std::string& to) override {
    return base_.CopyExtendedAttributes(from, to);
  }
  Result CreateUnwritten(const std::string& path, const std::vector<std::uint8_t>& head,
                         std::uint64_t size, bool* made) override {
    return base_.CreateUnwritten(path, head, size, made);
  }
  bool IdentityReliable(const std::string& path) override { return base_.IdentityReliable(path); }
  Result LockHeldByOther(const std::string& path, bool* held) override {
    return base_.LockHeldByOther(path, held);
  }
  std::uint32_t NewFileMode() override { return base_.NewFileMode(); }
  bool IsFile(const std::string& path) override { return base_.IsFile(path); }
  bool IsDir(const std::string& path) override { return base_.IsDir(path); }
  bool ReplacesOpenFiles() override { return base_.ReplacesOpenFiles(); }
  bool FilesWorkInParallel() override { return base_.FilesWorkInParallel(); }
  Result LockFolder(const std::string& dir, std::unique_ptr<FolderLock>* out) override {
    return base_.LockFolder(dir, out);
  }
  Result IsSameFile(File& file, const std::string& path, bool* same) override {
    auto* wrapped = dynamic_cast<FileWrapper*>(&file);
    return base_.IsSameFile(wrapped != nullptr ? wrapped->base() : file, path, same);
  }
  bool Schedule(std::function<void()> job) override { return base_.Schedule(std::move(job)); }

 private:
  FileSystem& base_;
};

}  // namespace engine
