// Reading the 8-bit text files of a run (the definition file, the table
// scripts, the password file) through the engine's file layer, so the fault
// tests and the plan's overlay reach them like every other file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace schema {

// Bounds a caller puts on a text file it reads whole (0: none).
struct TextFileLimits {
  std::uint64_t max_bytes = 0;
  std::size_t max_lines = 0;
  // Text after a NUL byte ends at it (as the file's first readers had it)
  // unless this is set; then a NUL byte followed by anything but NUL bytes
  // refuses the file, since what follows would be dropped without a word.
  bool refuse_text_after_nul = false;
  // The bytes read are overwritten before they are released (a password
  // file); the lines returned are the caller's to wipe.
  bool secret = false;
};

// Reads the whole file at `path` byte for byte (no byte-order mark
// handling) and splits it with definitions::SplitLines. While reading, the
// file holds a shared open-file-description lock, so a process holding a
// write lock on it makes the load fail rather than read a half-written
// file. Throws definitions::EFileError "Cannot open file "PATH". <reason>"
// when the file is missing, unreadable, not a regular file or locked by a
// writer, or breaks `limits` (larger than allowed, checked before it is
// read; more lines than allowed; text after a NUL byte), the reason then
// naming the bound or the NUL byte's offset.
std::vector<std::string> LoadTextLines(const std::string& path, const TextFileLimits& limits = {});

// The lines of a text file the run reads as Windows-1252 (the definition
// file, the table scripts), read as LoadTextLines does. A file saved as
// UTF-8 is converted: one that starts with the UTF-8 byte-order mark, or
// that is valid UTF-8 and holds at least one multi-byte sequence, has the
// mark dropped and every line converted to Windows-1252; any other file is
// taken byte for byte. *utf8 (when given) tells which it was. Throws what
// LoadTextLines throws, and EFileError "Cannot open file "PATH". Line N:
// ..." when a UTF-8 file holds a character Windows-1252 cannot hold, or a
// file with the mark holds bytes that are not UTF-8; nothing is converted
// then. `limits` as for LoadTextLines.
std::vector<std::string> LoadWindows1252Lines(const std::string& path, bool* utf8 = nullptr,
                                              const TextFileLimits& limits = {});

}  // namespace schema
