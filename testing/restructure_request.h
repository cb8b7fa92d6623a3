// Restructure requests for tests: the field list of a table turned into a
// request that changes nothing, to which a test then adds or modifies the
// one field it is about.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/restructure/restructure.h"

namespace testing_support {

// One kNoop entry per field of `fields`, in order, each naming its old
// number and carrying the field's name, physical type and units, so that
// turning an entry into a kModify only needs the parts that change.
std::vector<engine::RestructureField> UnchangedRequest(
    const std::vector<engine::FieldDesc>& fields);

// A kAdd entry for a new field.
engine::RestructureField AddedField(const std::string& name, std::uint16_t physical_type,
                                    std::int16_t units1);

// UnchangedRequest(fields) with an Alpha field `name` of `length`
// characters appended.
std::vector<engine::RestructureField> AddingAlpha(const std::vector<engine::FieldDesc>& fields,
                                                  const std::string& name, std::int16_t length);

}  // namespace testing_support
