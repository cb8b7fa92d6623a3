// Keeping a table family's files before the run replaces it. A restructure
// writes a new family under temporary names and renames it over the old
// one, so the old files are never written again: a hard link keeps them at
// no cost (a copy where the file system refuses links). The .MB is the
// exception: a change that moves no blob keeps it in place, where other
// programs go on writing it, so it is always copied. A table this run
// created has no earlier state and is not kept.
//
// The backup place PLACE holds one folder per run, named by the run's start
// time in UTC (YYYYMMDD-HHMMSS, "-002", "-003"... after it when two runs
// start in the same second), so that names sort by time, and BACKUPS.txt, the
// mark that the place is this program's. Each table's files go to
// PLACE/<run>/<table>/ with MANIFEST.txt: one line per file, name, size in
// bytes and SHA-256, separated by tabs, after a "#" header line. The first
// backup of a table in a run wins, so it holds the table as it was before
// that run however many of its fields the run changes; nothing a backup
// made is ever written again, and nothing it did not make is removed or
// written: a run after a crash keeps its copies beside the older ones.
// Restoring is copying the files back over the family (after removing the
// family files the run made). UI thread only. The POSIX form is in
// backup.cpp, the Windows one in platform/backup_windows.cpp.
#pragma once

#include <set>
#include <string>

namespace app {

class FamilyBackup {
 public:
  // Checks `place` and makes this run's folder in it, before any table is
  // touched. `place` is created when missing; it is refused (EFileError
  // naming it and the reason) when it is a symbolic link or not a folder,
  // when it is the database folder `database` or inside it, when it holds
  // anything but this program's backups (BACKUPS.txt, or only table folders
  // with a MANIFEST.txt, as earlier versions wrote them), or when it cannot
  // be written.
  FamilyBackup(const std::string& place, const std::string& database);
  // Removes this run's folder when nothing was kept in it.
  ~FamilyBackup();
  FamilyBackup(const FamilyBackup&) = delete;
  FamilyBackup& operator=(const FamilyBackup&) = delete;

  // Keeps the family of `table` in `database` (ending in "/"), unless this
  // run has kept it already. Throws EFileError (naming the file) when a
  // file cannot be linked or copied, or the manifest written; the family
  // itself is never touched, and what was made in the backup stays.
  void Keep(const std::string& database, const std::string& table);

  // Marks `table` as created by this run: Keep leaves it alone.
  void Created(const std::string& table);

  // This run's folder, ending in "/".
  const std::string& folder() const { return folder_; }

 private:
#ifdef _WIN32
  void* place_handle_ = nullptr;  // the backup place, held open so that it stays where it is
  void* run_handle_ = nullptr;    // this run's folder in it, held likewise
#else
  int place_fd_ = -1;  // the backup place, opened without following links
  int run_fd_ = -1;    // this run's folder in it
#endif
  std::string run_name_;        // its name
  std::string folder_;          // its path, ending in "/"
  std::set<std::string> kept_;  // tables kept in this run (lower case)
  bool made_ = false;           // something was kept
};

}  // namespace app
