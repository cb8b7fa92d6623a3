// The commands of the terminal program, one file each (command_run.cpp,
// command_plan.cpp, command_verify.cpp, command_export.cpp,
// command_list.cpp); app/command_line.cpp only parses the options and calls
// one of them. A new command goes into a file of its own beside these, with
// its entry point declared here and its options wired in command_line.cpp.
//
// Every command writes its results on `out` and its warnings and errors on
// `err`, all UTF-8, flushes both before it returns, and returns its exit
// status (app/command_line.h). With `json` everything goes to `out` as one
// JSON object a line (app/run_output.h), ending in one "end" object, after
// an error too; `verbosity` changes the text output only. Not thread-safe:
// run and plan install the process's message and password handlers for
// their duration.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/update_run.h"

namespace app {

enum class Verbosity {
  kQuiet,    // only what went wrong or would change, and errors
  kNormal,   // as documented with each command
  kVerbose,  // also each line's outcome (run) and the database folder
};

// What every command is given.
struct CommandContext {
  std::string folder;                  // the database folder, ending in "/"
  std::vector<std::string> passwords;  // for encrypted tables, tried in order
  bool json = false;                   // one JSON object a line on `out`
  Verbosity verbosity = Verbosity::kNormal;
  std::ostream& out;
  std::ostream& err;

  bool quiet() const { return !json && verbosity == Verbosity::kQuiet; }
  bool verbose() const { return !json && verbosity == Verbosity::kVerbose; }
};

// Ends a command with `status`: in JSON the "end" object; returns `status`.
int Finish(const CommandContext& context, int status);

// Ends a command an error stopped: "error: " lines on `err` (text), an
// "error" object (JSON); then Finish(context, status).
int Fail(const CommandContext& context, const std::string& message, int status = 1);

// "run": the update run (0 every line done, 4 some line failed, 1 an error
// ended it, 130 / 143 SIGINT / SIGTERM stopped it: app/stop_signals.h).
// `log_path` empty: the update log in the working folder; `backup_folder`
// empty: no copies kept.
int RunCommand(const CommandContext& context, const std::string& log_path,
               const std::string& backup_folder);

// "plan": what the run would do (see PlanExitStatus).
int PlanCommand(const CommandContext& context, const std::string& log_path);

// "verify": checks `tables` (every table of the folder when empty) and
// prints "T: ok" or one "T: problem" line per problem (quiet: the problems
// only), in JSON one {"kind":"table","table","ok","problems":[...]} each;
// 0 when every table is sound, 1 otherwise, 2 when the folder holds no
// table to check.
int VerifyCommand(const CommandContext& context, const std::vector<std::string>& tables);

// "export": the definition file and scripts of the reference database
// `context.folder` for `tables` (all when empty) into `out_folder`: an
// "exported: T" line each (not when quiet; JSON {"kind":"exported",
// "table"}), the warnings on `err` (JSON "warning" objects); 0 or 1.
int ExportCommand(const CommandContext& context, const std::vector<std::string>& tables,
                  const std::string& out_folder);

// "dump" (`records`) and "schema": table `name` of the folder
// (engine/tools/dump.h); in JSON (schema only) one {"kind":"table",
// "table","version","keyed","records","block_size","code_page",
// "sort_order","fields":[{"name","type","size"}]}; 0 or 1.
int ListCommand(const CommandContext& context, const std::string& name, bool records);

}  // namespace app
