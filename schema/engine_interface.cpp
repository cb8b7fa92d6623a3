#include "schema/engine_interface.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/format/code_page.h"
#include "engine/format/field_type.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/sql/sql.h"
#include "engine/table/family.h"
#include "engine/table/table.h"
#include "schema/messages.h"
#include "schema/texts.h"

namespace schema {

namespace {

std::vector<std::string>& SessionPasswords() {
  static std::vector<std::string> passwords;
  return passwords;
}

bool IsPasswordError(const engine::Result& result) {
  return result.code() == engine::Code::kPasswordRequired ||
         result.code() == engine::Code::kInvalidPassword;
}

// The size a field component reports: the declared length of Alpha and
// Bytes fields, the in-record (leader) length of blob fields, the decimal
// places of BCD fields, 0 for every other type.
int ReportedSize(const engine::FieldDesc& field) {
  return field.type == engine::FieldType::kBcd ? engine::Units2(field) : engine::Units1(field);
}

}  // namespace

struct DbiDatabase {
  std::string folder;
  std::string password;  // the session's password for encrypted tables
};

struct DbiCursor {
  std::unique_ptr<engine::Table> table;
  DbiDatabase* database = nullptr;  // owned by the table component
  std::string folder;
  std::string table_name;
  std::uint32_t translate_mode = 1;
  std::optional<engine::Collation> sort_order;  // the table's, once asked for
};

void Check(const engine::Result& result) {
  if (!result.ok()) throw EDBEngineError(result.code(), result.message());
}

TTable::TTable(std::string name) : name_(std::move(name)) {}
TTable::~TTable() = default;

void TTable::SetDatabaseName(const std::string& folder) {
  if (folder == database_name_) return;
  if (Active()) throw EDatabaseError(OpenDatasetText(name_));
  database_name_ = folder;
}

void TTable::SetTableName(const std::string& name) {
  if (Active()) throw EDatabaseError(OpenDatasetText(name_));
  table_name_ = name;
}

void TTable::SetExclusive(bool exclusive) {
  if (Active()) throw EDatabaseError(OpenDatasetText(name_));
  exclusive_ = exclusive;
}

bool TableFileExists(const std::string& folder, const std::string& table,
                     engine::FamilyLook* seen) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  engine::FamilyFiles family;
  std::vector<std::string> listed;
  const engine::Result found =
      engine::FindFamily(fs, folder, table, &family, seen != nullptr ? &listed : nullptr);
  // A folder listed is a folder; only a failure needs asking whether it is.
  if (found.ok()) {
    if (family.db.empty()) return false;
    if (seen != nullptr) *seen = {std::move(family), std::move(listed)};
    return true;
  }
  if (!fs.IsDir(folder.empty() ? std::string("./") : folder)) return false;
  if (found.code() == engine::Code::kInvalidParameter) return false;
  if (found.code() == engine::Code::kNameNotUnique) return true;
  Check(found);
  return !family.db.empty();
}

namespace {

// Joins `password` to the session unless it is there already.
void AddSessionPassword(const std::string& password) {
  std::vector<std::string>& passwords = SessionPasswords();
  if (std::find(passwords.begin(), passwords.end(), password) == passwords.end())
    passwords.push_back(password);
}

}  // namespace

void ClearSessionPasswords() {
  // Overwritten before release, so no freed block still holds one.
  for (std::string& password : SessionPasswords())
    std::fill(password.begin(), password.end(), '\0');
  SessionPasswords().clear();
}

