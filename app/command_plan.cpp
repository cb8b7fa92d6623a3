// "atualiza plan": what the update run would do, changing nothing.
#include <exception>
#include <string>

#include "app/commands.h"
#include "app/password_file.h"
#include "app/plan.h"
#include "app/run_output.h"
#include "app/texts.h"
#include "definitions/definition_file.h"
#include "schema/text_file.h"

namespace app {
namespace {

// The plan's closing line for its exit status.
const char* PlanSummary(int code) {
  switch (code) {
    case 0:
      return "nothing would change";
    case 3:
      return "changes are pending";
    case 4:
      return "some lines would fail";
    default:
      return "the run would end early";
  }
}

// Whether the run would do or report anything for `line`.
bool WouldDoSomething(const LineResult& line) {
  const LineOutcome& o = line.outcome;
  return o.failed || o.script_missing || o.table_missing || o.field == LineOutcome::Field::kAdd ||
         o.field == LineOutcome::Field::kChange;
}

}  // namespace

int PlanCommand(const CommandContext& context, const std::string& log_path) {
  std::ostream& out = context.out;
  std::ostream& err = context.err;
  const bool json = context.json;
  PasswordScope password_scope(PasswordsInOrder(context.passwords));
  try {
    bool utf8 = false;
    const std::vector<std::string> lines = schema::LoadWindows1252Lines(
        DefinitionFilePath(context.folder), &utf8, DefinitionFileLimits());
    for (const std::string& warning : DefinitionFileWarnings(lines, utf8)) {
      if (json)
        WriteJson(out, JsonMessage("warning", warning));
      else
        WritePrefixed(err, "warning: ", warning);
    }
  } catch (const std::exception&) {
    // The plan itself reports an unreadable definition file.
  }
  const auto print = [&out, &context](const LineResult& line) {
    if (context.json)
      WriteJson(out, JsonOutcomeObject(line, nullptr));
    else if (!context.quiet() || WouldDoSomething(line))
      WritePrefixed(out, "line " + std::to_string(line.line_number) + ": ",
                    LineName(line.definition) + ": " + OutcomeSentence(line, nullptr));
  };
  const PlanReport report = PlanUpdate(context.folder, std::string(), log_path, print);
  if (report.ended) {
    const std::string text = ErrorDisplayText(report.error);
    if (json) {
      ReportEnd(report.error, report.ended_line, true, out, err);
    } else if (report.ended_line.line_number > 0) {
      WritePrefixed(out, "line " + std::to_string(report.ended_line.line_number) + ": ",
                    LineName(report.ended_line.definition) + ": " +
                        OutcomeSentence(report.ended_line, &text));
    } else {
      WritePrefixed(out, "plan: ", "the run would end before the first line: " + text);
    }
  }
  const int code = PlanExitStatus(report);
  if (!json) out << "plan: " << PlanSummary(code) << '\n';
  return Finish(context, code);
}

}  // namespace app
