#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/cp1252.h"
#include "app/password_file.h"
#include "app/program_folder.h"
#include "app/run_output.h"
#include "app/secrets.h"

namespace app {
namespace {

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(folder, error);
  return WithTrailingSeparator(error ? folder : full.lexically_normal().string());
}

// The values of every option.
struct Options {
  std::string database;
  std::string password_file;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  std::string password;  // dump and schema, deprecated
  std::string log_path;
  std::string backup_folder;
  std::string out_folder;
  std::string table;                // dump and schema
  std::vector<std::string> tables;  // verify and export
};

constexpr const char* kCommonOptions =
    "\nThe options of every command (--database, --password-file, --json, --quiet, --verbose, "
    "--config) go before or after it; see atualiza --help.";

// The options every command takes, given once, before or after the
// command's name.
void AddCommonOptions(CLI::App& cli, Options& o) {
  cli.add_option("--database", o.database,
                 "Database folder (default: the working folder; for export the reference)")
      ->type_name("DIR")
      ->envname(kDatabaseVariable);
  cli.add_option("--password-file", o.password_file,
                 "File of passwords for encrypted tables, one a line, tried in order")
      ->type_name("FILE")
      ->envname(kPasswordFileVariable);
  cli.add_flag("--json", o.json,
               "One JSON object a line on standard output (not for dump), ending in an \"end\" "
               "object");
  CLI::Option* quiet =
      cli.add_flag("-q,--quiet", o.quiet, "Only what went wrong or would change, and errors");
  cli.add_flag("-v,--verbose", o.verbose, "Also each line's outcome (run) and the database folder")
      ->excludes(quiet);
  cli.set_config("--config", "", "Read options from this file (INI or TOML: name = value)");
}

// The note on which folder a command works on: always when verbose, and
// when the folder was not given on the command line.
void NoteFolder(const CommandContext& context, const char* source) {
  if (context.json || context.quiet()) return;
  if (source == nullptr && !context.verbose()) return;
  WritePrefixed(context.err, "database: ",
                context.folder + (source != nullptr ? std::string(" (") + source + ")" : ""));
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
                   const std::string& default_folder) {
  CLI::App cli(
      "Brings the tables of a Paradox database up to the structure its field "
      "definition file asks for.",
      "atualiza");
  cli.require_subcommand(1);
  cli.set_version_flag("--version", std::string("atualiza ") + AM_VERSION);
  Options o;
  AddCommonOptions(cli, o);
  CLI::App* run = cli.add_subcommand("run", "Run the update on the database folder");
  CLI::App* plan = cli.add_subcommand("plan", "Show what the update would do, changing nothing");
  CLI::App* verify =
      cli.add_subcommand("verify", "Check table families for damage, changing nothing");
  CLI::App* exporter = cli.add_subcommand(
      "export", "Write the definition file and table scripts of a reference database");
  CLI::App* dump = cli.add_subcommand("dump", "List a table's fields and records");
  CLI::App* schema = cli.add_subcommand("schema", "List a table's fields");
  for (CLI::App* command : {run, plan, verify, exporter, dump, schema})
    command->fallthrough()->footer(kCommonOptions);
  for (CLI::App* command : {run, plan})
    command
        ->add_option("--log", o.log_path,
                     "Where the update log goes (default: _LogTavrolin.txt in the working folder)")
        ->type_name("FILE");
  run->add_option("--backup", o.backup_folder,
                  "Keep each table's files in DIR/<table>/ before the run replaces them")
      ->type_name("DIR");
  verify->add_option("TABLE", o.tables, "Tables to check (default: every table)");
  exporter->add_option("--out", o.out_folder, "Folder to write them to")
      ->type_name("DIR")
      ->required();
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
    if (exporter->parsed() && o.database.empty())
      throw CLI::RequiredError("--database (the reference database folder)");
    if (dump->parsed() && o.json)
      throw CLI::ValidationError("--json", "dump has no JSON form; schema --json lists fields");
  } catch (const CLI::ParseError& error) {
    return cli.exit(error, out, err) == 0 ? 0 : 2;
  }
  // Core dumps stay off while passwords are held, and they are overwritten
  // before the command returns (app/secrets.h).
  std::optional<CoreDumpsOff> no_core;
  if (!o.password_file.empty() || !o.password.empty()) no_core.emplace();
  CommandContext context{std::string(), {}, o.json, Verbosity::kNormal, out, err};
  const WipeOnExit wipe_passwords(context.passwords);
  if (o.quiet) context.verbosity = Verbosity::kQuiet;
  if (o.verbose) context.verbosity = Verbosity::kVerbose;
  if (!o.password_file.empty()) {
    try {
      context.passwords = ReadPasswordFile(o.password_file);
    } catch (const std::exception& error) {
      return Fail(context, error.what());
    }
  }
  bool database_on_line = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    database_on_line = database_on_line || arg == "--database" || arg.rfind("--database=", 0) == 0;
  }
  const char* source = nullptr;
  if (o.database.empty()) {
    context.folder = WithTrailingSeparator(default_folder);
    source = "the working folder";
  } else {
    context.folder = AbsoluteFolder(o.database);
    if (!database_on_line) source = "from the environment or the configuration file";
  }
  if (!dump->parsed() && !schema->parsed()) NoteFolder(context, source);
  if (run->parsed()) return RunCommand(context, o.log_path, o.backup_folder);
  if (plan->parsed()) return PlanCommand(context, o.log_path);
  if (verify->parsed()) return VerifyCommand(context, o.tables);
  if (exporter->parsed()) return ExportCommand(context, o.tables, o.out_folder);
  if (!o.password.empty()) {
    err << "warning: --password can be read by other users of this machine; use "
           "--password-file\n"
        << std::flush;
    context.passwords.insert(context.passwords.begin(), o.password);
    WipeText(o.password);
  }
  // A table given as a path names its own folder.
  std::string table = o.table;
  if (table.find('/') != std::string::npos) {
    if (database_on_line) {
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
