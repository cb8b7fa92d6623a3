// Checking a table family for damage without changing it: the .DB header,
// its block chain and record count, every blob reference into the .MB, the
// primary index against the records, each maintained secondary index
// against the records, the .VAL, and the stamps that tie the family's files
// together (.VAL byte 00 = .DB byte 2E; with k = (.PX 2C - .DB 2D) mod 255,
// every Y file's byte 2C = (its X's 2D + k) mod 255; the X files' 2E and 2F
// are checked with their index). Non-maintained secondary indexes are
// rebuilt when used, so an out-of-date one is a note, not a problem.
//
// What Paradox software itself leaves in sound files is not damage: index
// records in the order of the table's sort order (engine/format/
// collation.h), case-insensitive index values upper-cased, and X records
// whose block number names an earlier block of the table (Paradox does not
// update it when a later insert splits the block; only a block the table
// does not have is wrong).
//
// The table is opened shared, so its OS read lock keeps writers out while
// it is checked; nothing is written in its folder (a secondary index check
// sorts with bounded memory, spilling to scratch files in TMPDIR or /tmp
// that it removes). Memory: one block, one summary per data block, the
// index checks' read buffers and batches of records (a few MiB, whatever
// the table's size; see SecondaryIndexChecks), and the sort's budget.
#pragma once

#include <string>
#include <vector>

#include "engine/result.h"

namespace engine {

class FileSystem;

// Checks table `name` (without extension, or with ".db") in `folder` and
// appends one sentence per problem to *problems, each naming the file (none
// when the family is sound), and to *notes (may be null) one per thing
// worth saying that is not damage (an out-of-date non-maintained index).
// Returns an error only for a bad argument; a table that cannot be opened
// (missing, damaged header, encrypted without `password`) is a problem like
// any other.
Result VerifyTable(FileSystem& fs, const std::string& folder, const std::string& name,
                   const std::string& password, std::vector<std::string>* problems,
                   std::vector<std::string>* notes = nullptr);

// The names of the tables in `folder`: the stems of its .DB files (any
// letter case), sorted without letter case, each once: of the spellings
// of one name, the first in byte order.
Result ListTables(FileSystem& fs, const std::string& folder, std::vector<std::string>* names);

}  // namespace engine
