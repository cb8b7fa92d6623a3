// The POSIX layer's cache of folder listings asked for by prefix
// (FileSystem::ListDirPrefix). A listing is kept with the folder's identity
// and times as one stat() saw them just before the folder was read, and is
// answered from only while a stat() of the folder shows them unchanged.
// Every change of a folder's entries (a name created, removed, renamed in,
// out or over) sets the folder's change time (ctime), which no program can
// set back, and a folder put in place of another under the same path has
// another identity. A change made in the same clock tick as the folder's
// last change could keep its change time, so a listing is kept only when
// that time is older than the read by more than the file system's time
// step and the kernel's clock tick; a step of the system clock backward
// that could bring later times back to it drops the listing. Only folders
// on local file systems are kept, where the kernel sets these times itself;
// folders on network file systems, whose other clients' changes may show
// late or not at all, are read afresh every time (and so are folders on
// FUSE and overlayfs: FileSystemSeesEveryChange). At most 64 folders are
// kept; the 65th drops the others.
//
// Thread-safe. No file descriptor is held.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/result.h"

namespace engine {

// True when `dir` (a folder) lies on a local file system whose inode numbers
// and change times can be trusted (ext4, xfs, btrfs, tmpfs...); false on
// FUSE, network file systems, overlayfs, and when it cannot be told.
bool FileSystemSeesEveryChange(const std::string& dir);

class ListingCache {
 public:
  // Reads the folder `dir`: its entries' names and, in `types`, each
  // one's kind as readdir() tells it (DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN...).
  using Lister = Result (*)(const std::string& dir, std::vector<std::string>* names,
                            std::vector<unsigned char>* types);

  ListingCache() = default;
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The entries of `dir` ("" is the working folder) whose names begin with
  // `prefix` without ASCII letter case, from the kept listing or from
  // `list`; fails as `list` does. With `regular`, (*regular)[i] tells
  // whether names[i] is a regular file, a link counting as what it leads
  // to (FileSystem::IsFile): from the kept listing's kinds, or from a
  // stat() of the entry where the listing does not tell or is not kept.
  Result Find(const std::string& dir, const std::string& prefix, Lister list,
              std::vector<std::string>* names, std::vector<bool>* regular = nullptr);
  // Find for each of `prefixes` from one look at the folder: (*names)[i]
  // holds the entries of prefixes[i].
  Result FindEach(const std::string& dir, const std::vector<std::string>& prefixes, Lister list,
                  std::vector<std::vector<std::string>>* names);

  // How long a folder's last change must lie behind a read of it for the
  // listing to be kept, when its change time is `ctime`: the largest power
  // of ten nanoseconds that divides it (the file system's time step, at
  // most a second) and twice the coarse clock's tick, at least 10 ms.
  static std::int64_t TrustMarginNs(const struct timespec& ctime);

 private:
  struct Listing {
    struct stat seen;              // the folder as seen before it was read
    std::int64_t clock_slack_ns;   // how far the clock may step back
    std::int64_t clock_offset_ns;  // wall clock less monotonic clock, at the read
    struct Entry {
      std::string lower;  // the name in lower case: the order of entries
      std::string name;
      unsigned char type;  // as readdir() told
    };
    std::vector<Entry> entries;
  };

  // One prefix asked for, and where its answer goes.
  struct Ask {
    const std::string* prefix;
    std::vector<std::string>* names;
    std::vector<bool>* regular;  // may be null
  };
  Result Answer(const std::string& dir, const Ask* asks, std::size_t count, Lister list);

  std::mutex mutex_;
  std::map<std::string, Listing> by_dir_;
};

}  // namespace engine
