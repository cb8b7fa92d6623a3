// Adding a field to a table and changing one of its fields, through the
// engine's restructure call. Both routines take the table component, build
// its complete field descriptor list with the one field to add or modify,
// close the table, restructure it and open it again.
#pragma once

#include <cstdint>
#include <string>

#include "schema/engine_interface.h"
#include "schema/texts.h"

namespace schema {

#pragma pack(push, 1)
// The wanted field, passed by value; the routines never write it back.
struct FieldChange {
  char name[32];            // NUL-terminated field name (Windows-1252), at most 31 characters
  std::uint16_t type_code;  // Paradox physical type (0x101 Alpha ...); 0 = keep (change only)
  std::uint16_t sub_type;   // engine sub-type, 0 = none
  std::uint16_t length;     // iUnits1: Alpha length, blob in-record length; 0 = keep (change only)
  std::uint8_t precision;   // iUnits2: BCD decimal places; 0 = keep (change only)
};
#pragma pack(pop)
static_assert(sizeof(FieldChange) == 39);

// Puts `name` into change.name as NUL-terminated text. Throws
// EDBEngineError "Invalid field name." when it has more than 31 characters
// (nothing is written then).
void SetFieldChangeName(FieldChange& change, const std::string& name);

// Appends field `change` after the last field of `table`. Requires the table
// open and exclusive: throws EDatabaseError kTableMustBeOpen /
// kTableMustBeExclusive (schema/texts.h) otherwise (nothing changed). Throws EDBEngineError
// for an engine failure; when the restructure itself fails the table is
// still opened again (exclusive), and an error of that open replaces the
// restructure's. The name is stored in the table's code page: a name it
// cannot hold throws EDBEngineError "Invalid field name." naming it
// (nothing changed, the table stays open). Does not look for a field of the
// same name: the engine's restructure decides.
void AddTableField(TTable& table, FieldChange change);

// Changes field `field_name` (found as characters of the table's code page,
// ignoring letter case, not blanks) of
// `table`, which must be open exclusively (not tested here). Only the parts
// `change` gives replace the field's: a non-empty name, a type code, sub-type,
// length or precision above 0. Throws the component's EDatabaseError
// "Table1: Field 'NAME' not found" (table unchanged, still open) or an
// EDBEngineError. After the restructure, failed or not, the table is
// closed, set to shared use and opened again; an error of that open
// replaces any earlier one.
void ChangeTableField(TTable& table, const std::string& field_name, FieldChange change);

}  // namespace schema
