// The few questions the program asks the platform, answered by the files
// of app/platform/ (*_windows.cpp on Windows, the others on Linux).
#pragma once

#include <string>
#include <vector>

namespace app {

// This process's id.
long ThisProcessId();

// True when no process with id `pid` runs (this one counts as gone: its
// leftovers of an earlier attempt are its own). A process the system will
// not say anything about counts as running.
bool ProcessIsGone(long pid);

// The full path of the running executable (links resolved on Linux; "/" as
// the separator on Windows too), or empty when it cannot be found.
std::string ExecutablePath();

// The program's arguments as the engine takes paths and names: the bytes
// of argv on Linux; on Windows the wide command line in Windows-1252 (a
// character the code page lacks becomes "?"). Also makes the terminal show
// the UTF-8 the program prints.
std::vector<std::string> TerminalArguments(int argc, char** argv);

}  // namespace app
