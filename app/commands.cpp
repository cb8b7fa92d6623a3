// What every command of the terminal program ends with.
#include "app/commands.h"

#include "app/run_output.h"
#include "app/texts.h"

namespace app {

int Finish(const CommandContext& context, int status) {
  if (context.json) WriteJson(context.out, JsonEnd(status));
  context.out << std::flush;
  context.err << std::flush;
  return status;
}

int Fail(const CommandContext& context, const std::string& message, int status) {
  if (context.json)
    WriteJson(context.out, JsonMessage("error", ErrorDisplayText(message)));
  else
    ReportError(message, context.out, context.err);
  return Finish(context, status);
}

}  // namespace app
