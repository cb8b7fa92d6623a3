// The terminal program: the update run without a window, its plan, and
// tools to look into, check and export tables.
//
//   atualiza [COMMON] run [--log FILE] [--backup DIR]
//   atualiza [COMMON] plan [--log FILE]
//   atualiza [COMMON] verify [TABLE...]
//   atualiza [COMMON] export --database REFERENCE --out DIR [TABLE...]
//   atualiza [COMMON] dump [--password P] TABLE
//   atualiza [COMMON] schema [--password P] TABLE
//   atualiza --version | --help
//
// COMMON, before or after the command: --database DIR (or the variable
// ATUALIZA_DATABASE; default: the working folder), --password-file FILE
// (or ATUALIZA_PASSWORD_FILE), --json, -q/--quiet or -v/--verbose,
// --config FILE (the same options as "name = value" lines). When the folder
// was not given on the command line the program says on the error stream
// which one it works on ("database: DIR (the working folder)").
//
// TABLE of dump and schema is a table of the database folder, or the path of
// a .db file (a name holding "/", not given with --database). The passwords
// of encrypted tables come from FILE (app/password_file.h), tried in order;
// dump and schema still take the deprecated --password P, tried first, with
// a warning that other users can read it.
//
// "run" prints "status: " + caption for each definition, "message: " + text
// for each message box (a CR written as the two characters "\r"), and
// "error: " + text on the error stream for the error that ended a run; a
// text holding line feeds becomes several lines, each with its prefix. With
// --json every command but dump writes one JSON object a line instead
// (app/run_output.h, app/commands.h). "plan" prints one outcome a definition
// line (app/plan.h), "verify" one line a table ("ok" or each problem),
// "export" the tables it wrote. --quiet leaves out status lines, unchanged
// plan lines, "ok" and "exported" lines; --verbose adds each line's outcome
// to the run's output. All output is UTF-8. "dump" lists a table's fields
// and records, "schema" its fields only (names and values decoded from the
// table's code page, the run's texts from Windows-1252). Not thread-safe: it
// installs the process's message handlers for its duration.
#pragma once

#include <ostream>
#include <string>

namespace app {

// The environment variables that stand for --database and --password-file.
inline constexpr const char* kDatabaseVariable = "ATUALIZA_DATABASE";
inline constexpr const char* kPasswordFileVariable = "ATUALIZA_PASSWORD_FILE";

// Exit status: run 0 (every line done), 4 (some line failed), 1 (an error
// ended it); plan 0 (nothing would change), 3 (changes pending), 4 (some
// line would fail), 1 (the run would end early); verify 0 (every table
// sound), 1, or 2 (no table to check); export, dump and schema 0 or 1; 2
// for a usage error. `default_folder` is the database folder when no option,
// variable or configuration file names one (the program passes its working
// folder).
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const std::string& default_folder);

// Windows-1252 `text` as one UTF-8 output line's content: each CR becomes
// the two characters "\r".
std::string TerminalText(const std::string& text);

}  // namespace app
