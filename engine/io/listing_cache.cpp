#include "engine/io/listing_cache.h"

#include <dirent.h>
#include <sys/vfs.h>
#include <time.h>

#include <algorithm>

#include "engine/io/prefix_filter.h"

namespace engine {

namespace {

constexpr std::size_t kMaxFolders = 64;
constexpr std::int64_t kSecondNs = 1'000'000'000;

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kSecondNs + t.tv_nsec;
}

std::int64_t ClockNs(clockid_t clock) {
  struct timespec t;
  if (::clock_gettime(clock, &t) != 0) return 0;
  return Ns(t);
}

// The wall clock less the monotonic one: it changes only when the wall
// clock is set (or slewed, by well under a millisecond a second).
std::int64_t ClockOffsetNs() { return ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_MONOTONIC); }

// Whether `folder`'s entry `name` is a regular file, as IsFile tells.
bool IsRegularFile(const std::string& folder, const std::string& name) {
  const std::string path = folder.empty()         ? name
                           : folder.back() == '/' ? folder + name
                                                  : folder + "/" + name;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SameFolder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// Local file systems whose inode numbers are the files' own and whose
// kernel driver sets a folder's times on every change of its entries. Not
// FUSE (a layer may number files by path, and the kernel keeps names and
// attributes for a while), network file systems (other clients' changes
// show late or not at all), nor overlayfs (a change made in a layer beneath
// it leaves the merged folder's times alone).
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

std::int64_t ListingCache::TrustMarginNs(const struct timespec& ctime) {
  // A file system stores times in steps of a power of ten nanoseconds (one
  // second on ext2/ext3 and ext4 with small inodes), so a time's
  // nanoseconds are a multiple of the step; the largest power of ten that
  // divides them is at least the step.
  std::int64_t step = 1;
  while (step < kSecondNs && ctime.tv_nsec % (step * 10) == 0) step *= 10;
  // The kernel stamps changes with the clock as it stood at its last tick.
  struct timespec res;
  std::int64_t tick = 10'000'000;  // 100 Hz, the coarsest tick there is
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 && Ns(res) > tick) tick = Ns(res);
  return step + std::max<std::int64_t>(2 * tick, 10'000'000);
}

Result ListingCache::Find(const std::string& dir, const std::string& prefix, Lister list,
                          std::vector<std::string>* names, std::vector<bool>* regular) {
  const Ask ask{&prefix, names, regular};
  return Answer(dir, &ask, 1, list);
}

Result ListingCache::FindEach(const std::string& dir, const std::vector<std::string>& prefixes,
                              Lister list, std::vector<std::vector<std::string>>* names) {
  names->assign(prefixes.size(), {});
  std::vector<Ask> asks;
  asks.reserve(prefixes.size());
  for (std::size_t i = 0; i < prefixes.size(); ++i)
    asks.push_back({&prefixes[i], &(*names)[i], nullptr});
  return Answer(dir, asks.data(), asks.size(), list);
}

Result ListingCache::Answer(const std::string& dir, const Ask* asks, std::size_t count,
                            Lister list) {
  const std::string key = dir.empty() ? "." : dir;
  std::lock_guard<std::mutex> hold(mutex_);
  struct stat st;
  const bool is_dir = ::stat(key.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  auto it = by_dir_.find(key);
  if (it != by_dir_.end() &&
      (!is_dir || !SameFolder(it->second.seen, st) ||
       it->second.clock_offset_ns - ClockOffsetNs() > it->second.clock_slack_ns)) {
    by_dir_.erase(it);
    it = by_dir_.end();
  }
  if (it == by_dir_.end()) {
    // Taken before the read: a change the read may miss comes later and is
    // stamped with a later time, unless the folder's last change lies
    // within the margin before it.
    const std::int64_t offset = ClockOffsetNs();
    const std::int64_t now = ClockNs(CLOCK_REALTIME);
    std::vector<std::string> all;
    std::vector<unsigned char> types;
    ENGINE_RETURN_IF_ERROR(list(dir, &all, &types));
    const std::int64_t slack = now - Ns(st.st_ctim) - TrustMarginNs(st.st_ctim);
    struct stat after;
    const bool steady = is_dir && slack > 0 && types.size() == all.size() &&
                        ::stat(key.c_str(), &after) == 0 && SameFolder(after, st) &&
                        FileSystemSeesEveryChange(key);
    if (!steady) {
      // Not kept: nor are the kinds readdir() told trusted.
      for (std::size_t a = 0; a < count; ++a) {
        FilterByPrefix(all, LowerAscii(*asks[a].prefix), asks[a].names);
        if (asks[a].regular == nullptr) continue;
        asks[a].regular->clear();
        for (const std::string& name : *asks[a].names)
          asks[a].regular->push_back(IsRegularFile(dir, name));
      }
      return Result::Ok();
    }
    if (by_dir_.size() >= kMaxFolders) by_dir_.clear();
    Listing listing;
    listing.seen = st;
    listing.clock_slack_ns = slack;
    listing.clock_offset_ns = offset;
    listing.entries.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      listing.entries.push_back({LowerAscii(all[i]), std::move(all[i]), types[i]});
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const Listing::Entry& a, const Listing::Entry& b) {
                return a.lower != b.lower ? a.lower < b.lower : a.name < b.name;
              });
    it = by_dir_.emplace(key, std::move(listing)).first;
  }
  const auto& entries = it->second.entries;
  for (std::size_t a = 0; a < count; ++a) {
    const std::string lower_prefix = LowerAscii(*asks[a].prefix);
    std::vector<std::string>* names = asks[a].names;
    std::vector<bool>* regular = asks[a].regular;
    names->clear();
    if (regular != nullptr) regular->clear();
    auto at = std::lower_bound(
        entries.begin(), entries.end(), lower_prefix,
        [](const Listing::Entry& e, const std::string& lower) { return e.lower < lower; });
    for (; at != entries.end() && at->lower.compare(0, lower_prefix.size(), lower_prefix) == 0;
         ++at) {
      names->push_back(at->name);
      if (regular == nullptr) continue;
      // An entry's kind is its inode's, which never changes, and the name
      // names the same inode as long as the folder is unchanged. A link
      // leads wherever it leads now.
      if (at->type == DT_REG) {
        regular->push_back(true);
      } else if (at->type == DT_LNK || at->type == DT_UNKNOWN) {
        regular->push_back(IsRegularFile(dir, at->name));
      } else {
        regular->push_back(false);
      }
    }
  }
  return Result::Ok();
}

}  // namespace engine
