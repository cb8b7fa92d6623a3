#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/cp1252.h"
#include "app/password_file.h"
#include "app/program_folder.h"
#include "app/run_output.h"

namespace app {
namespace {

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(folder, error);
  return WithTrailingSeparator(error ? folder : full.lexically_normal().string());
}

// The values of every option; each is bound once, to each command that
// takes it.
struct Options {
  std::string database;
  std::string password_file;
  std::string password;  // dump and schema, deprecated
  std::string log_path;
  std::string backup_folder;
  std::string out_folder;
  bool json = false;
  std::string table;                // dump and schema
  std::vector<std::string> tables;  // verify and export
};

void AddDatabaseOptions(CLI::App& command, Options& options, const char* database_help) {
  command.add_option("--database", options.database, database_help);
  command.add_option("--password-file", options.password_file,
                     "File of passwords for encrypted tables, one a line, tried in order");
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

int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const std::string& own_folder) {
  CLI::App cli(
      "Brings the tables of a Paradox database up to the structure its field "
      "definition file asks for.",
      "atualiza");
  cli.require_subcommand(1);
  cli.set_version_flag("--version", std::string("atualiza ") + AM_VERSION);
  Options o;
  const char* own = "Database folder (default: the folder of this program)";
  CLI::App* run = cli.add_subcommand("run", "Run the update on the database folder");
  CLI::App* plan = cli.add_subcommand("plan", "Show what the update would do, changing nothing");
  CLI::App* verify =
      cli.add_subcommand("verify", "Check table families for damage, changing nothing");
  CLI::App* exporter = cli.add_subcommand(
      "export", "Write the definition file and table scripts of a reference database");
  CLI::App* dump = cli.add_subcommand("dump", "List a table's fields and records");
  CLI::App* schema = cli.add_subcommand("schema", "List a table's fields");
  for (CLI::App* command : {run, plan, verify, dump, schema}) AddDatabaseOptions(*command, o, own);
  AddDatabaseOptions(*exporter, o, "Reference database folder");
  exporter->get_option("--database")->required();
  for (CLI::App* command : {run, plan}) {
    command->add_option(
        "--log", o.log_path,
        "Where the update log goes (default: _LogTavrolin.txt in the working folder)");
    command->add_flag("--json", o.json, "One JSON object a line on standard output");
  }
  run->add_option("--backup", o.backup_folder,
                  "Keep each table's files in DIR/<table>/ before the run replaces them");
  verify->add_option("TABLE", o.tables, "Tables to check (default: every table)");
  exporter->add_option("--out", o.out_folder, "Folder to write them to")->required();
  exporter->add_option("TABLE", o.tables, "Tables to export (default: every table)");
  for (CLI::App* command : {dump, schema}) {
    command->add_option("--password", o.password,
                        "Deprecated: other users can read it; use --password-file");
    command
        ->add_option("TABLE", o.table,
                     "Table name in the database folder (with or without .db), or the path "
                     "of a .db file")
        ->required();
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return cli.exit(error, out, err) == 0 ? 0 : 2;
  }
  CommandContext context{std::string(), {}, o.json, out, err};
  if (!o.password_file.empty()) {
    try {
      context.passwords = ReadPasswordFile(o.password_file);
    } catch (const std::exception& error) {
      return ReportError(error.what(), out, err);
    }
  }
  context.folder = o.database.empty() ? own_folder : AbsoluteFolder(o.database);
  if (run->parsed()) return RunCommand(context, o.log_path, o.backup_folder);
  if (plan->parsed()) return PlanCommand(context, o.log_path);
  if (!o.password.empty()) {
    err << "warning: --password can be read by other users of this machine; use "
           "--password-file\n"
        << std::flush;
    context.passwords.insert(context.passwords.begin(), o.password);
  }
  if (verify->parsed()) return VerifyCommand(context, o.tables);
  if (exporter->parsed()) return ExportCommand(context, o.tables, o.out_folder);
  // A table given as a path names its own folder.
  std::string table = o.table;
  if (table.find('/') != std::string::npos) {
    if (!o.database.empty()) {
      err << "error: --database cannot be given with a table path\n" << std::flush;
      return 2;
    }
    const std::filesystem::path path(table);
    context.folder = AbsoluteFolder(path.parent_path().empty() ? "/" : path.parent_path().string());
    table = path.filename().string();
  }
  return ListCommand(context, table, dump->parsed());
}

}  // namespace app
