// Reading the 8-bit text files of a run (the definition file, the table
// scripts, the password file) through the engine's file layer, so the fault
// tests and the plan's overlay reach them like every other file.
#pragma once

#include <string>
#include <vector>

namespace schema {

// Reads the whole file at `path` byte for byte (no byte-order mark
// handling) and splits it with definitions::SplitLines. While reading, the
// file holds a shared open-file-description lock, so a process holding a
// write lock on it makes the load fail rather than read a half-written
// file. Throws definitions::EFileError "Cannot open file "PATH". <reason>"
// when the file is missing, unreadable, not a regular file or locked by a
// writer.
std::vector<std::string> LoadTextLines(const std::string& path);

}  // namespace schema
