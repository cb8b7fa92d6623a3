#include "schema/field_restructure.h"

#include <cstring>
#include <vector>

#include "engine/format/code_page.h"

namespace schema {

namespace {

// A name with no NUL in its 32 bytes did not come through SetFieldChangeName;
// refusing it keeps every copy inside the descriptor's name.
void CheckName(const FieldChange& change) {
  if (std::memchr(change.name, '\0', sizeof change.name) == nullptr)
    Check(engine::Result::Error(engine::Code::kInvalidFieldName,
                                "Field: " + std::string(change.name, sizeof change.name)));
}

// The wanted name (Windows-1252, as the definition file spells it) as the
// table stores names, in its code page. A name that code page cannot hold
// is refused rather than stored as other characters.
void StoreName(const FieldChange& change, std::uint16_t code_page, char (&stored)[32]) {
  const std::string name(change.name);
  std::string native;
  std::size_t failed = 0;
  if (!engine::Cp1252ToCodePage(code_page, name, &native, &failed))
    Check(engine::Result::Error(engine::Code::kInvalidFieldName, "Field: " + name,
                                "The table's code page " + std::to_string(code_page) +
                                    " has no character for \"" + name.substr(failed, 1) + "\"."));
  std::memset(stored, 0, sizeof stored);
  std::memcpy(stored, native.data(), native.size());
}

void FillTableDesc(TTable& table, const CURProps& props, std::uint16_t count, FLDDesc* descs,
                   CROpType* ops, CRTblDesc* desc, hDBIDb* db) {
  std::memset(desc, 0, sizeof *desc);
  Check(DbiGetObjFromObj(table.Handle(), objDATABASE, db));
  std::strncpy(desc->szTblName, table.TableName().c_str(), sizeof desc->szTblName - 1);
  std::memcpy(desc->szTblType, props.szTableType, sizeof desc->szTblType);
  desc->szTblType[sizeof desc->szTblType - 1] = '\0';
  desc->iFldCount = count;
  desc->pfldDesc = descs;
  desc->pecrFldOp = ops;
}

void Restructure(hDBIDb db, CRTblDesc* desc) {
  Check(DbiDoRestructure(db, 1, desc, nullptr, nullptr, nullptr, false));
}

// The end of every change: the table is opened again in shared use. The
// switch to shared use needs a closed table, so it is closed first.
void ReopenShared(TTable& table) {
  table.Close();
  table.SetExclusive(false);
  table.Open();
}

}  // namespace

void SetFieldChangeName(FieldChange& change, const std::string& name) {
  if (name.size() >= sizeof change.name || name.find('\0') != std::string::npos)
    Check(engine::Result::Error(engine::Code::kInvalidFieldName, "Field: " + name));
  std::memset(change.name, 0, sizeof change.name);
  std::memcpy(change.name, name.data(), name.size());
}

void AddTableField(TTable& table, FieldChange change) {
  if (!table.Active()) throw EDatabaseError(kTableMustBeOpen);
  if (!table.Exclusive()) throw EDatabaseError(kTableMustBeExclusive);
  CheckName(change);
  hDBICur cursor = table.Handle();
  Check(DbiSetProp(cursor, curXLTMODE, xltNONE));
  CURProps props{};
  Check(DbiGetCursorProps(cursor, &props));

  const int n = table.FieldCount();
  std::vector<FLDDesc> descs(static_cast<std::size_t>(n) + 1);  // zero-filled
  Check(DbiGetFieldDescs(cursor, descs.data()));
  for (int i = 0; i < n; ++i) descs[i].iFldNum = static_cast<std::uint16_t>(i + 1);
  FLDDesc& added = descs[static_cast<std::size_t>(n)];
  StoreName(change, props.iCodePage, added.szName);
  added.iFldType = change.type_code;
  added.iSubType = change.sub_type;
  added.iUnits1 = static_cast<std::int16_t>(change.length);
  added.iUnits2 = change.precision;
  added.iFldNum = static_cast<std::uint16_t>(n + 1);

  std::vector<CROpType> ops(static_cast<std::size_t>(n) + 1, crNOOP);
  ops.back() = crADD;
  CRTblDesc desc;
  hDBIDb db = nullptr;
  FillTableDesc(table, props, static_cast<std::uint16_t>(n + 1), descs.data(), ops.data(), &desc,
                &db);
  table.Close();
  // The arrays are freed and the table re-opened (exclusive setting
  // unchanged) even when the restructure fails; an error of the open wins.
  try {
    Restructure(db, &desc);
  } catch (...) {
    table.Open();
    throw;
  }
  table.Open();
}

void ChangeTableField(TTable& table, const std::string& field_name, FieldChange change) {
  const int index = table.FieldByName(field_name).Index;
  hDBICur cursor = table.Handle();
  Check(DbiSetProp(cursor, curXLTMODE, xltNONE));
  CURProps props{};
  Check(DbiGetCursorProps(cursor, &props));

  const int n = table.FieldCount();
  std::vector<FLDDesc> descs(static_cast<std::size_t>(n));  // zero-filled
  std::vector<CROpType> ops(static_cast<std::size_t>(n), crNOOP);
  try {
    CheckName(change);
    ops[static_cast<std::size_t>(index)] = crMODIFY;
    Check(DbiGetFieldDescs(cursor, descs.data()));
    FLDDesc& field = descs[static_cast<std::size_t>(index)];
    if (change.name[0] != '\0') StoreName(change, props.iCodePage, field.szName);
    if (change.type_code > 0) field.iFldType = change.type_code;
    if (change.sub_type > 0) field.iSubType = change.sub_type;
    if (change.length > 0) field.iUnits1 = static_cast<std::int16_t>(change.length);
    if (change.precision > 0) field.iUnits2 = change.precision;
    for (int i = 0; i < n; ++i) descs[i].iFldNum = static_cast<std::uint16_t>(i + 1);
    CRTblDesc desc;
    hDBIDb db = nullptr;
    FillTableDesc(table, props, static_cast<std::uint16_t>(n), descs.data(), ops.data(), &desc,
                  &db);
    table.Close();
    Restructure(db, &desc);
  } catch (...) {
    ReopenShared(table);
    throw;
  }
  ReopenShared(table);
}

}  // namespace schema
