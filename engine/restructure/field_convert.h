// Value-by-value conversion of one field when a restructure changes its type
// or size. A conversion either keeps the value exactly (a longer Alpha, a
// Short that becomes a Long, a number written as text, numeric text read as
// a number, a Date that becomes a Timestamp ...) or reports that the value
// would be lost; it never cuts or rounds.
//
// Conversions offered (blank stays blank in every one):
//   Alpha      -> Alpha, Number, Money, Short, Long, BCD, Memo, Formatted memo
//   Number, Money, Short, Long, Autoincrement, BCD
//              -> any of Number, Money, Short, Long, BCD, Alpha
//                 (Autoincrement only as a source)
//   Date -> Timestamp, Timestamp -> Date (only midnight), Bytes -> Bytes,
//   Memo / Formatted memo -> Alpha, Memo, Formatted memo; any blob type to
//   itself with another leader length; every type to itself.
// Between any other two types only blanks survive: such a change works on a
// table with no records or where the field is blank in every record, and
// any other value is reported as lost.
#pragma once

#include <string>

#include "engine/format/field_type.h"
#include "engine/format/value.h"
#include "engine/result.h"

namespace engine::restructure {

// Whether values of `from` can become values of `to` (not only blanks): ok,
// or kInvalidFieldXform naming the field.
Result CheckConversion(const FieldDesc& from, const FieldDesc& to);

// Converts `in` (a value of field `from`; for blob fields `text` holds the
// stored blob bytes) to the value `out` of field `to`. Returns false when
// the value cannot be kept: too long for the new Alpha/Bytes/BCD, not a
// number, not an integer, out of range, a time of day that a Date cannot
// hold, any value that is not blank when CheckConversion(from, to) fails.
bool ConvertValue(const Value& in, const FieldDesc& from, const FieldDesc& to, Value* out);

// The value as text for an error message ("12.5", "ABC", "2020-01-31").
std::string ShowValue(const Value& value);

}  // namespace engine::restructure
