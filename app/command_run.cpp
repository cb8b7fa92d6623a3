// "atualiza run": the update run with the terminal's message handlers.
#include <chrono>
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

// The status lines (and, with --json or -v, the line reports) of lines
// that change nothing, gathered and written to `out` several at once: all
// of it before the run touches a file or shows or asks anything
// (schema::ShowHeldStatus), before an error is reported and before the run
// ends, and otherwise at least every 100 ms, so that a watcher sees the run
// go on. The bytes are those written one line at a time.
class HeldOutput {
 public:
  explicit HeldOutput(std::ostream& out) : out_(out), written_(Clock::now()) {}
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // A JSON object on a line of its own; `text` with `prefix` before each
  // of its lines.
  void AddJson(const Json& object) {
    text_ += JsonDump(object);
    text_ += '\n';
    Added();
  }
  void AddPrefixed(const std::string& prefix, const std::string& text) {
    AppendPrefixed(text_, prefix, text);
    Added();
  }
  void Write() {
    written_ = Clock::now();
    if (text_.empty()) return;
    out_ << text_ << std::flush;
    text_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kAtLeastEvery{100};
  void Added() {
    if (Clock::now() - written_ >= kAtLeastEvery) Write();
  }

  std::ostream& out_;
  std::string text_;
  Clock::time_point written_;
};

// Removes the handlers again however the run ends.
class HandlersScope {
 public:
  HandlersScope(schema::MessageHandlers handlers, HeldOutput& held) {
    schema::SetMessageHandlers(std::move(handlers));
    schema::SetHeldStatusWriter([&held] { held.Write(); });
  }
  ~HandlersScope() {
    schema::SetHeldStatusWriter({});
    schema::SetMessageHandlers({});
  }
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
  HeldOutput held(out);
  RunOptions options;
  options.log_path = log_path;
  options.backup_folder = backup_folder;
  options.keep_results = false;  // the lines are shown as they end
  if (json)
    options.on_line = [&held](const LineResult& line) {
      held.AddJson(JsonOutcomeObject(line, nullptr));
    };
  else if (context.verbose())
    options.on_line = [&held](const LineResult& line) {
      held.AddPrefixed("line " + std::to_string(line.line_number) + ": ",
                       LineName(line.definition) + ": " + OutcomeSentence(line, nullptr));
    };
  UpdateRun run(Table1, context.folder, options);
  const auto status = [&run, &context, &held](const std::string& caption) {
    if (context.json)
      held.AddJson(JsonLineObject("status", run.current_line()));
    else if (!context.quiet())
      held.AddPrefixed("status: ", caption);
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
                       }},
                      held);
  StopOnSignals stop;
  try {
    run.Execute();
  } catch (const std::exception& error) {
    held.Write();
    progress.Clear();
    const bool stopped = IsInterruption(error);
    ReportEnd(stopped ? error.what() + std::string("\n") + InterruptedRunText(run.current_line())
                      : error.what(),
              run.current_line(), json, out, context.err);
    return Finish(context, stopped ? InterruptedExitStatus(stop.signal()) : 1);
  }
  held.Write();
  return Finish(context, run.SomeLineFailed() ? 4 : 0);
}

}  // namespace app
