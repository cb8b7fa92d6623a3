#include "engine/table/paradox_lock_files.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>

#include "engine/io/file_system.h"

namespace engine {

// One lock file held by this process, shared by every open that needs it:
// two opens of one file conflict with each other even in one process
// (open-file-description locks on POSIX, handle locks on Windows).
struct ParadoxLockHold::Held {
  std::string key;
  std::unique_ptr<File> file;
  ~Held();
};

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Lock files held now, by their path with the name in lower case.
std::map<std::string, std::weak_ptr<ParadoxLockHold::Held>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<ParadoxLockHold::Held>>();
  return *registry;
}

// Every byte a lock can name, on every platform: POSIX offsets are signed
// 64-bit, Windows takes any 64-bit range.
constexpr std::uint64_t kEveryByte = static_cast<std::uint64_t>(INT64_MAX);

Result Busy(const std::string& db_path, const std::string& name) {
  return Result::Error(Code::kFileBusy, "Table: " + db_path,
                       "another Paradox program holds a lock on " + name);
}

}  // namespace

ParadoxLockHold::Held::~Held() {
  {
    std::lock_guard<std::mutex> guard(RegistryMutex());
    auto it = Registry().find(key);
    if (it != Registry().end() && it->second.expired()) Registry().erase(it);
  }
  if (file) (void)file->Unlock();
}

ParadoxLockHold::~ParadoxLockHold() = default;

std::vector<std::string> ParadoxLockFileNames(const std::string& stem) {
  return {"pdoxusrs.lck", "paradox.lck", Lower(stem) + ".lck"};
}

Result HoldParadoxLockFiles(FileSystem& fs, const std::string& folder, const std::string& stem,
                            const std::string& db_path, std::unique_ptr<ParadoxLockHold>* out) {
  std::vector<std::shared_ptr<ParadoxLockHold::Held>> held;
  const std::vector<std::string> lock_files = ParadoxLockFileNames(stem);
  std::vector<std::vector<std::string>> listed;
  ENGINE_RETURN_IF_ERROR(fs.ListDirPrefixes(folder, lock_files, &listed));
  for (std::size_t i = 0; i < lock_files.size(); ++i) {
    const std::string& lock_file = lock_files[i];
    for (const std::string& name : listed[i]) {
      if (Lower(name) != lock_file) continue;
      const std::string path = folder + name;
      const std::string key = folder + lock_file;
      {
        std::lock_guard<std::mutex> guard(RegistryMutex());
        auto it = Registry().find(key);
        if (it != Registry().end()) {
          if (std::shared_ptr<ParadoxLockHold::Held> mine = it->second.lock()) {
            held.push_back(std::move(mine));
            continue;
          }
        }
      }
      if (!fs.IsFile(path)) continue;
      bool other = false;
      ENGINE_RETURN_IF_ERROR(fs.LockHeldByOther(path, &other));
      if (other) return Busy(db_path, name);
      std::unique_ptr<File> file;
      const Result opened = fs.Open(path, OpenMode::kReadWrite, &file);
      if (opened.code() == Code::kFileBusy) return Busy(db_path, name);
      if (!opened.ok()) continue;  // read-only here: looked at, not held
      const Result locked = file->LockRange(0, kEveryByte, LockKind::kExclusive);
      if (locked.code() == Code::kFileBusy) return Busy(db_path, name);
      ENGINE_RETURN_IF_ERROR(locked);
      auto entry = std::make_shared<ParadoxLockHold::Held>();
      entry->key = key;
      entry->file = std::move(file);
      {
        std::lock_guard<std::mutex> guard(RegistryMutex());
        Registry()[key] = entry;
      }
      held.push_back(std::move(entry));
    }
  }
  *out = std::make_unique<ParadoxLockHold>(std::move(held));
  return Result::Ok();
}

}  // namespace engine
