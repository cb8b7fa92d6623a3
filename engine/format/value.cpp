#include "engine/format/value.h"

#include <algorithm>
#include <cstring>

#include "engine/format/coding.h"

namespace engine {

Value DecodeValue(const FieldDesc& field, const std::uint8_t* data) {
  Value v;
  v.type = field.type;
  const std::size_t width = static_cast<std::size_t>(FieldWidth(field));
  if (IsAllZero(data, width)) return v;  // blank, whatever the type
  // Alpha text ends at the first NUL: one in front leaves a blank value,
  // whatever bytes were left behind it.
  if (field.type == FieldType::kAlpha && data[0] == 0) return v;
  v.is_null = false;
  switch (field.type) {
    case FieldType::kAlpha: {
      std::size_t len = 0;
      while (len < width && data[len] != 0) ++len;
      v.text.assign(reinterpret_cast<const char*>(data), len);
      break;
    }
    case FieldType::kShort: {
      std::int16_t s = 0;
      DecodeShort(data, &s);
      v.integer = s;
      break;
    }
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kDate:
    case FieldType::kTime: {
      std::int32_t l = 0;
      DecodeLong(data, &l);
      v.integer = l;
      break;
    }
    case FieldType::kNumber:
    case FieldType::kMoney:
    case FieldType::kTimestamp:
      DecodeDouble(data, &v.number);
      break;
    case FieldType::kLogical: {
      bool b = false;
      DecodeLogical(data, &b);
      v.integer = b ? 1 : 0;
      break;
    }
    case FieldType::kBcd:
      DecodeBcd(data, field.size, &v.text, &v.valid);
      break;
    case FieldType::kBytes:
    case FieldType::kMemo:
    case FieldType::kBlob:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic:
      v.text.assign(reinterpret_cast<const char*>(data), width);
      break;
  }
  return v;
}

bool EncodeValue(const FieldDesc& field, const Value& value, std::uint8_t* out) {
  const std::size_t width = static_cast<std::size_t>(FieldWidth(field));
  std::memset(out, 0, width);
  if (value.is_null) return true;
  switch (field.type) {
    case FieldType::kAlpha:
    case FieldType::kBytes:
      std::memcpy(out, value.text.data(), std::min(width, value.text.size()));
      return true;
    case FieldType::kShort:
      EncodeShort(static_cast<std::int16_t>(value.integer), out);
      return true;
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kDate:
    case FieldType::kTime:
      EncodeLong(static_cast<std::int32_t>(value.integer), out);
      return true;
    case FieldType::kNumber:
    case FieldType::kMoney:
    case FieldType::kTimestamp:
      EncodeDouble(value.number, out);
      return true;
    case FieldType::kLogical:
      EncodeLogical(value.integer != 0, out);
      return true;
    case FieldType::kBcd:
      return EncodeBcd(value.text, field.size, out);
    case FieldType::kMemo:
    case FieldType::kBlob:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic:
      return false;
  }
  return false;
}

}  // namespace engine
