// Creating a missing table from the SQL scripts shipped beside the program.
// The scripts live in the "tabelas" sub-folder of the program's folder, one
// statement per file, all 8-bit text:
//
//     .T.txt          creates table T (required)
//     .T-idx1.txt     first index of T (optional)
//     ...
//     .T-idx4.txt     fourth index of T (optional)
//
// The names begin with a dot. Folder and file names are found whatever
// their letter case. UI thread only; messages go through ShowMessage.
#pragma once

#include <string>
#include <vector>

namespace schema {

class TQuery;

// The name of the entry of `folder` (ending in "/") that is `name` whatever
// its letter case: `name` itself when it exists, else the first matching
// entry in byte order. Only folders count when `folders` is set, only
// regular files otherwise. Empty when there is none (or the folder cannot
// be listed).
std::string FindEntryAnyCase(const std::string& folder, const std::string& name, bool folders);

// Runs the table script of `table`, then index scripts 1 to 4 in order.
// When the table script is missing, shows "Tabela .T.txt n\xE3o existe.
// Copiar a tabela !!" and returns without trying any index script.
// Throws definitions::EFileError when a script cannot be read,
// EDBEngineError / EDatabaseError when a statement fails; later index
// scripts are then not run.
void CreateTableFromScript(const std::string& table);

// Runs the index script `name` of `folder` (ending in "/") with `query`,
// loading it into `lines` (replacing what they held), then shows
// "Indice criado : " + name. Returns without a message when the file is
// missing. Throws as CreateTableFromScript.
void RunIndexScript(const std::string& folder, const std::string& name,
                    std::vector<std::string>& lines, TQuery& query);

}  // namespace schema
