// Creating a missing table from the SQL scripts shipped beside the program.
// The scripts live in the "tabelas" sub-folder of the database folder (the
// program's own folder), one statement per file, all 8-bit text:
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

// What CreateTableFromScript did.
struct TableScriptRun {
  bool script_missing = false;       // no table script: nothing was run
  std::vector<std::string> scripts;  // names of the scripts run, the table script first
};

// Creates table `table` in the database folder `folder` from its table
// script and the index scripts 1 to 4 that exist (in the folder's script
// folder), as one: all scripts are read and
// checked first, then the table appears with every index or nothing does
// (engine::CreateTableFromScripts), and "Indice criado : " + name is shown
// for each index script. The table script may only create `table`, an index
// script only indexes on it. When the table script is missing, shows
// "Tabela .T.txt n\xE3o existe. Copiar a tabela !!" and returns without
// trying any index script. When another process created the table
// meanwhile, returns quietly. Throws definitions::EFileError when a script
// cannot be read, EDBEngineError / EDatabaseError when a script is refused
// or the creation fails; nothing is created then. `run`, when given, tells
// what was done.
void CreateTableFromScript(const std::string& folder, const std::string& table,
                           TableScriptRun* run = nullptr);

}  // namespace schema
