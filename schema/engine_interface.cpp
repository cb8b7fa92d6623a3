#include "schema/engine_interface.h"

#include <cstring>

namespace schema {

namespace {

std::string& DefaultFolderStorage() {
  static std::string folder;
  return folder;
}

// Lower-cases the letters A to Z only, as the engine compares names.
std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

struct DbiCursor {
  std::string folder;
  std::string table;
  bool exclusive = false;
  std::uint32_t translate_mode = 1;
};

struct DbiDatabase {
  std::string folder;
};

void Check(const engine::Result& result) {
  if (!result.ok()) throw EDBEngineError(result.code(), result.message());
}

void SetDefaultFolder(const std::string& folder) { DefaultFolderStorage() = folder; }
const std::string& DefaultFolder() { return DefaultFolderStorage(); }

TTable::TTable(std::string name) : name_(std::move(name)) {}
TTable::~TTable() = default;

void TTable::SetDatabaseName(const std::string& folder) {
  if (folder == database_name_) return;
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  database_name_ = folder;
}

void TTable::SetTableName(const std::string& name) {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  table_name_ = name;
}

void TTable::SetExclusive(bool exclusive) {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  exclusive_ = exclusive;
}

void TTable::Open() {
  if (Active()) return;
  Check(engine::Result::Error(engine::Code::kNotSupported, "Table: " + table_name_));
}

void TTable::Close() {
  cursor_.reset();
  fields_.clear();
}

int TTable::FieldCount() const { return static_cast<int>(fields_.size()); }

const TField& TTable::Fields(int index) const { return fields_.at(static_cast<std::size_t>(index)); }

const TField& TTable::FieldByName(const std::string& name) const {
  const std::string wanted = AsciiLower(name);
  for (const TField& field : fields_)
    if (AsciiLower(field.FieldName) == wanted) return field;
  throw EDatabaseError(name_ + ": Field '" + name + "' not found");
}

void TQuery::ExecSQL() {
  Check(engine::Result::Error(engine::Code::kNotSupported, "SQL"));
}

DBIResult DbiSetProp(hDBICur cursor, std::uint32_t property, std::uint32_t value) {
  if (cursor == nullptr) return engine::Result::Error(engine::Code::kInvalidParameter);
  if (property == curXLTMODE) cursor->translate_mode = value;
  return engine::Result::Ok();
}

DBIResult DbiGetCursorProps(hDBICur cursor, CURProps* props) {
  if (cursor == nullptr || props == nullptr)
    return engine::Result::Error(engine::Code::kInvalidParameter);
  std::memset(props, 0, sizeof *props);
  std::strncpy(props->szName, cursor->table.c_str(), sizeof props->szName - 1);
  std::strcpy(props->szTableType, "PARADOX");
  return engine::Result::Ok();
}

DBIResult DbiGetFieldDescs(hDBICur cursor, FLDDesc* descs) {
  if (cursor == nullptr || descs == nullptr)
    return engine::Result::Error(engine::Code::kInvalidParameter);
  return engine::Result::Error(engine::Code::kNotSupported);
}

DBIResult DbiGetObjFromObj(hDBICur cursor, std::uint32_t object_type, hDBIDb* out) {
  if (cursor == nullptr || out == nullptr || object_type != objDATABASE)
    return engine::Result::Error(engine::Code::kInvalidParameter);
  return engine::Result::Error(engine::Code::kNotSupported);
}

DBIResult DbiDoRestructure(hDBIDb db, std::uint16_t count, CRTblDesc* desc, const char*,
                           const char*, const char*, bool) {
  if (db == nullptr || count != 1 || desc == nullptr)
    return engine::Result::Error(engine::Code::kInvalidParameter);
  return engine::Result::Error(engine::Code::kNotSupported);
}

}  // namespace schema
