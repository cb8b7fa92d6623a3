// The commands of the terminal program, one file each (command_run.cpp,
// command_plan.cpp, command_verify.cpp, command_export.cpp,
// command_list.cpp); app/command_line.cpp only parses the options and calls
// one of them. A new command goes into a file of its own beside these, with
// its entry point declared here and its options wired in command_line.cpp.
//
// Every command writes its results on `out` and its warnings and errors on
// `err`, all UTF-8, flushes both before it returns, and returns its exit
// status (app/command_line.h). Not thread-safe: run and plan install the
// process's message and password handlers for their duration.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/update_run.h"

namespace app {

// What every command is given.
struct CommandContext {
  std::string folder;                  // the database folder, ending in "/"
  std::vector<std::string> passwords;  // for encrypted tables, tried in order
  bool json = false;                   // one JSON object a line on `out`
  std::ostream& out;
  std::ostream& err;
};

// "run": the update run (0 every line done, 4 some line failed, 1 an error
// ended it, 130 / 143 SIGINT / SIGTERM stopped it: app/stop_signals.h).
// `log_path` empty: the update log in the working folder; `backup_folder`
// empty: no copies kept.
int RunCommand(const CommandContext& context, const std::string& log_path,
               const std::string& backup_folder);

// "plan": what the run would do (see PlanExitStatus).
int PlanCommand(const CommandContext& context, const std::string& log_path);

// "verify": checks `tables` (every table of the folder when empty); 0 when
// every table is sound, 1 otherwise.
int VerifyCommand(const CommandContext& context, const std::vector<std::string>& tables);

// "export": the definition file and scripts of the reference database
// `context.folder` for `tables` (all when empty) into `out_folder`; 0 or 1.
int ExportCommand(const CommandContext& context, const std::vector<std::string>& tables,
                  const std::string& out_folder);

// "dump" (`records`) and "schema": table `name` of the folder; 0 or 1.
int ListCommand(const CommandContext& context, const std::string& name, bool records);

}  // namespace app
