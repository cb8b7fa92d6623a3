#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/cp1252.h"
#include "app/export.h"
#include "app/message_box.h"
#include "app/password_file.h"
#include "app/plan.h"
#include "app/program_folder.h"
#include "app/run_output.h"
#include "app/update_run.h"
#include "definitions/definition_file.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "engine/tools/dump.h"
#include "engine/tools/verify.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
#include "schema/text_file.h"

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

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(folder, error);
  return WithTrailingSeparator(error ? folder : full.lexically_normal().string());
}

// Removes the password handler again however the run ends.
class PasswordScope {
 public:
  explicit PasswordScope(schema::PasswordHandler handler) {
    schema::SetPasswordHandler(std::move(handler));
  }
  ~PasswordScope() { schema::SetPasswordHandler({}); }
  PasswordScope(const PasswordScope&) = delete;
  PasswordScope& operator=(const PasswordScope&) = delete;
};

int ReportError(const std::string& message, std::ostream& out, std::ostream& err) {
  out << std::flush;
  WritePrefixed(err, "error: ", ErrorDisplayText(message));
  err << std::flush;
  return 1;
}

bool IsPasswordError(const engine::Result& result) {
  return result.code() == engine::Code::kPasswordRequired ||
         result.code() == engine::Code::kInvalidPassword;
}

// The options of "run" and "plan".
struct RunCommand {
  std::string log_path;                // --log: where the update log goes
  bool json = false;                   // --json: one JSON object a line
  std::vector<std::string> passwords;  // from --password-file, tried in order
  std::string backup_folder;           // run --backup
};

// The error that ended a run or plan, on the error stream (text) or as the
// last objects on standard output (JSON).
void ReportEnd(const std::string& error, const LineResult& line, bool json, std::ostream& out,
               std::ostream& err) {
  const std::string text = ErrorDisplayText(error);
  if (json) {
    if (line.line_number > 0) out << JsonOutcome(line, &text) << '\n';
    out << JsonMessage("error", text) << '\n' << std::flush;
    return;
  }
  out << std::flush;
  WritePrefixed(err, "error: ", text);
  err << std::flush;
}

// Exit status: 0 every definition done, 4 the run reached its end but some
// line failed, 1 an error ended it.
int Run(const std::string& folder, const RunCommand& command, std::ostream& out,
        std::ostream& err) {
  PasswordScope password_scope(PasswordsInOrder(command.passwords));
  schema::TTable Table1("Table1");
  RunOptions options;
  options.log_path = command.log_path;
  options.backup_folder = command.backup_folder;
  if (command.json)
    options.on_line = [&out](const LineResult& line) {
      out << JsonOutcome(line, nullptr) << '\n' << std::flush;
    };
  UpdateRun run(Table1, folder, options);
  const auto status = [&run, &out, json = command.json](const std::string& caption) {
    if (json)
      out << JsonLineObject("status", run.current_line(), "") << '\n' << std::flush;
    else
      WritePrefixed(out, "status: ", caption), out << std::flush;
  };
  const auto message = [&run, &out, json = command.json](const std::string& text) {
    // A message shown while a line is worked on names that line.
    const LineResult& line = run.current_line();
    if (json && line.line_number > 0)
      out << JsonLineObject("message", line, ",\"message\":" + JsonString(text)) << '\n'
          << std::flush;
    else if (json)
      out << JsonMessage("message", text) << '\n' << std::flush;
    else
      WritePrefixed(out, "message: ", text), out << std::flush;
  };
  HandlersScope scope({message, status});
  try {
    run.Execute();
  } catch (const std::exception& error) {
    ReportEnd(error.what(), run.current_line(), command.json, out, err);
    if (command.json) out << "{\"kind\":\"end\",\"status\":1}\n" << std::flush;
    return 1;
  }
  const int code = run.SomeLineFailed() ? 4 : 0;
  if (command.json) out << "{\"kind\":\"end\",\"status\":" << code << "}\n" << std::flush;
  return code;
}

