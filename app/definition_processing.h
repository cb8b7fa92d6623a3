// The decisions for one definition line: create the table when missing,
// then leave, add or change the field, appending the outcome to the log.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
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
};

class FamilyBackup;

// The tables a run keeps open and exclusive between its lines, so that a
// definition file that goes from table to table and back (T001, T002, ...,
// T001, ...) opens each table once rather than at every change of table,
// as consecutive lines of one table already share one open. A table is kept
// only after a line that left it as it was, and only while the run goes
// through such lines: a line that creates a table or adds or changes a
// field first lets go of every kept table, and so does the end of the run
// however it ends (the destructor). A kept table is used again only while
// its file is still the one opened (TTable::OpenFileInPlace); on file
// systems that cannot tell (FUSE, network file systems, overlayfs) none is
// kept. At most kMaxKept are kept; past that a table is closed as before.
// An open that fails while tables are kept is tried once more after letting
// go of them, so that nothing kept (a lock, a file descriptor) changes a
// line's outcome.
class HeldTables {
 public:
  static constexpr std::size_t kMaxKept = 400;

  HeldTables() = default;
  ~HeldTables() { ReleaseAll(); }
  HeldTables(const HeldTables&) = delete;
  HeldTables& operator=(const HeldTables&) = delete;

  // Moves `Table1`'s open table among the kept ones, or closes it when it
  // cannot be kept (shared, untracked, no room); `Table1` is closed after.
  void Keep(schema::TTable& Table1);
  // Hands kept table `name` (spelt exactly so) to the closed `Table1`;
  // false when none is kept by that spelling. One kept by another spelling
  // of the same name is closed.
  bool TakeUp(const std::string& name, schema::TTable& Table1);
  // Closes every kept table.
  void ReleaseAll();
  // How many tables are kept open.
  std::size_t size() const { return open_; }

 private:
  // By lower-case table stem; closed ones wait for their table's next turn.
  std::unordered_map<std::string, std::unique_ptr<schema::TTable>> kept_;
  std::size_t open_ = 0;
};

// `Table1` has its database name set to the database folder; `log` is the
// run's update log, appended to only. `outcome`, when given, receives what
// the line did (also as far as it got when an error ends the run). With a
// `backup`, the table's files are kept there before a field is added or
// changed; a backup that fails is that line's failure, and the table stays
// as it was. With `held`, the table of the line before is kept there rather
// than closed when this line names another one, and this line's table is
// taken from there when kept.
void ProcessDefinition(const definitions::FieldDefinition& definition, schema::TTable& Table1,
                       std::vector<std::string>& log, LineOutcome* outcome = nullptr,
                       FamilyBackup* backup = nullptr, HeldTables* held = nullptr);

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
