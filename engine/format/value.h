// Value is one decoded field value, as the dump and the restructure see it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/format/field_type.h"

namespace engine {

// Which member holds the value depends on `type`:
//   Alpha                text (bytes up to the first NUL, code-page text)
//   Short Long AutoInc   integer
//   Date                 integer = day number (1 = 0001-01-01)
//   Time                 integer = milliseconds since midnight
//   Logical              integer 0 / 1
//   Number Money         number
//   Timestamp            number = day number * 86400000 + ms of day
//   BCD                  text = decimal text with `scale` fraction digits;
//                        valid = false when the stored digits are not decimal
//   Bytes                text = the raw bytes (all of them, NULs included)
//   M B F O G            text = the blob's stored bytes (for O and G this
//                        includes the 8-byte prefix the .MB stores)
// A blank field (all zero bytes; for Alpha a NUL first byte) has is_null
// set and the other members zero/empty.
struct Value {
  FieldType type = FieldType::kAlpha;
  bool is_null = true;
  bool valid = true;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;
};

// Decodes a non-blob field from its `FieldWidth(field)` bytes at `data`.
// Blob fields are decoded by the table (they need the .MB); for them this
// gives the in-record leader bytes (not the blob) and is only a fallback.
Value DecodeValue(const FieldDesc& field, const std::uint8_t* data);

// Encodes `value` into the field's bytes at `out` (FieldWidth(field) bytes;
// blob fields are not encoded here). A null value gives zeros. Alpha text
// longer than the field is cut. False when the value does not fit the type
// (BCD text that is not a number or too long).
bool EncodeValue(const FieldDesc& field, const Value& value, std::uint8_t* out);

}  // namespace engine
