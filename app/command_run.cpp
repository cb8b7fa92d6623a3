// "atualiza run": the update run with the terminal's message handlers.
#include <exception>
#include <string>
#include <utility>

#include "app/commands.h"
#include "app/password_file.h"
#include "app/run_output.h"
#include "app/run_progress.h"
#include "app/stop_signals.h"
#include "app/update_run.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"

namespace app {
namespace {

// Removes the handlers again however the run ends.
class HandlersScope {
 public:
  explicit HandlersScope(schema::MessageHandlers handlers) {
    schema::SetMessageHandlers(std::move(handlers));
  }
  ~HandlersScope() { schema::SetMessageHandlers({}); }
  HandlersScope(const HandlersScope&) = delete;
  HandlersScope& operator=(const HandlersScope&) = delete;
};

}  // namespace

int RunCommand(const CommandContext& context, const std::string& log_path,
               const std::string& backup_folder) {
  std::ostream& out = context.out;
  const bool json = context.json;
  PasswordScope password_scope(PasswordsInOrder(context.passwords));
  schema::TTable Table1("Table1");
  RunOptions options;
  options.log_path = log_path;
  options.backup_folder = backup_folder;
  if (json)
    options.on_line = [&out](const LineResult& line) {
      WriteJson(out, JsonOutcomeObject(line, nullptr));
    };
  else if (context.verbose())
    options.on_line = [&out](const LineResult& line) {
      WritePrefixed(out, "line " + std::to_string(line.line_number) + ": ",
                    LineName(line.definition) + ": " + OutcomeSentence(line, nullptr));
      out << std::flush;
    };
  UpdateRun run(Table1, context.folder, options);
  const auto status = [&run, &context](const std::string& caption) {
    if (context.json)
      WriteJson(context.out, JsonLineObject("status", run.current_line()));
    else if (!context.quiet())
      WritePrefixed(context.out, "status: ", caption), context.out << std::flush;
  };
  const auto message = [&run, &out, json](const std::string& text) {
    // A message shown while a line is worked on names that line.
    const LineResult& line = run.current_line();
    if (json && line.line_number > 0) {
      Json object = JsonLineObject("message", line);
      object["message"] = JsonText(text);
      WriteJson(out, object);
    } else if (json) {
      WriteJson(out, JsonMessage("message", text));
    } else {
      WritePrefixed(out, "message: ", text), out << std::flush;
    }
  };
  RunProgress progress(out, context.err, json, !context.quiet() && IsTerminal(context.err),
                       [&run]() -> const LineResult& { return run.current_line(); });
  HandlersScope scope({[&progress, &message](const std::string& text) {
                         progress.Clear();
                         message(text);
                       },
                       [&progress, &status](const std::string& caption) {
                         progress.Clear();
                         status(caption);
                       }});
  StopOnSignals stop;
  try {
    run.Execute();
  } catch (const std::exception& error) {
    progress.Clear();
    const bool stopped = IsInterruption(error);
    ReportEnd(stopped ? error.what() + std::string("\n") + InterruptedRunText(run.current_line())
                      : error.what(),
              run.current_line(), json, out, context.err);
    return Finish(context, stopped ? InterruptedExitStatus(stop.signal()) : 1);
  }
  return Finish(context, run.SomeLineFailed() ? 4 : 0);
}

}  // namespace app
