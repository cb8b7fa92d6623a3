// A FileSystem layer for the rewrite's long sequential passes: it gathers
// writes that continue one another into large ones and reads ahead when
// reads continue one another, so that a table is read and written in big
// pieces instead of one block per call.
//
// Every file keeps the semantics of the layer below: a read sees every
// earlier write (pending writes go down first), Size, Truncate and Sync
// put the pending writes down first, and Sync makes them durable. A write
// error may come back from a later call of the same file (the one that put
// the write down); a file closed without Sync puts its pending writes down
// and drops any error, so a file whose contents matter must be synced, as
// everything the engine keeps is.
//
// Not thread-safe, but its files work in parallel when the layer below's
// do. Files opened through it must not outlive it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/io/file_system.h"

namespace engine::restructure {

class StreamingFileSystem : public FileSystem {
 public:
  static constexpr std::size_t kChunkBytes = 1u << 20;

  explicit StreamingFileSystem(FileSystem& base) : base_(base) {}

  Result Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override;
  Result Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Result Remove(const std::string& path) override { return base_.Remove(path); }
  Result SyncDir(const std::string& dir) override { return base_.SyncDir(dir); }
  Result ListDir(const std::string& dir, std::vector<std::string>* names) override {
    return base_.ListDir(dir, names);
  }
  Result LockFolder(const std::string& dir, std::unique_ptr<FolderLock>* out) override {
    return base_.LockFolder(dir, out);
  }
  Result GetAttributes(const std::string& path, FileAttributes* out) override {
    return base_.GetAttributes(path, out);
  }
  Result ListDirPrefix(const std::string& dir, const std::string& prefix,
                       std::vector<std::string>* names) override {
    return base_.ListDirPrefix(dir, prefix, names);
  }
  Result SetAttributes(const std::string& path, const FileAttributes& attributes) override {
    return base_.SetAttributes(path, attributes);
  }
  Result LockHeldByOther(const std::string& path, bool* held) override {
    return base_.LockHeldByOther(path, held);
  }
  std::uint32_t NewFileMode() override { return base_.NewFileMode(); }
  // Each file's buffers are its own.
  bool FilesWorkInParallel() override { return base_.FilesWorkInParallel(); }
  bool IsFile(const std::string& path) override { return base_.IsFile(path); }
  bool IsDir(const std::string& path) override { return base_.IsDir(path); }
  Result IsSameFile(File& file, const std::string& path, bool* same) override;

 private:
  FileSystem& base_;
};

}  // namespace engine::restructure
