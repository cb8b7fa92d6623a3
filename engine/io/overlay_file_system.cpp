// Each path the overlay has seen maps to a Node: either still the base file
// of that name (base_path set, nothing in memory) or a memory copy. A rename
// moves the Node, so open files follow it as they would follow an inode.
#include "engine/io/overlay_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
// Never reached on Windows, where nothing is spilled to a file (Spill).
static ssize_t pread(int, void*, std::size_t, off_t) {
  errno = ENOSYS;
  return -1;
}
static ssize_t pwrite(int, const void*, std::size_t, off_t) {
  errno = ENOSYS;
  return -1;
}
#endif
#include <memory>
#include <vector>

namespace engine {

struct OverlayFileSystem::Shared {
  std::uint64_t memory_used = 0;  // by the files' contents, in bytes
  bool drops = false;
  std::uint64_t held_bytes = 0;
  std::set<std::string> keep;    // paths whose files are held whole
  std::set<std::string> missed;  // paths of files whose dropped part was read
};

namespace {

// The content of a file made or changed in the overlay. It is held in
// memory while it is small and the overlay's files together stay within
// their memory budget; past that it moves to a nameless scratch file in the
// system's temporary folder ($TMPDIR, else /tmp; O_TMPFILE, so that it has
// no name and is gone when closed, even after a crash), and a plan of a
// large table holds only its working set in memory.
class Content {
 public:
  // `drops`: only the first `shared->held_bytes` bytes are held; the size
  // is kept, and a read of what lies past them is noted under `origin`.
  Content(std::shared_ptr<OverlayFileSystem::Shared> shared, bool drops, std::string origin)
      : shared_(std::move(shared)), drops_(drops), origin_(std::move(origin)) {}
  ~Content() { Clear(); }
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  std::uint64_t size() const { return dropping() ? logical_size_ : stored_size(); }

  // Made by CreateUnwritten: `head` is held, the rest of `size` bytes not,
  // until the file is created again.
  Result MakeUnwritten(const std::vector<std::uint8_t>& head, std::uint64_t size,
                       const std::string& path) {
    Clear();
    unwritten_ = true;
    head_ = head.size();
    ENGINE_RETURN_IF_ERROR(WriteStored(0, head.data(), head.size(), path));
    logical_size_ = std::max<std::uint64_t>(size, head.size());
    return Result::Ok();
  }

  Result Read(std::uint64_t offset, void* buf, std::size_t n, const std::string& path) const {
    if (offset > size() || size() - offset < n)
      return Result::Error(Code::kReadError, "File: " + path, "unexpected end of file");
    if (dropping() && n > 0 && offset + n > held()) {
      shared_->missed.insert(origin_);
      return Result::Error(Code::kReadError, "File: " + path,
                           "the plan did not hold this part of the file");
    }
    return ReadStored(offset, buf, n, path);
  }

  // Read, but only as far as the held bytes go, without a miss.
  Result ReadUpTo(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got,
                  const std::string& path) const {
    if (dropping() && offset + n > held())
      n = held() > offset ? static_cast<std::size_t>(held() - offset) : 0;
    *got = n;
    return Read(offset, buf, n, path);
  }

  Result Write(std::uint64_t offset, const void* buf, std::size_t n, const std::string& path) {
    if (!dropping()) return WriteStored(offset, buf, n, path);
    logical_size_ = std::max(logical_size_, offset + n);
    const std::uint64_t held = this->held();
    if (offset >= held) return Resize(logical_size_, path);
    return WriteStored(offset, buf,
                       static_cast<std::size_t>(std::min<std::uint64_t>(n, held - offset)), path);
  }

  Result Resize(std::uint64_t size, const std::string& path) {
    if (!dropping()) return ResizeStored(size, path);
    logical_size_ = size;
    const std::uint64_t held = std::min(size, this->held());
    return held == stored_size() ? Result::Ok() : ResizeStored(held, path);
  }

