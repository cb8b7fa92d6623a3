// The terminal program: the update run without a window, plus tools to look
// into tables.
//
//   atualiza run [--database DIR] [--password-file FILE]
//   atualiza dump [--database DIR] [--password-file FILE] TABLE
//   atualiza schema [--database DIR] [--password-file FILE] TABLE
//
// TABLE is a table of the database folder, or the path of a .db file (a
// name holding "/", not given with --database). The passwords of encrypted
// tables come from FILE (app/password_file.h), tried in order; dump and
// schema still take the deprecated --password P, tried first, with a
// warning that other users can read it.
//
// prints "status: " + caption for each definition, "message: " + text for
// each message box (a CR written as the two characters "\r"), and
// "error: " + text on the error stream for the error that ended a run. All
// output is UTF-8. "dump" lists a table's fields and records, "schema" its
// fields only (names and values decoded from the table's code page, the
// run's texts from Windows-1252). Not thread-safe: it installs the process's
// message handlers for its duration.
#pragma once

#include <ostream>
#include <string>

namespace app {

// Exit status: 0 when the run (or listing) reached its end, 1 when an error
// ended it, 2 for a usage error. `own_folder` (ending in "/") is the program's folder,
// used when --database is not given.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const std::string& own_folder);

// Windows-1252 `text` as one UTF-8 output line's content: each CR becomes
// the two characters "\r".
std::string TerminalText(const std::string& text);

}  // namespace app
