// Each path the overlay has seen maps to a Node: either still the base file
// of that name (base_path set, nothing in memory) or a memory copy. A rename
// moves the Node, so open files follow it as they would follow an inode.
#include "engine/io/overlay_file_system.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace engine {

struct OverlayFileSystem::Node {
  std::string base_path;  // the base file holding the content until materialised
  bool in_memory = false;
  std::string data;
};

namespace {

std::string Normal(const std::string& path) {
  std::string normal = std::filesystem::path(path.empty() ? "." : path).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string ParentOf(const std::string& normal) {
  const std::string parent = std::filesystem::path(normal).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Whether a file could be created in, renamed in or removed from the folder
// of `normal` on the disk; the same error an unlink or open would give.
Result FolderWritable(const std::string& normal, const std::string& shown) {
  if (::access(ParentOf(normal).c_str(), W_OK | X_OK) == 0) return Result::Ok();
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
    if (offset > node_->data.size() || node_->data.size() - offset < n)
      return Result::Error(Code::kReadError, "File: " + path_, "unexpected end of file");
    if (n > 0) std::memcpy(buf, node_->data.data() + offset, n);
    return Result::Ok();
  }

  Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    ENGINE_RETURN_IF_ERROR(Materialise());
    std::string& data = node_->data;
    if (data.size() < offset + n) data.resize(offset + n, '\0');
    if (n > 0) std::memcpy(data.data() + offset, buf, n);
    return Result::Ok();
  }

  Result Size(std::uint64_t* size) override {
    if (!node_->in_memory) return Base()->Size(size);
    *size = node_->data.size();
    return Result::Ok();
  }

  Result Truncate(std::uint64_t size) override {
    ENGINE_RETURN_IF_ERROR(Materialise());
    node_->data.resize(size, '\0');
    return Result::Ok();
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
    std::string data(static_cast<std::size_t>(size), '\0');
    if (size > 0) ENGINE_RETURN_IF_ERROR(base_->ReadAt(0, data.data(), data.size()));
    node_->data = std::move(data);
    node_->in_memory = true;
    return Result::Ok();
  }

  std::shared_ptr<OverlayFileSystem::Node> node_;
  std::unique_ptr<File> base_;  // the base file, for reads before the first write and for locks
  std::string path_;
};

}  // namespace

OverlayFileSystem::OverlayFileSystem(FileSystem& base) : FileSystemWrapper(base) {}
OverlayFileSystem::~OverlayFileSystem() = default;

std::shared_ptr<OverlayFileSystem::Node> OverlayFileSystem::Resolve(const std::string& path) {
  const std::string key = Normal(path);
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  if (removed_.count(key) != 0 || !base().IsFile(key)) return nullptr;
  auto node = std::make_shared<Node>();
  node->base_path = key;
  entries_.emplace(key, node);
  return node;
}

Result OverlayFileSystem::Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) {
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
    node = std::make_shared<Node>();
    entries_[key] = node;
    removed_.erase(key);
  }
  node->in_memory = true;
  node->data.clear();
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
    const std::string name = std::filesystem::path(key).filename().string();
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
}

}  // namespace engine
