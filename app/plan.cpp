#include "app/plan.h"

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "app/definition_processing.h"
#include "engine/format/text.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/io/overlay_file_system.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"

namespace app {
namespace {

// Puts the overlay in the engine's place, the messages aside and the
// field-change record back, however the plan ends.
class PlanScope {
 public:
  explicit PlanScope(engine::FileSystem& overlay)
      : previous_fs_(&engine::DefaultFileSystem()),
        handlers_(schema::CurrentMessageHandlers()),
        change_(ProgramFieldChange()) {
    engine::SetDefaultFileSystem(&overlay);
    schema::SetMessageHandlers({});
  }
  ~PlanScope() {
    engine::SetDefaultFileSystem(previous_fs_);
    schema::SetMessageHandlers(handlers_);
    ProgramFieldChange() = change_;
  }
  PlanScope(const PlanScope&) = delete;
  PlanScope& operator=(const PlanScope&) = delete;

 private:
  engine::FileSystem* previous_fs_;
  schema::MessageHandlers handlers_;
  schema::FieldChange change_;
};

}  // namespace

namespace {

// One plan over `overlay`. `skip` lines already told are not told again;
// no line is told once the overlay has missed what it dropped, as the
// lines after that are not decided as the run would decide them.
PlanReport PlanOver(engine::OverlayFileSystem& overlay, const std::string& folder,
                    const std::string& password, const std::string& log_path,
                    const std::function<void(const LineResult&)>& on_line, std::size_t* told) {
  PlanReport report;
  PlanScope scope(overlay);
  // Declared after the scope: the table closes (and lets go of the real
  // files) before the overlay leaves the engine.
  schema::TTable Table1("Table1");
  Table1.SetPassword(password);
  RunOptions options;
  options.plan = true;
  options.log_path = log_path;
  std::size_t decided = 0;
  options.on_line = [&](const LineResult& line) {
    if (!overlay.missed().empty()) return;
    if (++decided <= *told) return;
    *told = decided;
    if (on_line) on_line(line);
  };
  UpdateRun run(Table1, folder, options);
  try {
    run.Execute();
  } catch (const std::exception& error) {
    report.ended = true;
    report.ended_line = run.current_line();
    report.error = error.what();
  }
  report.lines = run.results();
  return report;
}

// The files a rewrite of `folder`'s tables reads back whole: the new .DB
// of a table with a unique secondary index, which is checked on the new
// records (the indexes of other tables are left unwritten in the plan:
// engine::BuildSecondaryIndexFiles). Held whole from the start, they spare
// the plan a start that would find out.
std::set<std::string> ReadBackFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::set<std::string> files;
  engine::FileSystem& fs = engine::DefaultFileSystem();
  if (!fs.ListDir(folder, &names).ok()) return files;
  std::set<std::string> indexed;  // stems, in lower case
  for (const std::string& name : names) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.size() - dot == 4 && (name[dot + 1] | 0x20) == 'x')
      indexed.insert(engine::AsciiLower(name.substr(0, dot)));
  }
  for (const std::string& name : names) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || engine::AsciiLower(name.substr(dot)) != ".db") continue;
    const std::string stem = name.substr(0, dot);
    if (indexed.count(engine::AsciiLower(stem)) == 0) continue;
    std::vector<engine::SecondaryIndexFiles> indexes;
    if (!engine::FindSecondaryIndexes(fs, folder, stem, &indexes).ok()) continue;
    bool unique = false;
    for (const engine::SecondaryIndexFiles& index : indexes)
      unique = unique || index.definition.unique;
    if (unique) files.insert(folder + stem + ".~DB");
  }
  return files;
}

}  // namespace

PlanReport PlanUpdate(const std::string& folder, const std::string& password,
                      const std::string& log_path,
                      const std::function<void(const LineResult&)>& on_line,
                      std::uint64_t held_bytes) {
  // The rewritten tables are held in part: a plan reads back only their
  // headers unless a table is rewritten again, or its indexes are built
  // from it. A plan that read a part not held starts again holding those
  // files whole; after a few such starts, everything.
  constexpr int kPartialStarts = 3;
  std::set<std::string> whole = ReadBackFiles(folder);
  std::size_t told = 0;
  for (int start = 0;; ++start) {
    engine::OverlayFileSystem overlay(engine::DefaultFileSystem());
    if (start < kPartialStarts) overlay.HoldOnly(held_bytes, whole);
    PlanReport report = PlanOver(overlay, folder, password, log_path, on_line, &told);
    if (overlay.missed().empty()) return report;
    whole.insert(overlay.missed().begin(), overlay.missed().end());
  }
}

int PlanExitStatus(const PlanReport& report) {
  if (report.ended) return 1;
  bool changes = false;
  for (const LineResult& line : report.lines) {
    const LineOutcome& o = line.outcome;
    if (o.failed || o.script_missing) return 4;
    changes = changes || o.table_missing || o.field == LineOutcome::Field::kAdd ||
              o.field == LineOutcome::Field::kChange;
  }
  return changes ? 3 : 0;
}

std::vector<std::string> DefinitionFileWarnings(const std::vector<std::string>& lines, bool utf8) {
  std::vector<std::string> warnings;
  const auto at = [](std::size_t i) { return "line " + std::to_string(i + 1); };
  if (utf8)
    warnings.push_back(
        "the definition file is UTF-8; the run reads it as such and converts it to "
        "Windows-1252");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == 't') continue;
    const std::size_t first = line.find_first_not_of(" \t");
    const bool indented = first != std::string::npos && first > 0 && line[first] == 't';
    const bool capital = line.size() >= 2 && line[0] == 'T' && (line[1] == 'b' || line[1] == 'B');
    if (indented)
      warnings.push_back(at(i) +
                         ": skipped, but looks like a definition (a blank or tab before "
                         "the \"t\")");
    else if (capital)
      warnings.push_back(at(i) +
                         ": skipped, but looks like a definition (only lines starting "
                         "with a lower-case \"t\" count)");
  }
  return warnings;
}

}  // namespace app
