#include "engine/io/listing_cache.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "engine/io/posix_errors.h"
#include "engine/io/prefix_filter.h"

namespace engine {

namespace {

constexpr std::size_t kMaxFolders = 64;

}  // namespace

// Local file systems whose inode numbers are the files' own and on which
// inotify reports every change of a folder's entries. Not FUSE (a layer may
// number files by path, and the kernel keeps names and attributes for a
// while), network file systems (other clients' changes are not reported),
// nor overlayfs (a change made in a layer beneath it is not reported).
bool FileSystemSeesEveryChange(const std::string& dir) {
  struct statfs sf;
  if (::statfs(dir.c_str(), &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

ListingCache::~ListingCache() {
  if (fd_ >= 0) ::close(fd_);
}

Result ListingCache::Find(const std::string& dir, const std::string& prefix, Lister list,
                          std::vector<std::string>* names) {
  const std::string key = dir.empty() ? "." : dir;
  const std::string lower_prefix = LowerAscii(prefix);
  std::lock_guard<std::mutex> hold(mutex_);
  if (pid_ != CurrentProcessId()) Reset();
  Drain();
  struct stat st;
  const bool is_dir = ::stat(key.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  auto it = by_dir_.find(key);
  if (it != by_dir_.end() &&
      (!is_dir || it->second.dev != st.st_dev || it->second.ino != st.st_ino)) {
    by_dir_.erase(it);
    it = by_dir_.end();
  }
  if (it == by_dir_.end()) {
    std::vector<std::string> all;
    const int wd = is_dir ? Watch(key) : -1;
    if (wd >= 0) changed_.erase(wd);
    ENGINE_RETURN_IF_ERROR(list(dir, &all));
    Drain();
    // Kept only when the watch still stands (no queue overflow dropped
    // it) and saw nothing while the folder was read.
    struct stat after;
    const bool steady = wd >= 0 && fd_ >= 0 && changed_.count(wd) == 0 &&
                        ::stat(key.c_str(), &after) == 0 && after.st_dev == st.st_dev &&
                        after.st_ino == st.st_ino;
    if (!steady) {
      FilterByPrefix(all, lower_prefix, names);
      return Result::Ok();
    }
    if (by_dir_.size() >= kMaxFolders) {
      for (const auto& [folder, kept] : by_dir_)
        if (kept.wd != wd) (void)::inotify_rm_watch(fd_, kept.wd);
      by_dir_.clear();
    }
    Listing listing;
    listing.dev = st.st_dev;
    listing.ino = st.st_ino;
    listing.wd = wd;
    listing.entries.reserve(all.size());
    for (std::string& name : all) listing.entries.emplace_back(LowerAscii(name), std::move(name));
    std::sort(listing.entries.begin(), listing.entries.end());
    it = by_dir_.emplace(key, std::move(listing)).first;
  }
  names->clear();
  const auto& entries = it->second.entries;
  auto at = std::lower_bound(entries.begin(), entries.end(),
                             std::pair<std::string, std::string>(lower_prefix, std::string()));
  for (; at != entries.end() && at->first.compare(0, lower_prefix.size(), lower_prefix) == 0; ++at)
    names->push_back(at->second);
  return Result::Ok();
}

void ListingCache::Reset() {
  // The descriptor is shared with the parent process: leave it to the
  // parent and start a watch queue of our own.
  fd_ = -1;
  by_dir_.clear();
  changed_.clear();
  pid_ = CurrentProcessId();
}

// A watch on `dir` (placed before the folder is read, so no change after
// the read can go unseen), or -1 when its listing is not to be kept.
int ListingCache::Watch(const std::string& dir) {
  if (!FileSystemSeesEveryChange(dir)) return -1;
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return -1;
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  return ::inotify_add_watch(fd_, dir.c_str(), kMask);
}

// Reads every pending event and drops the listings they concern.
void ListingCache::Drain() {
  if (fd_ < 0) return;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (e->mask & IN_Q_OVERFLOW) {
        by_dir_.clear();
        ::close(fd_);
        fd_ = -1;
        changed_.clear();
        return;
      }
      changed_.insert(e->wd);
      for (auto it = by_dir_.begin(); it != by_dir_.end();)
        it = it->second.wd == e->wd ? by_dir_.erase(it) : std::next(it);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
}

}  // namespace engine
