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

// The lines of a text file the run reads as Windows-1252 (the definition
// file, the table scripts), read as LoadTextLines does. A file saved as
// UTF-8 is converted: one that starts with the UTF-8 byte-order mark, or
// that is valid UTF-8 and holds at least one multi-byte sequence, has the
// mark dropped and every line converted to Windows-1252; any other file is
// taken byte for byte. *utf8 (when given) tells which it was. Throws what
// LoadTextLines throws, and EFileError "Cannot open file "PATH". Line N:
// ..." when a UTF-8 file holds a character Windows-1252 cannot hold, or a
// file with the mark holds bytes that are not UTF-8; nothing is converted
// then.
std::vector<std::string> LoadWindows1252Lines(const std::string& path, bool* utf8 = nullptr);

}  // namespace schema
