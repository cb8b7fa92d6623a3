// "atualiza export": the definition file and table scripts of a reference
// database (app/export.h).
#include <exception>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/export.h"
#include "app/run_output.h"

namespace app {

int ExportCommand(const CommandContext& context, const std::vector<std::string>& tables,
                  const std::string& out_folder) {
  std::ostream& out = context.out;
  std::ostream& err = context.err;
  try {
    const ExportResult result =
        ExportDatabase(context.folder, tables, context.passwords, out_folder);
    for (const std::string& warning : result.warnings) WritePrefixed(err, "warning: ", warning);
    for (const std::string& table : result.tables) WritePrefixed(out, "exported: ", table);
  } catch (const std::exception& error) {
    return ReportError(error.what(), out, err);
  }
  out << std::flush;
  return 0;
}

}  // namespace app