  void Clear() {
    shared_->memory_used -= memory_.size();
    std::string().swap(memory_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    logical_size_ = 0;
    unwritten_ = false;
    head_ = 0;
  }

 private:
  bool dropping() const { return drops_ || unwritten_; }
  std::uint64_t held() const { return unwritten_ ? head_ : shared_->held_bytes; }

  // All files' memory together, and one file's.
  static constexpr std::uint64_t kBudget = 32u << 20;
  static constexpr std::uint64_t kFileLimit = 8u << 20;

  std::uint64_t stored_size() const { return fd_ >= 0 ? size_ : memory_.size(); }

  Result ReadStored(std::uint64_t offset, void* buf, std::size_t n, const std::string& path) const {
    if (fd_ < 0) {
      if (n > 0) std::memcpy(buf, memory_.data() + offset, n);
      return Result::Ok();
    }
    auto* at = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, at, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return ScratchError(Code::kReadError, path, got < 0 ? errno : EIO);
      at += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return Result::Ok();
  }

  Result WriteStored(std::uint64_t offset, const void* buf, std::size_t n,
                     const std::string& path) {
    const std::uint64_t end = std::max(stored_size(), offset + n);
    if (fd_ < 0 && end > memory_.size() && !Fits(end - memory_.size(), end))
      ENGINE_RETURN_IF_ERROR(Spill(path));
    if (fd_ < 0) {
      Grow(end);
      if (n > 0) std::memcpy(memory_.data() + offset, buf, n);
      return Result::Ok();
    }
    const auto* at = static_cast<const char*>(buf);
    std::uint64_t place = offset;
    while (n > 0) {
      const ssize_t put = ::pwrite(fd_, at, n, static_cast<off_t>(place));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return ScratchError(Code::kWriteError, path, put < 0 ? errno : ENOSPC);
      at += put;
      place += static_cast<std::uint64_t>(put);
      n -= static_cast<std::size_t>(put);
    }
    size_ = std::max(size_, place);
    return Result::Ok();
  }

  Result ResizeStored(std::uint64_t size, const std::string& path) {
    if (fd_ < 0 && size > memory_.size() && !Fits(size - memory_.size(), size))
      ENGINE_RETURN_IF_ERROR(Spill(path));
    if (fd_ < 0) {
      Grow(size);
      return Result::Ok();
    }
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return ScratchError(Code::kWriteError, path, errno);
    size_ = size;
    return Result::Ok();
  }

  bool Fits(std::uint64_t growth, std::uint64_t end) const {
    return end <= kFileLimit && shared_->memory_used + growth <= kBudget;
  }

  // Grows or shrinks the memory copy to `size` bytes (zeros added).
  void Grow(std::uint64_t size) {
    shared_->memory_used -= memory_.size();
    memory_.resize(static_cast<std::size_t>(size), '\0');
    shared_->memory_used += memory_.size();
  }

  Result Spill(const std::string& path) {
#ifdef _WIN32
    // The Windows build keeps every file of the plan in memory.
    (void)path;
    return Result::Ok();
#else
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
      std::string name = folder + "/am-plan-XXXXXX";
      fd = ::mkstemp(name.data());
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return ScratchError(Code::kWriteError, path, errno);
    fd_ = fd;
    size_ = 0;
    std::string moved;
    moved.swap(memory_);
    shared_->memory_used -= moved.size();
    return WriteStored(0, moved.data(), moved.size(), path);
#endif
  }

  static Result ScratchError(Code code, const std::string& path, int error) {
    return Result::Error(
        code, "File: " + path,
        std::string("the plan's scratch copy in the temporary folder: ") + std::strerror(error));
  }

  std::shared_ptr<OverlayFileSystem::Shared> shared_;
  bool drops_;
  std::string origin_;
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;          // of the scratch file
  std::uint64_t logical_size_ = 0;  // when dropping: the file's size
  bool unwritten_ = false;          // made by CreateUnwritten: only head_ bytes held
  std::uint64_t head_ = 0;
};

}  // namespace

struct OverlayFileSystem::Node {
  // `origin`: the path the file had when the overlay first met it.
  Node(const std::shared_ptr<Shared>& shared, const std::string& origin)
      : data(shared, shared->drops && shared->keep.count(origin) == 0, origin) {}
  std::string base_path;  // the base file holding the content until materialised
  bool in_memory = false;
  Content data;
};

namespace {

// Paths are kept with "/" between their parts on every platform (Windows
// takes both separators), so that one file has one key.
std::string Normal(const std::string& path) {
  std::string normal =
      std::filesystem::path(path.empty() ? "." : path).lexically_normal().generic_string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string ParentOf(const std::string& normal) {
  const std::string parent = std::filesystem::path(normal).parent_path().generic_string();
  return parent.empty() ? "." : parent;
}

// What changing a folder's entries takes: write and search permission; on
// Windows, whose access() knows no search permission, write permission.
#ifdef _WIN32
constexpr int kChangeFolder = W_OK;
#else
constexpr int kChangeFolder = W_OK | X_OK;
#endif

// Whether a file could be created in, renamed in or removed from the folder
// of `normal` on the disk; the same error an unlink or open would give.
Result FolderWritable(const std::string& normal, const std::string& shown) {
  if (::access(ParentOf(normal).c_str(), kChangeFolder) == 0) return Result::Ok();
  const int err = errno;
  Code code = Code::kWriteError;
  if (err == EACCES || err == EPERM || err == EROFS) code = Code::kFileNoAccess;
  if (err == ENOENT || err == ENOTDIR) code = Code::kNoSuchFile;
  return Result::Error(code, "File: " + shown, std::strerror(err));
}

class OverlayFile final : public File {
 public:
  OverlayFile(std::shared_ptr<OverlayFileSystem::Node> node, std::unique_ptr<File> base,
              std::string path)
      : node_(std::move(node)), base_(std::move(base)), path_(std::move(path)) {}

  Result ReadAt(std::uint64_t offset, void* buf, std::size_t n) override {
    if (!node_->in_memory) return Base()->ReadAt(offset, buf, n);
    return node_->data.Read(offset, buf, n, path_);
  }

  Result ReadUpTo(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) override {
    if (!node_->in_memory) {
      *got = n;
      return Base()->ReadAt(offset, buf, n);
    }
    return node_->data.ReadUpTo(offset, buf, n, got, path_);
  }

  Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    ENGINE_RETURN_IF_ERROR(Materialise());
    return node_->data.Write(offset, buf, n, path_);
  }

  Result Size(std::uint64_t* size) override {
    if (!node_->in_memory) return Base()->Size(size);
    *size = node_->data.size();
    return Result::Ok();
  }

  Result Truncate(std::uint64_t size) override {
    ENGINE_RETURN_IF_ERROR(Materialise());
    return node_->data.Resize(size, path_);
  }

  Result Sync() override { return Result::Ok(); }

  Result Lock(LockKind kind) override {
    if (base_ == nullptr) return Result::Ok();  // nobody else sees a memory file
    return base_->Lock(kind);
  }

  Result LockRange(std::uint64_t offset, std::uint64_t length, LockKind kind) override {
    if (base_ == nullptr) return Result::Ok();
    return base_->LockRange(offset, length, kind);
  }

  Result Unlock() override { return base_ == nullptr ? Result::Ok() : base_->Unlock(); }
  Result LockHeldByOther(bool*) override { return Result::Error(Code::kNotSupported); }

  const std::string& path() const override { return path_; }
  const OverlayFileSystem::Node* node() const { return node_.get(); }

 private:
  // Set whenever the content is not in memory: a node never goes back to
  // the base once copied.
  File* Base() { return base_.get(); }

  Result Materialise() {
    if (node_->in_memory) return Result::Ok();
    std::uint64_t size = 0;
    ENGINE_RETURN_IF_ERROR(base_->Size(&size));
    node_->data.Clear();
    std::string piece;
    for (std::uint64_t at = 0; at < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, 1u << 20));
      piece.resize(n);
      ENGINE_RETURN_IF_ERROR(base_->ReadAt(at, piece.data(), n));
      ENGINE_RETURN_IF_ERROR(node_->data.Write(at, piece.data(), n, path_));
      at += n;
    }
    node_->in_memory = true;
    return Result::Ok();
  }

