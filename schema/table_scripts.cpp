#include "schema/table_scripts.h"

#include <algorithm>
#include <string_view>

#include "definitions/definition_file.h"
#include "definitions/errors.h"
#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"

namespace schema {
namespace {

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

void RunScript(const std::string& path, std::vector<std::string>& lines, TQuery& query) {
  // Read as the definition file is: CR, LF or CR LF end a line, a NUL ends
  // the text, and an unreadable file raises the open-file error.
  lines = definitions::LoadLines(path);
  query.SetSQL(JoinLines(lines));
  query.ExecSQL();
}

}  // namespace

std::string FindEntryAnyCase(const std::string& folder, const std::string& name, bool folders) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  const std::string base = folder.empty() ? std::string("./") : folder;
  const auto wanted_kind = [&](const std::string& entry) {
    return folders ? fs.IsDir(base + entry) : fs.IsFile(base + entry);
  };
  if (wanted_kind(name)) return name;
  std::vector<std::string> entries;
  if (!fs.IsDir(base)) return {};
  Check(fs.ListDir(base, &entries));
  std::string found;
  for (const std::string& entry : entries)
    if (engine::EqualIgnoringCase(entry, name) && (found.empty() || entry < found) &&
        wanted_kind(entry))
      found = entry;
  return found;
}

void CreateTableFromScript(const std::string& table, TableScriptRun* run) {
  TableScriptRun ignored;
  if (run == nullptr) run = &ignored;
  *run = TableScriptRun();
  TQuery query;
  std::vector<std::string> lines;
  const std::string& program_folder = ProgramFolder();
  const std::string scripts = FindEntryAnyCase(program_folder, kScriptFolder, /*folders=*/true);
  const std::string folder = program_folder + (scripts.empty() ? kScriptFolder : scripts) + "/";

  const std::string name = "." + table + ".txt";
  const std::string path = FindScript(folder, name);
  if (path.empty()) {
    run->script_missing = true;
    ShowMessage("Tabela " + name + " n\xE3o existe. Copiar a tabela !!");
    return;
  }
  RunScript(path, lines, query);
  run->scripts.push_back(name);
  for (int k = 1; k <= 4; ++k) {
    const std::string index = "." + table + "-idx" + std::to_string(k) + ".txt";
    if (RunIndexScript(folder, index, lines, query)) run->scripts.push_back(index);
  }
}

bool RunIndexScript(const std::string& folder, const std::string& name,
                    std::vector<std::string>& lines, TQuery& query) {
  const std::string path = FindScript(folder, name);
  if (path.empty()) return false;
  RunScript(path, lines, query);
  ShowMessage("Indice criado : " + name);
  return true;
}

}  // namespace schema
