#include "app/command_line.h"

#include <filesystem>
#include <system_error>

#include <CLI/CLI.hpp>

#include "app/cp1252.h"
#include "app/program_folder.h"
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

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(folder, error);
  return WithTrailingSeparator(error ? folder : full.lexically_normal().string());
}

int Run(const std::string& folder, std::ostream& out, std::ostream& err) {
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
    out << std::flush;
    err << "error: " << TerminalText(ErrorDisplayText(error.what())) << '\n' << std::flush;
    return 1;
  }
  return 0;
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
  CLI::App cli("Brings the tables of a Paradox database up to the structure its field "
               "definition file asks for.",
               "atualiza");
  cli.require_subcommand(1);
  std::string database;
  CLI::App* run = cli.add_subcommand("run", "Run the update on the database folder");
  run->add_option("--database", database,
                  "Database folder (default: the folder of this program)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return cli.exit(error, out, err) == 0 ? 0 : 2;
  }
  if (run->parsed()) return Run(database.empty() ? own_folder : AbsoluteFolder(database), out, err);
  return 2;
}

}  // namespace app