  std::shared_ptr<OverlayFileSystem::Node> node_;
  std::unique_ptr<File> base_;  // the base file, for reads before the first write and for locks
  std::string path_;
};

}  // namespace

OverlayFileSystem::OverlayFileSystem(FileSystem& base)
    : FileSystemWrapper(base), shared_(std::make_shared<Shared>()) {}
OverlayFileSystem::~OverlayFileSystem() = default;

void OverlayFileSystem::HoldOnly(std::uint64_t held_bytes, std::set<std::string> keep) {
  shared_->drops = true;
  shared_->held_bytes = held_bytes;
  shared_->keep.clear();
  for (const std::string& path : keep) shared_->keep.insert(Normal(path));
}

const std::set<std::string>& OverlayFileSystem::missed() const { return shared_->missed; }

Result OverlayFileSystem::CreateUnwritten(const std::string& path,
                                          const std::vector<std::uint8_t>& head, std::uint64_t size,
                                          bool* made) {
  *made = false;
  if (!shared_->drops || shared_->keep.count(Normal(path)) != 0) return Result::Ok();
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(Open(path, OpenMode::kCreateNew, &file));
  ENGINE_RETURN_IF_ERROR(entries_.at(Normal(path))->data.MakeUnwritten(head, size, path));
  *made = true;
  return Result::Ok();
}

