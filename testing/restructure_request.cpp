#include "testing/restructure_request.h"

namespace testing_support {

std::vector<engine::RestructureField> UnchangedRequest(
    const std::vector<engine::FieldDesc>& fields) {
  std::vector<engine::RestructureField> request;
  request.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    engine::RestructureField f;
    f.old_number = static_cast<int>(i) + 1;
    f.name = fields[i].name;
    f.physical_type = engine::PhysicalType(fields[i].type);
    f.units1 = engine::Units1(fields[i]);
    f.units2 = engine::Units2(fields[i]);
    request.push_back(f);
  }
  return request;
}

engine::RestructureField AddedField(const std::string& name, std::uint16_t physical_type,
                                    std::int16_t units1) {
  engine::RestructureField f;
  f.op = engine::FieldOp::kAdd;
  f.name = name;
  f.physical_type = physical_type;
  f.units1 = units1;
  return f;
}

std::vector<engine::RestructureField> AddingAlpha(const std::vector<engine::FieldDesc>& fields,
                                                  const std::string& name, std::int16_t length) {
  std::vector<engine::RestructureField> request = UnchangedRequest(fields);
  request.push_back(AddedField(name, engine::PhysicalType(engine::FieldType::kAlpha), length));
  return request;
}

}  // namespace testing_support
