// The decisions for one definition line: create the table when missing,
// then leave, add or change the field, appending the outcome to the log.
#pragma once

#include <string>
#include <vector>

#include "definitions/definition_file.h"
#include "schema/engine_interface.h"
#include "schema/field_restructure.h"

namespace app {

// What one definition line did to the database. The run and its plan fill
// the same record, so a plan's prediction and a run's result compare
// member for member.
struct LineOutcome {
  enum class Field { kNone, kUnchanged, kAdd, kChange };
  bool table_missing = false;        // there was no table file: its scripts were looked for
  bool script_missing = false;       // ... and there was no table script
  std::vector<std::string> scripts;  // the scripts run, the table script first
  Field field = Field::kNone;        // kNone: type "0", or the line failed before deciding
  std::string old_type, old_size;    // kChange: the field before (type letter, size)
  std::string new_type, new_size;    // kAdd, kChange: the field asked for
  bool failed = false;               // the add or change failed and the run went on
  bool silent = false;               // ... with an error the run does not show
  std::string error;                 // that error's message
  std::string log_entry;             // the update log entry, empty when none
};

class FamilyBackup;

// `Table1` has its database name set to the database folder; `log` is the
// run's update log, appended to only. `outcome`, when given, receives what
// the line did (also as far as it got when an error ends the run). With a
// `backup`, the table's files are kept there before a field is added or
// changed; a backup that fails is that line's failure, and the table stays
// as it was.
void ProcessDefinition(const definitions::FieldDefinition& definition, schema::TTable& Table1,
                       std::vector<std::string>& log, LineOutcome* outcome = nullptr,
                       FamilyBackup* backup = nullptr);

// The wanted field handed to every add and change. It lives for the whole
// program, so it is process-wide: a definition with an unknown type letter
// reuses the type code of the last definition that named a known one, in
// the same run or an earlier one of the same process (a window whose run
// failed stays open for another press). A plan puts it back afterwards.
schema::FieldChange& ProgramFieldChange();

// The type letter of a physical field type ("A" for 0x101 ...), or the code
// in hexadecimal ("0x10C") for a type no letter names.
std::string TypeLetter(std::uint16_t physical_type);

// Shows the failure of adding or changing `field` of `table`: "Erro ao Criar
// Campo F da tabela T", two carriage returns, then `message`. An error whose
// message holds "unique" in any letter case stays silent.
void ReportFieldError(const std::string& field, const std::string& table,
                      const std::string& message);

}  // namespace app