std::shared_ptr<OverlayFileSystem::Node> OverlayFileSystem::Resolve(const std::string& path) {
  const std::string key = Normal(path);
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  if (removed_.count(key) != 0 || !base().IsFile(key)) return nullptr;
  auto node = std::make_shared<Node>(shared_, key);
  node->base_path = key;
  entries_.emplace(key, node);
  return node;
}

Result OverlayFileSystem::Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) {
  // What follows a read of a dropped part is not what the run would meet.
  if (!shared_->missed.empty())
    return Result::Error(Code::kReadError, "File: " + path,
                         "the plan did not hold a file it reads again");
  const std::string key = Normal(path);
  std::shared_ptr<Node> node = Resolve(key);
  if (mode == OpenMode::kRead || mode == OpenMode::kReadWrite) {
    if (node == nullptr) {
      // Let the base say why (missing, not a regular file, no access).
      if (removed_.count(key) == 0) {
        std::unique_ptr<File> probe;
        ENGINE_RETURN_IF_ERROR(base().Open(path, mode, &probe));
      }
      return Result::Error(Code::kNoSuchFile, "File: " + path, std::strerror(ENOENT));
    }
    // The base file is opened even for a memory copy: its locks still
    // tell whether somebody else has the table open.
    std::unique_ptr<File> base_file;
    if (!node->base_path.empty()) {
      const Result opened = base().Open(node->base_path, mode, &base_file);
      if (!opened.ok() && !node->in_memory) return opened;
    }
    *out = std::make_unique<OverlayFile>(node, std::move(base_file), path);
    return Result::Ok();
  }
  if (node != nullptr && (mode == OpenMode::kCreateNew || mode == OpenMode::kCreateScratch))
    return Result::Error(Code::kTableExists, "File: " + path);
  if (node == nullptr && !base().IsDir(ParentOf(key)))
    return Result::Error(Code::kNoSuchFile, "File: " + path, std::strerror(ENOENT));
  if (node == nullptr || !node->in_memory) ENGINE_RETURN_IF_ERROR(FolderWritable(key, path));
  if (node == nullptr) {
    node = std::make_shared<Node>(shared_, key);
    entries_[key] = node;
    removed_.erase(key);
  }
  node->in_memory = true;
  node->data.Clear();
  *out = std::make_unique<OverlayFile>(node, nullptr, path);
  return Result::Ok();
}

Result OverlayFileSystem::Rename(const std::string& from, const std::string& to) {
  const std::string source = Normal(from);
  const std::string target = Normal(to);
  std::shared_ptr<Node> node = Resolve(source);
  if (node == nullptr)
    return Result::Error(Code::kNoSuchFile, "File: " + from, std::strerror(ENOENT));
  if (source == target) return Result::Ok();
  ENGINE_RETURN_IF_ERROR(FolderWritable(source, from));
  ENGINE_RETURN_IF_ERROR(FolderWritable(target, to));
  entries_[target] = node;
  entries_.erase(source);
  removed_.erase(target);
  if (base().IsFile(source)) removed_.insert(source);
  return Result::Ok();
}

Result OverlayFileSystem::Remove(const std::string& path) {
  const std::string key = Normal(path);
  if (Resolve(key) == nullptr)
    return Result::Error(Code::kNoSuchFile, "File: " + path, std::strerror(ENOENT));
  ENGINE_RETURN_IF_ERROR(FolderWritable(key, path));
  entries_.erase(key);
  if (base().IsFile(key)) removed_.insert(key);
  return Result::Ok();
}

Result OverlayFileSystem::SyncDir(const std::string& dir) {
  (void)dir;
  return Result::Ok();
}

