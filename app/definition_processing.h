// The decisions for one definition line: create the table when missing,
// then leave, add or change the field, appending the outcome to the log.
#pragma once

#include <string>
#include <vector>

#include "definitions/definition_file.h"
#include "schema/engine_interface.h"

namespace app {

// `Table1` has its database name set to the database folder; `log` is the
// run's update log, appended to only.
void ProcessDefinition(const definitions::FieldDefinition& definition, schema::TTable& Table1,
                       std::vector<std::string>& log);

// Shows the failure of adding or changing `field` of `table`: "Erro ao Criar
// Campo F da tabela T", two carriage returns, then `message`. An error whose
// message holds "unique" in any letter case stays silent.
void ReportFieldError(const std::string& field, const std::string& table,
                      const std::string& message);

}  // namespace app