// Exit status: see PlanExitStatus.
int Plan(const std::string& folder, const RunCommand& command, std::ostream& out,
         std::ostream& err) {
  PasswordScope password_scope(PasswordsInOrder(command.passwords));
  try {
    for (const std::string& warning :
         DefinitionFileWarnings(schema::LoadTextLines(DefinitionFilePath(folder)))) {
      if (command.json)
        out << JsonMessage("warning", warning) << '\n';
      else
        WritePrefixed(err, "warning: ", warning);
    }
  } catch (const std::exception&) {
    // The plan itself reports an unreadable definition file.
  }
  const auto print = [&out, &command](const LineResult& line) {
    if (command.json)
      out << JsonOutcome(line, nullptr) << '\n' << std::flush;
    else
      WritePrefixed(out, "line " + std::to_string(line.line_number) + ": ",
                    LineName(line.definition) + ": " + OutcomeSentence(line, nullptr));
  };
  const PlanReport report = PlanUpdate(folder, std::string(), command.log_path, print);
  if (report.ended) {
    const std::string text = ErrorDisplayText(report.error);
    if (command.json) {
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
  if (command.json)
    out << "{\"kind\":\"end\",\"status\":" << code << "}\n";
  else
    out << "plan: " << PlanSummary(code) << '\n';
  out << std::flush;
  return code;
}

// Checks the tables named (all of the folder's when none is) and prints
// "T: ok" or one "T: problem" line per problem. An encrypted table is
// opened with the first of `passwords` that fits. Exit status: 0 when every
// table is sound, 1 otherwise.
int Verify(const std::string& folder, const std::vector<std::string>& tables,
           const std::vector<std::string>& passwords, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> none{std::string()};
  engine::FileSystem& fs = engine::DefaultFileSystem();
  std::vector<std::string> names = tables;
  if (names.empty()) {
    const engine::Result listed = engine::ListTables(fs, folder, &names);
    if (!listed.ok()) {
      WritePrefixed(err, "error: ", ErrorDisplayText(listed.message()));
      return 1;
    }
  }
  bool sound = true;
  for (const std::string& name : names) {
    // VerifyTable reports a password that does not fit as one of the
    // table's problems: the password is chosen by opening the table first.
    const std::string* fitting = &(passwords.empty() ? none : passwords).front();
    for (const std::string& password : passwords.empty() ? none : passwords) {
      std::unique_ptr<engine::Table> table;
      fitting = &password;
      if (!IsPasswordError(engine::Table::OpenForReading(fs, folder, name, password, &table)))
        break;
    }
    std::vector<std::string> problems;
    const engine::Result r = engine::VerifyTable(fs, folder, name, *fitting, &problems);
    if (!r.ok()) problems.push_back(r.message());
    sound = sound && problems.empty();
    if (problems.empty()) WritePrefixed(out, name + ": ", "ok");
    for (const std::string& problem : problems) WritePrefixed(out, name + ": ", problem);
  }
  out << std::flush;
  return sound ? 0 : 1;
}

// Exit status: 0 exported, 1 an error stopped the export.
int Export(const std::string& reference, const std::vector<std::string>& tables,
           const std::string& out_folder, const std::vector<std::string>& passwords,
           std::ostream& out, std::ostream& err) {
  try {
    const ExportResult result = ExportDatabase(reference, tables, passwords, out_folder);
    for (const std::string& warning : result.warnings) WritePrefixed(err, "warning: ", warning);
    for (const std::string& table : result.tables) WritePrefixed(out, "exported: ", table);
  } catch (const std::exception& error) {
    out << std::flush;
    WritePrefixed(err, "error: ", ErrorDisplayText(error.what()));
    return 1;
  }
  out << std::flush;
  return 0;
}

// Lists table `name`: its fields, and with `records` every record too. An
// encrypted table is opened with the first of `passwords` that fits; a
// password that does not fit fails the open, before anything is written.
// The listing is UTF-8 already: the engine decodes the table's code page.
int List(const std::string& folder, const std::string& name,
         const std::vector<std::string>& passwords, bool records, std::ostream& out,
         std::ostream& err) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  engine::Result result = engine::Result::Ok();
  const std::vector<std::string> none{std::string()};
  for (const std::string& password : passwords.empty() ? none : passwords) {
    result = records ? engine::DumpTable(fs, folder, name, password, out)
                     : engine::DescribeTable(fs, folder, name, password, out);
    if (!IsPasswordError(result)) break;
  }
  out << std::flush;
  if (result.ok()) return 0;
  return ReportError(result.message(), out, err);
}

}  // namespace

std::string TerminalText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\r')
      escaped += "\\r";
    else
      escaped += c;
  }
  return Cp1252ToUtf8(escaped);
}

