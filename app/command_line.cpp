#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/cp1252.h"
#include "app/password_file.h"
#include "app/program_folder.h"
#include "app/update_run.h"
#include "engine/io/file_system.h"
#include "engine/tools/dump.h"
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
  err << "error: " << TerminalText(ErrorDisplayText(message)) << '\n' << std::flush;
  return 1;
}

bool IsPasswordError(const engine::Result& result) {
  return result.code() == engine::Code::kPasswordRequired ||
         result.code() == engine::Code::kInvalidPassword;
}

int Run(const std::string& folder, std::vector<std::string> passwords, std::ostream& out,
        std::ostream& err) {
  PasswordScope password_scope(PasswordsInOrder(std::move(passwords)));
  HandlersScope scope({[&out](const std::string& text) {
                         out << "message: " << TerminalText(text) << '\n' << std::flush;
                       },
                       [&out](const std::string& caption) {
                         out << "status: " << TerminalText(caption) << '\n' << std::flush;
                       }});
  schema::TTable Table1("Table1");
  try {
    UpdateRun run(Table1, folder);
    run.Execute();
  } catch (const std::exception& error) {
    return ReportError(error.what(), out, err);
  }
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

int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const std::string& own_folder) {
  CLI::App cli(
      "Brings the tables of a Paradox database up to the structure its field "
      "definition file asks for.",
      "atualiza");
  cli.require_subcommand(1);
  std::string database;
  std::string password;
  std::string password_file;
  std::string table;
  CLI::App* run = cli.add_subcommand("run", "Run the update on the database folder");
  CLI::App* dump = cli.add_subcommand("dump", "List a table's fields and records");
  CLI::App* schema = cli.add_subcommand("schema", "List a table's fields");
  for (CLI::App* command : {run, dump, schema}) {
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
  if (!password.empty()) {
    err << "warning: --password can be read by other users of this machine; use "
           "--password-file\n"
        << std::flush;
    passwords.push_back(password);
  }
  if (!password_file.empty()) {
    try {
      for (std::string& p : ReadPasswordFile(password_file)) passwords.push_back(std::move(p));
    } catch (const std::exception& error) {
      return ReportError(error.what(), out, err);
    }
  }
  std::string folder = database.empty() ? own_folder : AbsoluteFolder(database);
  if (run->parsed()) return Run(folder, std::move(passwords), out, err);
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
