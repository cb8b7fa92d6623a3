#include "app/definition_processing.h"

namespace app {

void ProcessDefinition(const definitions::FieldDefinition& /*definition*/,
                       schema::TTable& /*Table1*/, std::vector<std::string>& /*log*/) {}

}  // namespace app