Result OverlayFileSystem::ListDir(const std::string& dir, std::vector<std::string>* names) {
  std::vector<std::string> listed;
  ENGINE_RETURN_IF_ERROR(base().ListDir(dir, &listed));
  const std::string folder = Normal(dir);
  const auto full = [&folder](const std::string& name) { return Normal(folder + "/" + name); };
  std::set<std::string> seen;
  names->clear();
  for (const std::string& name : listed) {
    const std::string key = full(name);
    if (removed_.count(key) != 0) continue;
    // A base entry that was renamed away and replaced stays listed once.
    seen.insert(name);
    names->push_back(name);
  }
  for (const auto& [key, node] : entries_) {
    if (ParentOf(key) != folder) continue;
    const std::string name = std::filesystem::path(key).filename().generic_string();
    if (seen.insert(name).second) names->push_back(name);
  }
  return Result::Ok();
}

bool OverlayFileSystem::IsFile(const std::string& path) { return Resolve(path) != nullptr; }

bool OverlayFileSystem::IsDir(const std::string& path) {
  const std::string key = Normal(path);
  return entries_.count(key) == 0 && base().IsDir(key);
}

Result OverlayFileSystem::GetAttributes(const std::string& path, FileAttributes* out) {
  const std::string key = Normal(path);
  const std::shared_ptr<Node> node = Resolve(path);
  if (node != nullptr && !node->in_memory && node->base_path == key)
    return base().GetAttributes(key, out);
  if (node != nullptr) {
    *out = FileAttributes();
    out->kind = FileAttributes::Kind::kFile;
    return Result::Ok();
  }
  if (IsDir(path)) {
    *out = FileAttributes();
    out->kind = FileAttributes::Kind::kDirectory;
    return Result::Ok();
  }
  return Result::Error(Code::kNoSuchFile, "File: " + path);
}

Result OverlayFileSystem::LockHeldByOther(const std::string& path, bool* held) {
  *held = false;
  const std::string key = Normal(path);
  const std::shared_ptr<Node> node = Resolve(path);
  if (node != nullptr && !node->in_memory && node->base_path == key)
    return base().LockHeldByOther(key, held);
  return Result::Ok();
}

Result OverlayFileSystem::IsSameFile(File& file, const std::string& path, bool* same) {
  auto* overlay = dynamic_cast<OverlayFile*>(&file);
  if (overlay == nullptr) return base().IsSameFile(file, path, same);
  *same = Resolve(path).get() == overlay->node();
  return Result::Ok();
}

Result OverlayFileSystem::ListDirPrefix(const std::string& dir, const std::string& prefix,
                                        std::vector<std::string>* names) {
  return ListDirByPrefix(*this, dir, prefix, names);
}

// Nothing is given: the attributes are checked against what the disk would
// allow. On the disk a file made in memory would belong to this process's
// effective user and group (the folder's group in a set-group-id folder),
// and fchown lets only root give a file another owner, and only root or an
// owner who is a member give it another group.
Result OverlayFileSystem::SetAttributes(const std::string& path, const FileAttributes& attributes) {
#ifdef _WIN32
  // The Windows layer knows no owners (known_owner is never set there).
  (void)path;
  (void)attributes;
  return Result::Ok();
#else
  if (!attributes.known_owner || ::geteuid() == 0) return Result::Ok();
  const std::string key = Normal(path);
  const std::shared_ptr<Node> node = Resolve(path);
  FileAttributes now;
  now.known_owner = true;
  now.uid = static_cast<std::uint32_t>(::geteuid());
  now.gid = static_cast<std::uint32_t>(::getegid());
  FileAttributes held;
  if (node != nullptr && !node->base_path.empty() &&
      base().GetAttributes(node->base_path, &held).ok() && held.known_owner) {
    now = held;
  } else {
    FileAttributes folder;
    if (base().GetAttributes(ParentOf(key), &folder).ok() && folder.known_owner &&
        (folder.mode & 02000) != 0)
      now.gid = folder.gid;
  }
  if (now.uid == attributes.uid && now.gid == attributes.gid) return Result::Ok();
  bool allowed = now.uid == attributes.uid && now.uid == static_cast<std::uint32_t>(::geteuid());
  if (allowed && now.gid != attributes.gid) {
    allowed = static_cast<std::uint32_t>(::getegid()) == attributes.gid;
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, groups.data()) == count)
      for (gid_t g : groups) allowed = allowed || static_cast<std::uint32_t>(g) == attributes.gid;
  }
  if (allowed) return Result::Ok();
  return Result::Error(Code::kFileNoAccess, "File: " + path,
                       "cannot give it owner " + std::to_string(attributes.uid) + " and group " +
                           std::to_string(attributes.gid) +
                           " as the file it replaces has: " + std::strerror(EPERM));
#endif
}

}  // namespace engine
