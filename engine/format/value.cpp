#include "engine/format/value.h"

namespace engine {

Value DecodeValue(const FieldDesc& field, const std::uint8_t*) {
  Value v;
  v.type = field.type;
  return v;
}

bool EncodeValue(const FieldDesc&, const Value&, std::uint8_t*) { return false; }

}  // namespace engine
