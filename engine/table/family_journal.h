// Replacement of a table family, and recovery of an interrupted one.
//
// A rewrite (restructure) writes the new family (.DB, .PX, .MB, .VAL,
// .Xnn/.Ynn ...) beside the old one under temporary names "<stem>.~<EXT>",
// syncs it, and calls ReplaceFamily. That writes and syncs a small journal
// "<stem>.~JNL" listing every rename and removal, then renames each new file
// over its old one, removes the old files that have no successor, and
// removes the journal. The steps run back to back in a fixed order (old
// index files without successor removed; new .MB, .PX, .DB; .VAL; Y, X
// files; an old .MB without successor removed): a program that opens the
// new .DB finds its new .MB and .PX. What remains is the short time between
// the first and the last rename, in which a program that ignores the .DB's
// lock can open files of both generations; after a crash in that time the
// family stays mixed until the next open of the table rolls the journal
// forward. A crash can stop the process between any two steps:
//
//   before the journal is durable  -> the old family is intact; the
//                                     temporary files are leftovers
//   journal durable, renames begun -> the new family is complete in the
//                                     temporary files and the finished renames
//   journal removed                -> the new family is in place
//
// RecoverFamily, run before a table is opened, brings the family back to one
// of the two complete states: it rolls a durable journal forward and removes
// every temporary file otherwise.
//
// Journal format (8-bit text, one entry per line, names relative to the folder):
//   AMFAMILYJOURNAL 1
//   R <temporary name> TAB <final name>     rename over the final name
//   D <name>                                remove (an old file with no successor)
//   END <entry count> <FNV-1a 32 of every byte before this line, hex>
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/result.h"

namespace engine {

class FileSystem;
class FolderLock;

// One rename of a family replacement: both are names inside the folder.
struct FamilyRename {
  std::string from;  // temporary name, e.g. "CUSTOMER.~DB"
  std::string to;    // final name, e.g. "CUSTOMER.DB"
};

// A complete journal whose entries are the lines of `entries` (each ending
// in a newline; one is added to a last line without): the magic line first,
// the END line with their count and checksum last. ReplaceFamily writes its
// journals so; tests and fuzz harnesses seal entries of their own with it.
std::string SealJournal(std::string entries);

// The temporary name of the family file `final_name` ("T.DB" -> "T.~DB").
std::string TemporaryName(const std::string& stem, const std::string& extension);
// The journal's name for a family whose .DB file has stem `stem`.
std::string JournalName(const std::string& stem);

// Whether a replacement of the family `stem` in `folder` is pending: a
// regular file named JournalName(stem) in any letter case, the one thing
// RecoverFamily acts on (a folder, FIFO or link of that name is not a
// journal). Every reader and writer asks this, so that all agree.
bool JournalPending(FileSystem& fs, const std::string& folder, const std::string& stem);

// Puts a complete new family in place. The new .DB is locked from before
// the journal is written until it is removed, so that another process finds
// the table busy through the whole replacement, whichever .DB the name
// shows. Requires: every `from` file exists,
// is complete and synced. Each new file first takes the mode, owner and
// group of the file it replaces (a file without predecessor those of the
// .DB); kFileNoAccess, changing nothing, when the process may not give
// them. Durable on success (directory synced). A failure before the journal
// is written removes the temporary files and leaves the old family; a later
// failure leaves the journal and the files as they are, and the next
// RecoverFamily completes or drops the replacement (the caller must not
// remove anything then).
Result ReplaceFamily(FileSystem& fs, const std::string& folder, const std::string& stem,
                     const std::vector<FamilyRename>& renames,
                     const std::vector<std::string>& removals);

// Removes the scratch files "<stem>.~*" of an unfinished rewrite or
// creation: the new family's files, index files "<stem>.~.X02", sort runs,
// and links planted under such names (the link itself); not the journal.
// Names are compared without case.
Result RemoveTemporaryFiles(FileSystem& fs, const std::string& folder, const std::string& stem);

// A family without a .DB has no file to lock: its creation is guarded by
// the folder's creation lock (FileSystem::LockFolder) instead. CreateTable
// holds it while it makes a table, and recovery of a family without a .DB
// takes it before touching any file, so that no process removes the files
// of a creation in progress as leftovers. With `wait` a holder is waited
// for up to about two seconds. kFileBusy ("Table is busy.", naming
// `table_path`) when somebody else still holds it.
Result LockFamilyCreation(FileSystem& fs, const std::string& folder, const std::string& table_path,
                          bool wait, std::unique_ptr<FolderLock>* out);

// Completes or rolls back an interrupted family replacement of table
// `table_name` (without extension, any case) in `folder`, and removes the
// temporary files a failed or interrupted rewrite left behind. With a
// complete journal the replacement is rolled forward; without one (the crash
// came before the journal was durable) the temporary files are removed and
// the old family stays as it is. Returns ok when there was nothing to do.
// Fails with a read/write error of the journal or of a rename, and then the
// journal stays for the next attempt.
Result RecoverFamily(FileSystem& fs, const std::string& folder, const std::string& table_name);

}  // namespace engine
