// The files of one table family in a folder: T.DB and, when present, T.MB,
// T.PX, T.VAL and the secondary index files T.Xnn, T.Ynn, T.XGn, T.YGn.
// Names on disk may use any letter case ("orders.db", "ORDERS.PX"); two
// entries whose names differ only in case are refused instead of guessed.
#pragma once

#include <string>
#include <vector>

#include "engine/result.h"

namespace engine {

class FileSystem;

struct FamilyFiles {
  std::string folder;  // as given, ending in "/"
  std::string name;    // the table name as asked for (no extension)
  // Full paths (folder + the name as found on disk); empty when absent.
  std::string db;
  std::string mb;
  std::string px;
  std::string val;
  std::vector<std::string> indexes;  // .Xnn .Ynn .XGn .YGn, sorted by name
  // Every file above that exists.
  std::vector<std::string> All() const;
};

// Refuses an empty name or one holding "/" or "\" (kInvalidParameter, the
// text names the table). A trailing ".db" (any case) is allowed and removed
// into *stem when stem is not null.
Result CheckTableName(const std::string& name, std::string* stem = nullptr);

// `folder` with a trailing "/" added when missing (empty stays "./").
std::string FolderPath(const std::string& folder);

// The last part of `path`: what follows its last "/", or all of it.
std::string BaseName(const std::string& path);

// Finds the family of `name` in `folder`. A missing .DB is not an error here
// (db stays empty). Fails with kInvalidParameter for a bad name, kDirNoAccess
// when the folder cannot be listed, kNameNotUnique naming both files when two
// family files differ only in letter case. With `listed`, *listed gets
// every entry the folder's listing had whose name begins with the stem and
// a dot (ASCII case aside), family file or not: the same look at the
// folder answers what else is there (a journal, scratch files).
Result FindFamily(FileSystem& fs, const std::string& folder, const std::string& name,
                  FamilyFiles* out, std::vector<std::string>* listed = nullptr);

// What one FindFamily with `listed` answered: the family and the names
// beginning with its stem and a dot. A caller that has just looked hands it
// to Table::Open, which then starts from it instead of looking again; it is
// only worth as much as a look taken at that moment.
struct FamilyLook {
  FamilyFiles files;
  std::vector<std::string> listed;
};

// Checks that every entry of the folder named like a file of the family
// (T.DB, T.PX, T.X02, ... in any case) is a plain file, so that a
// replacement renaming new files over them keeps the table where it is:
// kNotSupported naming a symbolic link (the link would be replaced by a
// file, and its target would stop receiving changes), kUnknownFile naming
// an entry that is a folder or anything else.
Result CheckFamilyReplaceable(FileSystem& fs, const FamilyFiles& family);

}  // namespace engine
