#include "engine/io/file_system.h"

#include <atomic>

#include "engine/io/prefix_filter.h"

namespace engine {

namespace {

std::atomic<FileSystem*> g_default{nullptr};

}  // namespace

Result ListDirByPrefix(FileSystem& fs, const std::string& dir, const std::string& prefix,
                       std::vector<std::string>* names) {
  std::vector<std::string> all;
  ENGINE_RETURN_IF_ERROR(fs.ListDir(dir, &all));
  FilterByPrefix(all, prefix, names);
  return Result::Ok();
}

Result ListDirPrefixByIsFile(FileSystem& fs, const std::string& folder, const std::string& prefix,
                             std::vector<std::string>* names, std::vector<bool>* regular) {
  ENGINE_RETURN_IF_ERROR(fs.ListDirPrefix(folder, prefix, names));
  regular->clear();
  for (const std::string& name : *names) regular->push_back(fs.IsFile(folder + name));
  return Result::Ok();
}

Result FileSystem::ListDirPrefixes(const std::string& dir, const std::vector<std::string>& prefixes,
                                   std::vector<std::vector<std::string>>* names) {
  names->assign(prefixes.size(), {});
  for (std::size_t i = 0; i < prefixes.size(); ++i)
    ENGINE_RETURN_IF_ERROR(ListDirPrefix(dir, prefixes[i], &(*names)[i]));
  return Result::Ok();
}

FileSystem& DefaultFileSystem() {
  FileSystem* fs = g_default.load();
  return fs != nullptr ? *fs : NativeFileSystem();
}

void SetDefaultFileSystem(FileSystem* fs) { g_default.store(fs); }

}  // namespace engine
