// The POSIX layer's cache of folder listings asked for by prefix
// (FileSystem::ListDirPrefix). An inotify watch is placed on the folder
// before it is read, and any event of the folder (an entry created,
// removed, renamed, its attributes, the folder itself moved or removed, or
// the kernel's event queue overflowing) drops the listing before the next
// answer. Only folders on local file systems are kept, where the kernel
// sees every change; folders on network file systems, whose other clients'
// changes inotify does not report, are read afresh every time (and so are
// folders on FUSE and overlayfs: FileSystemSeesEveryChange). At most 64
// folders are kept; the 65th drops the others and their watches.
//
// Thread-safe; a child process after fork() starts with none.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/posix_errors.h"
#include "engine/result.h"

namespace engine {

// True when `dir` (a folder) lies on a local file system whose inode numbers
// and change notifications can be trusted (ext4, xfs, btrfs, tmpfs...);
// false on FUSE, network file systems, overlayfs, and when it cannot be
// told.
bool FileSystemSeesEveryChange(const std::string& dir);

class ListingCache {
 public:
  using Lister = Result (*)(const std::string& dir, std::vector<std::string>* names);

  ListingCache() = default;
  ~ListingCache();
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The entries of `dir` ("" is the working folder) whose names begin with
  // `prefix` without ASCII letter case, from the kept listing or from
  // `list`; fails as `list` does.
  Result Find(const std::string& dir, const std::string& prefix, Lister list,
              std::vector<std::string>* names);

 private:
  struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    int wd = -1;
    std::vector<std::pair<std::string, std::string>> entries;  // lower-case name, name; sorted
  };

  void Reset();
  int Watch(const std::string& dir);
  void Drain();

  std::mutex mutex_;
  pid_t pid_ = CurrentProcessId();
  int fd_ = -1;
  std::map<std::string, Listing> by_dir_;
  std::set<int> changed_;  // watches with events since they were last placed
};

}  // namespace engine
