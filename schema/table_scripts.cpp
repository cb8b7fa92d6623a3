#include "schema/table_scripts.h"

#include <algorithm>
#include <string_view>

#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "engine/sql/sql.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
#include "schema/text_file.h"
#include "schema/texts.h"

namespace schema {
namespace {

// The name of the entry of `folder` (ending in "/") that is `name` whatever
// its letter case: `name` itself when it exists, else the first matching
// entry in byte order. Only folders count when `folders` is set, only
// regular files otherwise. Empty when there is none or the folder does not
// exist; throws EDBEngineError when the folder exists but cannot be listed.
// Looks through the engine's file system, so it sees what the engine sees.
std::string FindEntryAnyCase(const std::string& folder, const std::string& name, bool folders) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  const std::string base = folder.empty() ? std::string("./") : folder;
  const auto wanted_kind = [&](const std::string& entry) {
    return folders ? fs.IsDir(base + entry) : fs.IsFile(base + entry);
  };
  if (wanted_kind(name)) return name;
  if (!fs.IsDir(base)) return {};
  // Only the entries that begin with the name (the system's listing of the
  // folder is kept while the folder does not change).
  std::vector<std::string> entries;
  Check(fs.ListDirPrefix(base, name, &entries));
  std::string found;
  for (const std::string& entry : entries)
    if (engine::EqualIgnoringCase(entry, name) && (found.empty() || entry < found) &&
        wanted_kind(entry))
      found = entry;
  return found;
}

constexpr char kScriptFolder[] = "tabelas";

// The path of script `name` in `folder`, whatever the case of its name;
// empty when there is no such file.
std::string FindScript(const std::string& folder, const std::string& name) {
  const std::string entry = FindEntryAnyCase(folder, name, /*folders=*/false);
  return entry.empty() ? std::string() : folder + entry;
}

// The list's text: every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string FolderOf(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

}  // namespace

void CreateTableFromScript(const std::string& database, const std::string& table,
                           TableScriptRun* run) {
  TableScriptRun ignored;
  if (run == nullptr) run = &ignored;
  *run = TableScriptRun();
  std::vector<std::string> lines;
  const std::string database_folder = FolderOf(database);
  const std::string scripts = FindEntryAnyCase(database_folder, kScriptFolder, /*folders=*/true);
  const std::string folder = database_folder + (scripts.empty() ? kScriptFolder : scripts) + "/";

  const std::string name = "." + table + ".txt";
  const std::string path = FindScript(folder, name);
  if (path.empty()) {
    run->script_missing = true;
    ShowMessage(MissingScriptMessage(name));
    return;
  }
  // The table and its indexes are made as one: all scripts are read and
  // checked first, and either the table appears with every index or nothing
  // does.
  const auto load = [&](const std::string& script_path, const std::string& script_name) {
    TextFileLimits limits;
    limits.refuse_text_after_nul = true;
    lines = LoadWindows1252Lines(script_path, nullptr, limits);
    engine::SqlScript script{script_name, JoinLines(lines)};
    const std::vector<std::string> markers = engine::FindParameterMarkers(script.text);
    if (!markers.empty()) throw EDatabaseError(NoParameterValueText(markers.front()));
    return script;
  };
  const engine::SqlScript table_script = load(path, name);
  std::vector<engine::SqlScript> index_scripts;
  for (int k = 1; k <= 4; ++k) {
    const std::string index_name = "." + table + "-idx" + std::to_string(k) + ".txt";
    const std::string index_path = FindScript(folder, index_name);
    if (!index_path.empty()) index_scripts.push_back(load(index_path, index_name));
  }
  const engine::Result created = engine::CreateTableFromScripts(
      engine::DefaultFileSystem(), database_folder, table, table_script, index_scripts);
  // Another run made the table meanwhile: it is there, with its indexes.
  if (created.code() == engine::Code::kTableExists && TableFileExists(database_folder, table))
    return;
  Check(created);
  run->scripts.push_back(name);
  for (const engine::SqlScript& script : index_scripts) {
    run->scripts.push_back(script.name);
    ShowMessage(IndexCreatedMessage(script.name));
  }
}

}  // namespace schema
