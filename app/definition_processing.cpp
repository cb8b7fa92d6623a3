#include "app/definition_processing.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/backup.h"
#include "app/texts.h"
#include "engine/format/code_page.h"
#include "engine/format/collation.h"
#include "engine/format/field_type.h"
#include "engine/format/text.h"
#include "engine/table/family.h"
#include "schema/engine_interface.h"
#include "schema/field_restructure.h"
#include "schema/messages.h"
#include "schema/table_scripts.h"

namespace app {

namespace {

// Field names are compared trimmed, as characters (the table stores its
// names in its own code page, the definition file is Windows-1252), letter
// case aside as the table's sort order folds it (A to Z under 'ascii', the
// accented letters too under a national sort order).
// (engine::SameNameAsCp1252, with the wanted name put in the table's code
// page and its sort order looked up once for all of the table's fields.)
class FieldNameMatch {
 public:
  FieldNameMatch(const schema::TTable& table, std::string_view wanted)
      : fold_(table.SortOrder()),
        held_(engine::Cp1252ToCodePage(table.CodePage(), definitions::TrimBlanks(wanted),
                                       &native_)) {}
  bool operator()(const schema::TField& field) const {
    return held_ && fold_.SameIgnoringCase(definitions::TrimBlanks(field.StoredName), native_);
  }

 private:
  const engine::Collation& fold_;
  std::string native_;
  bool held_;  // a wanted name the code page cannot hold matches no field
};

// A table name must stay inside the database folder.
void RequireLocalTableName(const std::string& table) {
  if (table.find('/') != std::string::npos || table.find('\\') != std::string::npos)
    throw schema::EDatabaseError(TableNameOutsideText(table));
}

// An add or change that failed with `message`: recorded in the line's
// outcome and shown.
void ReportFailure(const std::string& message, const std::string& F, const std::string& T,
                   LineOutcome& outcome) {
  outcome.failed = true;
  outcome.error = message;
  outcome.silent = engine::AsciiLower(outcome.error).find("unique") != std::string::npos;
  ReportFieldError(F, T, message);
}

// What a size refused as an invalid field descriptor lacks: the size as
// written, what it was read as when it does not fit the 16-bit size, and the
// sizes the type takes. Empty for a type without sizes.
std::string SizeRangeNote(const std::string& type_letter, const std::string& size_text,
                          std::uint16_t length) {
  std::string range;
  if (type_letter == "A")
    range = "an Alpha field takes 1 to 255";
  else if (type_letter == "M")
    range = "a memo field keeps 1 to 240 bytes in the record";
  else if (type_letter == "B" || type_letter == "F" || type_letter == "O" || type_letter == "G")
    range = "a blob field keeps 0 to 240 bytes in the record";
  if (range.empty()) return {};
  std::string note = "Size " + std::string(definitions::TrimBlanks(size_text));
  if (definitions::SizeValue(size_text) != static_cast<std::int32_t>(length))
    note += " (read as " + std::to_string(length) + ")";
  return note + ": " + range;
}

// Adds or changes the field; every error but a stop request is reported
// here, and the run goes on. Returns normally unless the work was stopped
// (EDBEngineError kInterrupted, the table left as it was).
void AddOrChange(const definitions::FieldDefinition& d, bool found, schema::TTable& Table1,
                 std::vector<std::string>& log, LineOutcome& outcome, FamilyBackup* backup) {
  const std::string& T = d.table_name;
  const std::string& F = d.field_name;
  outcome.field = found ? LineOutcome::Field::kChange : LineOutcome::Field::kAdd;
  try {
    schema::FieldChange& change = ProgramFieldChange();
    schema::SetFieldChangeName(change, F);
    if (auto code = definitions::TypeCodeOf(d.type_text)) change.type_code = *code;
    // A change keeps the field's type when no type is known yet.
    outcome.new_type =
        change.type_code != 0 || !found ? TypeLetter(change.type_code) : outcome.old_type;
    outcome.new_size = d.size_text;  // until it has been read as a number
    change.sub_type = 0;
    change.length = static_cast<std::uint16_t>(definitions::SizeValue(d.size_text));
    change.precision = 0;
    // A size that does not fit 16 bits stays as written; the error says
    // what it was read as.
    if (definitions::SizeValue(d.size_text) == static_cast<std::int32_t>(change.length))
      outcome.new_size = std::to_string(change.length);
    if (backup != nullptr) backup->Keep(Table1.DatabaseName(), T);
    if (found) {
      schema::ChangeTableField(Table1, F, change);
      log.push_back(ChangedLogEntry(T, F));
    } else {
      schema::AddTableField(Table1, change);
      log.push_back(AddedLogEntry(T, F));
    }
    Table1.Close();
    Table1.SetExclusive(false);
    Table1.Open();
  } catch (const schema::EDBEngineError& e) {
    // A stop request ends the run; it is no failure of this line.
    if (e.code() == engine::Code::kInterrupted) throw;
    std::string message = e.what();
    if (e.code() == engine::Code::kInvalidFieldDesc) {
      const std::string note =
          SizeRangeNote(outcome.new_type, d.size_text, ProgramFieldChange().length);
      if (!note.empty()) message += "\n" + note;
    }
    ReportFailure(message, F, T, outcome);
  } catch (const std::exception& e) {
    ReportFailure(e.what(), F, T, outcome);
  }
}

// The key a table is kept by: its name without ".db", in lower case, as
// the engine finds its file (engine::FindFamily).
// false where engine::CheckTableName refuses the name.
char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool KeptTableKey(std::string_view name, std::string* key) {
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  const std::size_t n = name.size();
  if (n > 3 && name[n - 3] == '.' && AsciiLowerChar(name[n - 2]) == 'd' &&
      AsciiLowerChar(name[n - 1]) == 'b')
    name.remove_suffix(3);
  if (name.empty() || name == "." || name == "..") return false;
  key->resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) (*key)[i] = AsciiLowerChar(name[i]);
  return true;
}

bool IsPasswordError(engine::Code code) {
  return code == engine::Code::kPasswordRequired || code == engine::Code::kInvalidPassword;
}

// Runs `step`; when it fails while tables are kept, lets go of them and
// runs it once more, so that a lock or a file descriptor held for a kept
// table cannot be what made it fail. A wrong password is asked for again
// by no second try.
template <typename Step>
auto WithKeptTablesReleasedOnFailure(HeldTables* held, Step step) {
  try {
    return step();
  } catch (const schema::EDBEngineError& e) {
    if (held == nullptr || held->size() == 0 || IsPasswordError(e.code())) throw;
  }
  held->ReleaseAll();
  return step();
}

}  // namespace

