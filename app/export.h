// Exporting a reference database as the update's input: the field
// definition file and the table scripts that make an empty or older
// database look like the reference.
//
//   OUT/_CamposAtualizacaoMerkalo.csv   Windows-1252, CR LF, the header line,
//                                       then "tbT;F;Y;S" for every field of
//                                       every table, in field order
//   OUT/tabelas/.T.txt                  CREATE TABLE with the primary key
//   OUT/tabelas/.T-idx1.txt ... -idx4   one CREATE INDEX per secondary index
//
// Y is the field's type letter (A N I $ D M) and S its size as the run
// compares it (Alpha length, memo in-record length, 0 for the others).
// Fields of other types are made by the table script; their lines carry
// type "0", which asks the run only for the table. A unique or descending
// index keeps UNIQUE and DESC in its script. Indexes beyond the fourth are
// left out, and so are the secondary indexes of a table without a key and a
// case-insensitive index's case rule (SQL cannot state it): each is told as
// a warning. The table's level and sort order are not exported: created
// tables take the engine's.
#pragma once

#include <string>
#include <vector>

namespace app {

struct ExportResult {
  std::vector<std::string> tables;    // the tables exported, in order
  std::vector<std::string> warnings;  // one sentence each, naming the table
};

// Exports `tables` (every table of `reference` when empty) of folder
// `reference` (ending in "/") into `out`, creating it and its "tabelas"
// folder when missing and replacing files of the same names. Reads the
// reference only; an encrypted table opens with the first of `passwords`
// that fits. Every file is written through the engine's file system beside
// its old self and renamed over it, and index scripts of an earlier export
// beyond this one's are removed. Throws EDBEngineError (a table that cannot
// be opened) or EFileError (a file that cannot be written); files written
// before stay, each whole.
ExportResult ExportDatabase(const std::string& reference, const std::vector<std::string>& tables,
                            const std::vector<std::string>& passwords, const std::string& out);

}  // namespace app
