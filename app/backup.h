// Keeping a table family's files before the run replaces it. A restructure
// writes a new family under temporary names and renames it over the old
// one, so the old files are never written again: a hard link keeps them at
// no cost (a copy where the file system refuses links). The .MB is the
// exception: a change that moves no blob keeps it in place, where other
// programs go on writing it, so it is always copied. A table this run
// created has no earlier state and is not kept. Each table's files
// go to FOLDER/<table>/ with MANIFEST.txt: one line per file, name, size in
// bytes and SHA-256, separated by tabs, after a "#" header line.
//
// The first backup of a table in a run wins, so FOLDER/<table>/ holds the
// table as it was before the run, however many of its fields the run
// changes; a backup from an earlier run is replaced. Restoring is copying
// the files back over the family (after removing the family files the run
// made). UI thread only.
#pragma once

#include <set>
#include <string>

namespace app {

class FamilyBackup {
 public:
  // Creates `folder` when missing; throws EFileError when it cannot be
  // created or written.
  explicit FamilyBackup(std::string folder);

  // Keeps the family of `table` in `database` (ending in "/"), unless this
  // run has kept it already. Throws EFileError (naming the file) when a
  // file cannot be linked or copied, or the manifest written; the family
  // itself is never touched.
  void Keep(const std::string& database, const std::string& table);

  // Marks `table` as created by this run: Keep leaves it alone.
  void Created(const std::string& table);

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;          // ends in "/"
  std::set<std::string> kept_;  // tables kept in this run (lower case)
};

}  // namespace app