void TTable::Open(const engine::FamilyLook* seen) {
  if (Active()) return;
  auto cursor = std::make_unique<DbiCursor>();
  const auto open = [&](const std::string& password) {
    const engine::FamilyLook* first = seen;
    seen = nullptr;  // a later try looks afresh
    return engine::Table::Open(engine::DefaultFileSystem(), database_name_, table_name_, exclusive_,
                               password, &cursor->table, first);
  };
  std::string used = password_;
  const engine::Result first = open(used);
  engine::Result result = first;
  if (IsPasswordError(result)) {
    for (const std::string& password : SessionPasswords()) {
      result = open(password);
      if (!IsPasswordError(result)) {
        used = password;
        break;
      }
    }
  }
  for (int attempt = 0; IsPasswordError(result); ++attempt) {
    std::optional<std::string> given = RequestPassword(table_name_, attempt);
    if (!given) {
      result = first;
      break;
    }
    result = open(*given);
    if (!IsPasswordError(result)) {
      used = std::move(*given);
      if (result.ok()) AddSessionPassword(used);
    }
  }
  Check(result);
  cursor->folder = database_name_;
  cursor->table_name = table_name_;
  if (!database_) database_ = std::make_unique<DbiDatabase>();
  database_->folder = database_name_;
  database_->password = used;
  cursor->database = database_.get();
  std::vector<TField> fields;
  const auto& descs = cursor->table->fields();
  const std::uint16_t code_page = engine::TextCodePage(cursor->table->header());
  fields.reserve(descs.size());
  for (std::size_t i = 0; i < descs.size(); ++i) {
    TField field;
    field.FieldName = engine::CodePageToCp1252(code_page, descs[i].name);
    field.StoredName = descs[i].name;
    field.Size = ReportedSize(descs[i]);
    field.Index = static_cast<int>(i);
    field.PhysicalType = engine::PhysicalType(descs[i].type);
    fields.push_back(std::move(field));
  }
  fields_ = std::move(fields);
  cursor_ = std::move(cursor);
}

void TTable::Close() {
  cursor_.reset();  // releases the lock and closes the files
  fields_.clear();
}

bool TTable::OpenFileInPlace() const { return cursor_ && cursor_->table->InPlace(); }

bool TTable::OpenFileTracked() const { return cursor_ && cursor_->table->IdentityTracked(); }

void TTable::ExchangeOpenTable(TTable& other) {
  if (other.database_name_ != database_name_) throw EDatabaseError(OpenDatasetText(name_));
  std::swap(table_name_, other.table_name_);
  std::swap(exclusive_, other.exclusive_);
  std::swap(cursor_, other.cursor_);
  std::swap(database_, other.database_);  // each cursor keeps its own handle
  std::swap(fields_, other.fields_);
}

int TTable::FieldCount() const { return static_cast<int>(fields_.size()); }

const TField& TTable::Fields(int index) const {
  return fields_.at(static_cast<std::size_t>(index));
}

std::uint16_t TTable::CodePage() const { return engine::TextCodePage(cursor_->table->header()); }

const engine::Collation& TTable::SortOrder() const {
  if (!cursor_->sort_order) cursor_->sort_order = engine::Collation::For(cursor_->table->header());
  return *cursor_->sort_order;
}

const TField& TTable::FieldByName(const std::string& name) const {
  const std::uint16_t code_page = Active() ? CodePage() : engine::kWindows1252;
  const engine::Collation fold = Active() ? SortOrder() : engine::Collation::Find("ascii", 0);
  for (const TField& field : fields_)
    if (engine::SameNameAsCp1252(code_page, fold, field.StoredName, name)) return field;
  throw EDatabaseError(FieldNotFoundText(name_, name));
}

DBIResult DbiSetProp(hDBICur cursor, std::uint32_t property, std::uint32_t value) {
  if (cursor == nullptr) return engine::Result::Error(engine::Code::kInvalidParameter, "cursor");
  if (property != curXLTMODE) return engine::Result::Error(engine::Code::kNotSupported, "property");
  cursor->translate_mode = value;
  return engine::Result::Ok();
}

