// The plan of an update run: every definition line decided exactly as the
// run decides it, by the same code, against a simulated disk. The engine
// works through an overlay of the database folder held in memory
// (engine/io/overlay_file_system.h), so a later line sees the tables as the
// earlier lines would have left them, while no table, index, script result
// or log reaches the disk. The overlay opens the real files in the modes the
// run would, so a table in use is predicted busy; every lock is released
// when the plan returns.
//
// Installs its own file system and drops every message for its duration;
// not thread-safe. Puts back the file system, the message handlers and the
// program's field-change record afterwards, so a plan leaves no trace on a
// run that follows it in the same process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/update_run.h"

namespace app {

struct PlanReport {
  std::vector<LineResult> lines;  // every line decided, in file order
  bool ended = false;             // an error would end the run
  LineResult ended_line;          // ... in this line (line_number 0: before the first)
  std::string error;              // ... with this message
};

// Plans the run over `folder` (ending in "/"). `password` opens encrypted
// tables as the run's would. `log_path` is where the run would write its
// log (empty: the working directory's), checked without creating anything.
// `on_line` hears of each line once decided.
//
// The tables the plan rewrites are held only in their first `held_bytes`
// bytes per file (engine/io/overlay_file_system.h), so that a plan costs
// about one read of the tables it changes, and their secondary index files
// are made without content where the records cannot change the outcome
// (engine::BuildSecondaryIndexFiles); a plan that needs more of a file (a
// table rewritten twice, a unique index checked on the new records, index
// files read back) starts again holding that file whole, without telling
// `on_line` of a line twice. The outcome is the same whatever `held_bytes`.
constexpr std::uint64_t kPlanHeldBytes = 1u << 20;
PlanReport PlanUpdate(const std::string& folder, const std::string& password,
                      const std::string& log_path,
                      const std::function<void(const LineResult&)>& on_line = {},
                      std::uint64_t held_bytes = kPlanHeldBytes);

// 1 when the run would end early, 4 when some line would fail or find no
// script, 3 when some line would change something, else 0.
int PlanExitStatus(const PlanReport& report);

// Things about a definition file (its lines as the run reads them:
// schema::LoadWindows1252Lines) that the operator should know: that it was
// UTF-8 (`utf8`) and converted, and lines the run skips that look like
// meant definitions ("Tb...", "TB...", a blank or tab before the "t"). One
// sentence each, naming the line.
std::vector<std::string> DefinitionFileWarnings(const std::vector<std::string>& lines, bool utf8);

}  // namespace app
