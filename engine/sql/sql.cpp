#include "engine/sql/sql.h"

#include "engine/sql/lexer.h"
#include "engine/sql/parser.h"

namespace engine {

std::vector<std::string> FindParameterMarkers(const std::string& text) {
  return sql::ScanParameterMarkers(text);
}

Result ExecuteSql(FileSystem& fs, const std::string& folder, const std::string& text) {
  (void)fs;
  (void)folder;
  sql::Statement statement;
  ENGINE_RETURN_IF_ERROR(sql::ParseStatement(text, &statement));
  return Result::Error(Code::kNotSupported, "SQL statements are not run yet.");
}

}  // namespace engine