DBIResult DbiGetCursorProps(hDBICur cursor, CURProps* props) {
  if (cursor == nullptr || props == nullptr)
    return engine::Result::Error(engine::Code::kInvalidParameter, "cursor");
  std::memset(props, 0, sizeof *props);
  std::strncpy(props->szName, cursor->table_name.c_str(), sizeof props->szName - 1);
  std::strncpy(props->szTableType, "PARADOX", sizeof props->szTableType - 1);
  props->iFields = static_cast<std::uint16_t>(cursor->table->fields().size());
  props->iRecSize = static_cast<std::uint16_t>(cursor->table->record_size());
  props->iCodePage = engine::TextCodePage(cursor->table->header());
  return engine::Result::Ok();
}

DBIResult DbiGetFieldDescs(hDBICur cursor, FLDDesc* descs) {
  if (cursor == nullptr || descs == nullptr)
    return engine::Result::Error(engine::Code::kInvalidParameter, "cursor");
  const auto& fields = cursor->table->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    FLDDesc& d = descs[i];
    std::memset(&d, 0, sizeof d);
    d.iFldNum = static_cast<std::uint16_t>(i + 1);
    std::strncpy(d.szName, fields[i].name.c_str(), sizeof d.szName - 1);
    d.iFldType = engine::PhysicalType(fields[i].type);
    d.iUnits1 = engine::Units1(fields[i]);
    d.iUnits2 = engine::Units2(fields[i]);
    d.iOffset = static_cast<std::uint16_t>(cursor->table->field_offset(static_cast<int>(i)));
    d.iLen = static_cast<std::uint16_t>(engine::FieldWidth(fields[i]));
  }
  return engine::Result::Ok();
}

DBIResult DbiGetObjFromObj(hDBICur cursor, std::uint32_t object_type, hDBIDb* out) {
  if (cursor == nullptr || out == nullptr || object_type != objDATABASE)
    return engine::Result::Error(engine::Code::kInvalidParameter, "object");
  // The handle belongs to the table component, so it survives the Close()
  // that comes before the restructure.
  *out = cursor->database;
  return engine::Result::Ok();
}

DBIResult DbiDoRestructure(hDBIDb db, std::uint16_t count, CRTblDesc* desc, const char* save_as,
                           const char* key_viol_name, const char* problems_name,
                           bool analyse_only) {
  if (db == nullptr || count != 1 || desc == nullptr || desc->pfldDesc == nullptr ||
      desc->pecrFldOp == nullptr)
    return engine::Result::Error(engine::Code::kInvalidParameter, "restructure descriptor");
  if ((save_as && *save_as) || (key_viol_name && *key_viol_name) ||
      (problems_name && *problems_name) || analyse_only)
    return engine::Result::Error(engine::Code::kNotSupported, "restructure option");
  std::vector<engine::RestructureField> fields;
  fields.reserve(desc->iFldCount);
  for (std::uint16_t i = 0; i < desc->iFldCount; ++i) {
    const FLDDesc& d = desc->pfldDesc[i];
    engine::RestructureField f;
    switch (desc->pecrFldOp[i]) {
      case crNOOP:
        f.op = engine::FieldOp::kNoop;
        break;
      case crADD:
        f.op = engine::FieldOp::kAdd;
        break;
      case crMODIFY:
        f.op = engine::FieldOp::kModify;
        break;
      case crCOPY:
      case crDROP:
        return engine::Result::Error(engine::Code::kInvalidRestructOp);
    }
    f.old_number = f.op == engine::FieldOp::kAdd ? 0 : d.iFldNum;
    f.name.assign(d.szName, strnlen(d.szName, sizeof d.szName));
    f.physical_type = d.iFldType;
    f.sub_type = d.iSubType;
    f.units1 = d.iUnits1;
    f.units2 = d.iUnits2;
    fields.push_back(std::move(f));
  }
  const std::string table(desc->szTblName, strnlen(desc->szTblName, sizeof desc->szTblName));
  return engine::RestructureTable(engine::DefaultFileSystem(), db->folder, table, fields,
                                  db->password);
}

}  // namespace schema
