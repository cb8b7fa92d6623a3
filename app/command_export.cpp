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
  ExportResult result;
  try {
    result = ExportDatabase(context.folder, tables, context.passwords, out_folder);
  } catch (const std::exception& error) {
    return Fail(context, error.what());
  }
  for (const std::string& warning : result.warnings) {
    if (context.json)
      WriteJson(out, JsonMessage("warning", warning));
    else
      WritePrefixed(context.err, "warning: ", warning);
  }
  for (const std::string& table : result.tables) {
    if (context.json) {
      Json object;
      object["kind"] = "exported";
      object["table"] = JsonText(table);
      WriteJson(out, object);
    } else if (!context.quiet()) {
      WritePrefixed(out, "exported: ", table);
    }
  }
  out << std::flush;
  return Finish(context, 0);
}

}  // namespace app
