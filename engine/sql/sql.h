// The engine's SQL: one data-definition statement per text (CREATE TABLE,
// CREATE [UNIQUE] [ASC|DESC] INDEX, DROP TABLE, DROP INDEX), run against
// the Paradox tables of one folder.
#pragma once

#include <string>
#include <vector>

#include "engine/result.h"

namespace engine {

class FileSystem;

// Parameter markers (a colon followed by a name, outside quoted text and
// comments) in `text`, in order of appearance, names without the colon.
std::vector<std::string> FindParameterMarkers(const std::string& text);

// Parses and runs the one statement in `text`; table names without a folder
// resolve in `folder`. A name holding "/" or "\" is refused. Syntax errors
// name the line and column and what was expected. Nothing is created when
// the statement fails. A descending or unique index on a table below level
// 7 first raises the table to level 7 (RaiseTableLevel), once every check of
// the index, its uniqueness over the records included, has passed.
Result ExecuteSql(FileSystem& fs, const std::string& folder, const std::string& text);

// One statement file: its name (for messages) and its text.
struct SqlScript {
  std::string name;
  std::string text;
};

// Creates table `table` (a name without folder) in `folder` from its table
// script and its index scripts, as one family replacement: either the table
// appears with every index the scripts make, or nothing appears, whatever
// fails or stops the process. Scripts create, they never destroy: the table
// script must be a CREATE TABLE of `table` and each index script a CREATE
// INDEX on it; any other statement is refused (kNotSupported, the message
// names the script and the statement) before anything is changed. A syntax
// or definition error names the script too. kTableExists when the table
// exists (also when another process created it meanwhile).
Result CreateTableFromScripts(FileSystem& fs, const std::string& folder, const std::string& table,
                              const SqlScript& table_script,
                              const std::vector<SqlScript>& index_scripts);

}  // namespace engine