void HeldTables::Keep(schema::TTable& Table1) {
  std::string key;
  if (!Table1.Active() || !Table1.Exclusive() || !Table1.OpenFileTracked() ||
      !KeptTableKey(Table1.TableName(), &key)) {
    Table1.Close();
    return;
  }
  auto it = kept_.find(key);
  if (it == kept_.end() || !it->second->Active()) {
    if (open_ >= kMaxKept) {
      Table1.Close();
      return;
    }
    if (it == kept_.end()) {
      // Made once per table; taking the table up leaves it closed for the
      // next time.
      auto table = std::make_unique<schema::TTable>(Table1.Name());
      it = kept_.emplace(key, std::move(table)).first;
    }
    it->second->SetDatabaseName(Table1.DatabaseName());
    ++open_;
  } else {
    it->second->Close();  // cannot be: the two would exclude each other
  }
  Table1.ExchangeOpenTable(*it->second);
}

bool HeldTables::TakeUp(const std::string& name, schema::TTable& Table1) {
  std::string key;
  if (Table1.Active() || !KeptTableKey(name, &key)) return false;
  auto it = kept_.find(key);
  if (it == kept_.end() || !it->second->Active()) return false;
  schema::TTable& kept = *it->second;
  --open_;
  if (kept.TableName() != name || kept.DatabaseName() != Table1.DatabaseName()) {
    kept.Close();
    return false;
  }
  Table1.ExchangeOpenTable(kept);
  return true;
}

void HeldTables::ReleaseAll() {
  kept_.clear();
  open_ = 0;
}

schema::FieldChange& ProgramFieldChange() {
  static schema::FieldChange change{};
  return change;
}