namespace {

// "run" and "plan": their options.
CLI::App* AddRunCommand(CLI::App& cli, const char* name, const char* description,
                        std::string& database, std::string& password_file, RunCommand& command) {
  CLI::App* sub = cli.add_subcommand(name, description);
  sub->add_option("--database", database, "Database folder (default: the folder of this program)");
  sub->add_option("--password-file", password_file,
                  "File of passwords for encrypted tables, one a line, tried in order");
  sub->add_option("--log", command.log_path,
                  "Where the update log goes (default: _LogTavrolin.txt in the working folder)");
  sub->add_flag("--json", command.json, "One JSON object a line on standard output");
  return sub;
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const std::string& own_folder) {
  CLI::App cli(
      "Brings the tables of a Paradox database up to the structure its field "
      "definition file asks for.",
      "atualiza");
  cli.require_subcommand(1);
  cli.set_version_flag("--version", std::string("atualiza ") + AM_VERSION);
  std::string database;
  std::string password;
  std::string password_file;
  std::string table;
  RunCommand run_command;
  CLI::App* run = AddRunCommand(cli, "run", "Run the update on the database folder", database,
                                password_file, run_command);
  CLI::App* plan = AddRunCommand(cli, "plan", "Show what the update would do, changing nothing",
                                 database, password_file, run_command);
  run->add_option("--backup", run_command.backup_folder,
                  "Keep each table's files in DIR/<table>/ before the run replaces them");
  std::vector<std::string> verify_tables;
  CLI::App* verify =
      cli.add_subcommand("verify", "Check table families for damage, changing nothing");
  verify->add_option("--database", database,
                     "Database folder (default: the folder of this program)");
  verify->add_option("--password-file", password_file,
                     "File of passwords for encrypted tables, one a line, tried in order");
  verify->add_option("TABLE", verify_tables, "Tables to check (default: every table)");
  std::vector<std::string> export_tables;
  std::string export_out;
  CLI::App* exporter = cli.add_subcommand(
      "export", "Write the definition file and table scripts of a reference database");
  exporter->add_option("--database", database, "Reference database folder")->required();
  exporter->add_option("--out", export_out, "Folder to write them to")->required();
  exporter->add_option("--password-file", password_file,
                       "File of passwords for encrypted tables, one a line, tried in order");
  exporter->add_option("TABLE", export_tables, "Tables to export (default: every table)");
  CLI::App* dump = cli.add_subcommand("dump", "List a table's fields and records");
  CLI::App* schema = cli.add_subcommand("schema", "List a table's fields");
  for (CLI::App* command : {dump, schema}) {
    command->add_option("--database", database,
                        "Database folder (default: the folder of this program)");
    command->add_option("--password-file", password_file,
                        "File of passwords for encrypted tables, one a line, tried in order");
  }
  for (CLI::App* command : {dump, schema}) {
    command->add_option("--password", password,
                        "Deprecated: other users can read it; use --password-file");
    command
        ->add_option("TABLE", table,
                     "Table name in the database folder (with or without .db), or the path "
                     "of a .db file")
        ->required();
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return cli.exit(error, out, err) == 0 ? 0 : 2;
  }
  std::vector<std::string> passwords;
  if (!password_file.empty()) {
    try {
      for (std::string& p : ReadPasswordFile(password_file)) passwords.push_back(std::move(p));
    } catch (const std::exception& error) {
      return ReportError(error.what(), out, err);
    }
  }
  std::string folder = database.empty() ? own_folder : AbsoluteFolder(database);
  run_command.passwords = passwords;
  if (run->parsed()) return Run(folder, run_command, out, err);
  if (plan->parsed()) return Plan(folder, run_command, out, err);
  if (!password.empty()) {
    err << "warning: --password can be read by other users of this machine; use "
           "--password-file\n"
        << std::flush;
    passwords.insert(passwords.begin(), password);
  }
  if (verify->parsed()) return Verify(folder, verify_tables, passwords, out, err);
  if (exporter->parsed()) return Export(folder, export_tables, export_out, passwords, out, err);
  // A table given as a path names its own folder.
  if (table.find('/') != std::string::npos) {
    if (!database.empty()) {
      err << "error: --database cannot be given with a table path\n" << std::flush;
      return 2;
    }
    const std::filesystem::path path(table);
    folder = AbsoluteFolder(path.parent_path().empty() ? "/" : path.parent_path().string());
    table = path.filename().string();
  }
  return List(folder, table, passwords, dump->parsed(), out, err);
}

}  // namespace app
