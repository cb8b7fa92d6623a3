// Recovery of an interrupted replacement of a table family.
//
// A restructure writes the new family (.DB, .PX, .MB, .VAL, .Xnn/.Ynn ...)
// beside the old one under temporary names and then renames the files into
// place. Before the first rename it writes and syncs a small journal file
// listing every rename; it removes the journal after the last one. A crash
// can therefore stop the process between any two steps. RecoverFamily, run
// before a table is opened, brings the family back to one complete state.
#pragma once

#include <string>

#include "engine/result.h"

namespace engine {

class FileSystem;

// Completes or rolls back an interrupted family replacement of table
// `table_name` (without extension, any case) in `folder`, and removes the
// temporary files a failed or interrupted rewrite left behind. With a
// complete journal the replacement is rolled forward; without one (the crash
// came before the journal was durable) the temporary files are removed and
// the old family stays as it is. Returns ok when there was nothing to do.
// Fails with a read/write error of the journal or of a rename; a journal
// that cannot be understood is kFileCorrupt naming the journal file, and
// nothing is changed then.
Result RecoverFamily(FileSystem& fs, const std::string& folder, const std::string& table_name);

}  // namespace engine
