// What the two forms of the backup (backup.cpp on POSIX,
// platform/backup_windows.cpp on Windows) share about the files they write:
// the names and first lines of the mark and the manifests (backup.h tells
// the layout), the names of the run folders, and the errors that refuse a
// place. Internal to them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "definitions/errors.h"

namespace app {

// The mark that a backup place is this program's, and what it begins with.
inline constexpr const char* kMarkName = "BACKUPS.txt";
inline constexpr const char* kMarkText =
    "# atualiza backups: one folder per run, named by its start time (UTC)\n";
// The mark counts when its file begins with this many bytes of kMarkText.
inline constexpr std::size_t kMarkCheckedBytes = 20;

// A table folder's manifest and its header line.
inline constexpr const char* kManifestName = "MANIFEST.txt";
inline constexpr const char* kManifestHeader = "# name\tsize\tsha256\n";

inline bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// Whether `start`, the first bytes of a place's BACKUPS.txt, is the mark.
inline bool IsMark(const std::string& start) {
  return StartsWith(start, std::string(kMarkText).substr(0, kMarkCheckedBytes));
}

// Whether `start`, the first bytes of a MANIFEST.txt, is one of ours.
inline bool IsManifest(const std::string& start) { return StartsWith(start, kManifestHeader); }

// The name of the `n`th folder tried for a run that started at `start`
// (YYYYMMDD-HHMMSS): the time itself, then "-002", "-003"... after it.
inline std::string RunName(const std::string& start, int n) {
  if (n == 1) return start;
  char suffix[16];  // room for any int, as the compiler checks
  std::snprintf(suffix, sizeof suffix, "-%03d", n);
  return start + suffix;
}

// The error that refuses the backup place `place` for the reason `why`.
inline definitions::EFileError Refused(const std::string& place, const std::string& why) {
  return definitions::EFileError("Cannot use backup folder \"" + place + "\". " + why);
}

// The error for a place holding `name`, which is not a backup of ours.
inline definitions::EFileError HoldsOther(const std::string& place, const std::string& name) {
  return Refused(place, "It holds \"" + name +
                            "\", which is not a backup of this program; give an empty or new "
                            "folder.");
}

}  // namespace app
