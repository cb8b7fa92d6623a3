#include "engine/table/family.h"

namespace engine {

std::vector<std::string> FamilyFiles::All() const { return {}; }
Result CheckTableName(const std::string&, std::string*) { return Result::Error(Code::kNotSupported); }
std::string FolderPath(const std::string& folder) { return folder; }
Result FindFamily(FileSystem&, const std::string&, const std::string&, FamilyFiles*) {
  return Result::Error(Code::kNotSupported);
}
bool IsFamilyExtension(const std::string&) { return false; }

}  // namespace engine