std::string TypeLetter(std::uint16_t physical_type) {
  switch (physical_type) {
    case definitions::kTypeAlpha:
      return "A";
    case definitions::kTypeNumber:
      return "N";
    case definitions::kTypeMoney:
      return "$";
    case definitions::kTypeDate:
      return "D";
    case definitions::kTypeMemo:
      return "M";
    case definitions::kTypeLongInt:
      return "I";
    case 0:
      return "";  // no type given yet
    default: {
      // The letters the listings use for the types the definition file
      // cannot name (F, O, S, ...).
      engine::FieldType type{};
      if (engine::FieldTypeFromPhysical(physical_type, &type))
        return std::string(1, engine::TypeLetter(type));
      char code[8];
      std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(physical_type));
      return code;
    }
  }
}

void ReportFieldError(const std::string& field, const std::string& table,
                      const std::string& message) {
  if (engine::AsciiLower(message).find("unique") != std::string::npos) return;
  schema::ShowMessage(FieldErrorMessage(field, table, message));
}

void ProcessDefinition(const definitions::FieldDefinition& definition, schema::TTable& Table1,
                       std::vector<std::string>& log, LineOutcome* outcome_out,
                       FamilyBackup* backup, HeldTables* held) {
  LineOutcome ignored;
  LineOutcome& outcome = outcome_out != nullptr ? *outcome_out : ignored;
  outcome = LineOutcome();
  const std::string& T = definition.table_name;
  const std::string& F = definition.field_name;
  RequireLocalTableName(T);

  // The line before left this table open and exclusive (or an earlier line
  // did, and it was kept since), and its file is still in place: it exists,
  // and under the lock held since then nobody can have begun replacing it,
  // so it is used as it is instead of being closed and opened again.
  bool still_open =
      Table1.Active() && Table1.Exclusive() && Table1.TableName() == T && Table1.OpenFileInPlace();
  if (!still_open && held != nullptr) {
    if (Table1.Active()) held->Keep(Table1);
    still_open = held->TakeUp(T, Table1) && Table1.OpenFileInPlace();
    if (!still_open) Table1.Close();
  }
  // Status captions held back so far are shown before this line touches a
  // file (they may be while it only uses a table it holds open).
  if (!still_open) schema::ShowHeldStatus();

  // A folder of that name does not count as the table file. The look that
  // found the table is where its open starts, when nothing comes between.
  std::optional<engine::FamilyLook> seen;
  const bool no_close_between = !Table1.Active();
  if (!still_open && !WithKeptTablesReleasedOnFailure(held, [&] {
        seen.emplace();
        return schema::TableFileExists(Table1.DatabaseName(), T, &*seen);
      })) {
    seen.reset();
    if (held != nullptr) held->ReleaseAll();
    outcome.table_missing = true;
    if (backup != nullptr) backup->Created(T);
    schema::TableScriptRun scripts;
    struct Keep {  // records how far the creation got, also when it throws
      LineOutcome& outcome;
      schema::TableScriptRun& scripts;
      ~Keep() {
        outcome.script_missing = scripts.script_missing;
        outcome.scripts = scripts.scripts;
      }
    } keep{outcome, scripts};
    schema::CreateTableFromScript(Table1.DatabaseName(), T, &scripts);
  }

  if (definitions::IsTableOnlyType(definition.type_text)) return;

  if (!still_open) {
    Table1.Close();
    Table1.SetTableName(T);
    Table1.SetExclusive(true);
    WithKeptTablesReleasedOnFailure(held, [&] {
      std::optional<engine::FamilyLook> first = std::move(seen);
      seen.reset();  // a second try looks afresh
      Table1.Open(first && no_close_between ? &*first : nullptr);
    });
  }

  bool found = false;
  bool same_size = false;
  const FieldNameMatch same_name(Table1, F);
  for (int i = 0; i < Table1.FieldCount(); ++i) {
    const schema::TField& field = Table1.Fields(i);
    if (!same_name(field)) continue;
    found = true;
    outcome.old_type = TypeLetter(field.PhysicalType);
    outcome.old_size = std::to_string(field.Size);
    // Not guarded: a bad size for an existing field ends the run.
    same_size = definitions::SizeValue(definition.size_text) == field.Size;
    break;
  }

  if (same_size) {
    // The table stays open and exclusive until the next definition closes it.
    log.push_back(UnchangedLogEntry(T, F));
    outcome.field = LineOutcome::Field::kUnchanged;
    return;
  }

  schema::ShowHeldStatus();
  if (held != nullptr) held->ReleaseAll();
  AddOrChange(definition, found, Table1, log, outcome, backup);
  Table1.Close();
}

}  // namespace app
