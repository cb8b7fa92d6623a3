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

#include "engine/io/file_system_wrapper.h"

namespace engine::restructure {

class StreamingFileSystem : public FileSystemWrapper {
 public:
  static constexpr std::size_t kChunkBytes = 1u << 20;

  explicit StreamingFileSystem(FileSystem& base) : FileSystemWrapper(base) {}

  // Every other call, FilesWorkInParallel too (each file's buffers are its
  // own), is the layer below's.
  Result Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override;
};

}  // namespace engine::restructure
