#include "engine/table/family_journal.h"

#include "engine/io/file_system.h"

namespace engine {

Result RecoverFamily(FileSystem& fs, const std::string& folder, const std::string& table_name) {
  (void)fs;
  (void)folder;
  (void)table_name;
  return Result::Ok();
}

}  // namespace engine
