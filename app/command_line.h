// The terminal program: the update run without a window, its plan, and
// tools to look into, check and export tables.
//
//   atualiza run [--database DIR] [--password-file FILE] [--log FILE] [--backup DIR] [--json]
//   atualiza plan [--database DIR] [--password-file FILE] [--log FILE] [--json]
//   atualiza verify [--database DIR] [--password-file FILE] [TABLE...]
//   atualiza export --database REFERENCE --out DIR [--password-file FILE] [TABLE...]
//   atualiza dump [--database DIR] [--password-file FILE] TABLE
//   atualiza schema [--database DIR] [--password-file FILE] TABLE
//   atualiza --version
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
// --json, run and plan write one JSON object a line instead
// (app/run_output.h). "plan" prints one outcome a definition line
// (app/plan.h), "verify" one line a table ("ok" or each problem), "export"
// the tables it wrote. All output is UTF-8. "dump" lists a table's fields and
// records, "schema" its fields only (names and values decoded from the
// table's code page, the run's texts from Windows-1252). Not thread-safe: it
// installs the process's message handlers for its duration.
#pragma once

#include <ostream>
#include <string>

namespace app {

// Exit status: run 0 (every line done), 4 (some line failed), 1 (an error
// ended it); plan 0 (nothing would change), 3 (changes pending), 4 (some
// line would fail), 1 (the run would end early); verify 0 (every table
// sound) or 1; export, dump and schema 0 or 1; 2 for a usage error (an
// unreadable password file too). `own_folder` (ending in "/") is the
// program's folder, used when --database is not given.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const std::string& own_folder);

// Windows-1252 `text` as one UTF-8 output line's content: each CR becomes
// the two characters "\r".
std::string TerminalText(const std::string& text);

}  // namespace app
