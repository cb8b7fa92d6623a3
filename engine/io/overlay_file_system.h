// OverlayFileSystem lets engine code run against a folder as if it wrote,
// while the disk stays untouched: reads come from the base file system until
// a file is written, created, renamed or removed; from then on the file (or
// its absence) lives in memory. Creating, renaming and removing are refused
// as the disk would refuse them when the folder is not writable, and a file
// of the base is opened on the base in the mode asked for, so its locks
// conflict with other holders exactly as a real open's would and a table in
// use is reported busy. Closing every file leaves no lock behind.
//
// Memory: a base file is copied on its first write; the copies and the
// files made in the overlay are held in memory up to 8 MiB each and 32 MiB
// in all, and beyond that in nameless scratch files of the system's
// temporary folder ($TMPDIR, else /tmp), so that a plan of any table needs
// only that much memory and the table's size in temporary space. One thread
// at a time.
//
// Held in part (HoldOnly): a file made or changed in the overlay keeps its
// size and its first bytes only, so that writing a large table costs no
// more than the writes' calls. What is read back must then lie within the
// held bytes; a read past them fails, names the file's path in missed(),
// and from then on every Open fails, so that the caller learns at once
// that it must start again holding those files whole. Until that first
// miss every read returns what a whole overlay would have returned. A file
// whose writer gives only its head (CreateUnwritten) holds that much: a
// read past it is a miss.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/io/file_system_wrapper.h"

namespace engine {

class OverlayFileSystem final : public FileSystemWrapper {
 public:
  // `base` outlives the overlay and every file opened through it.
  explicit OverlayFileSystem(FileSystem& base);
  ~OverlayFileSystem() override;
  OverlayFileSystem(const OverlayFileSystem&) = delete;
  OverlayFileSystem& operator=(const OverlayFileSystem&) = delete;

  // Before the first Open: every file made or changed from now on holds
  // only its first `held_bytes` bytes, except those first met under a path
  // of `keep`.
  void HoldOnly(std::uint64_t held_bytes, std::set<std::string> keep);
  // The paths (as first met, normalised) of the files read past their held
  // bytes; empty while the overlay has given only what a whole one would.
  const std::set<std::string>& missed() const;

  // Held in part, a path not kept whole: a file holding only `head` (see
  // FileSystem::CreateUnwritten); a read past it is a miss.
  Result CreateUnwritten(const std::string& path, const std::vector<std::uint8_t>& head,
                         std::uint64_t size, bool* made) override;

  Result Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override;
  Result Rename(const std::string& from, const std::string& to) override;
  Result Remove(const std::string& path) override;
  Result SyncDir(const std::string& dir) override;
  Result ListDir(const std::string& dir, std::vector<std::string>* names) override;
  bool IsFile(const std::string& path) override;
  bool IsDir(const std::string& path) override;
  Result IsSameFile(File& file, const std::string& path, bool* same) override;
  // A path still held by its base file is described, and its locks are
  // probed, on the disk, so that a plan meets links and other programs'
  // locks as the run does; a file made or changed in memory is a regular
  // file that nobody else can lock.
  Result GetAttributes(const std::string& path, FileAttributes* out) override;
  Result LockHeldByOther(const std::string& path, bool* held) override;
  // Filters ListDir, which sees the files made in memory.
  Result ListDirPrefix(const std::string& dir, const std::string& prefix,
                       std::vector<std::string>* names) override;
  // Nothing reaches the disk, but what the disk would refuse is refused:
  // kFileNoAccess, as the POSIX layer gives it, when this process could
  // not give the file that owner and group (a file made in memory counts
  // as the process's own, of the folder's group in a set-group-id folder).
  Result SetAttributes(const std::string& path, const FileAttributes& attributes) override;
  // Likewise for extended attributes.
  Result CopyExtendedAttributes(const std::string& from, const std::string& to) override {
    (void)from;
    (void)to;
    return Result::Ok();
  }
  // One thread at a time: the nodes are shared between files.
  bool FilesWorkInParallel() override { return false; }
  // NewFileMode and LockFolder are the base's: the creation lock of the
  // folder on the disk is taken, so that a plan meets a creation in
  // progress as the run would.

  struct Node;
  struct Shared;

 private:
  std::shared_ptr<Node> Resolve(const std::string& path);
  std::map<std::string, std::shared_ptr<Node>> entries_;  // every path touched that exists
  std::set<std::string> removed_;                         // base paths that are gone
  std::shared_ptr<Shared> shared_;                        // with every file's content
};

}  // namespace engine
