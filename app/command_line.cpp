#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <streambuf>
#include <string_view>
#include <system_error>

#include "app/cp1252.h"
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

// Passes Windows-1252 bytes on to `out` as UTF-8, so a table listing is
// converted while it is written instead of being held whole.
class Utf8Buffer : public std::streambuf {
 public:
  explicit Utf8Buffer(std::ostream& out) : out_(out) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    out_ << Cp1252ToUtf8(std::string_view(&byte, 1));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_ << Cp1252ToUtf8(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  std::ostream& out_;
};

// Lists table `name`: its fields, and with `records` every record too.
int List(const std::string& folder, const std::string& name, const std::string& password,
         bool records, std::ostream& out, std::ostream& err) {
  Utf8Buffer buffer(out);
  std::ostream converted(&buffer);
  engine::FileSystem& fs = engine::DefaultFileSystem();
  const engine::Result result = records
                                    ? engine::DumpTable(fs, folder, name, password, converted)
                                    : engine::DescribeTable(fs, folder, name, password, converted);
  converted.flush();
  out << std::flush;
  if (result.ok()) return 0;
  err << "error: " << TerminalText(ErrorDisplayText(result.message())) << '\n' << std::flush;
  return 1;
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
  std::string database;
  std::string password;
  std::string table;
  CLI::App* run = cli.add_subcommand("run", "Run the update on the database folder");
  CLI::App* dump = cli.add_subcommand("dump", "List a table's fields and records");
  CLI::App* schema = cli.add_subcommand("schema", "List a table's fields");
  for (CLI::App* command : {run, dump, schema})
    command->add_option("--database", database,
                        "Database folder (default: the folder of this program)");
  for (CLI::App* command : {dump, schema}) {
    command->add_option("--password", password, "Password of an encrypted table");
    command->add_option("TABLE", table, "Table name, with or without .db")->required();
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return cli.exit(error, out, err) == 0 ? 0 : 2;
  }
  const std::string folder = database.empty() ? own_folder : AbsoluteFolder(database);
  if (run->parsed()) return Run(folder, out, err);
  return List(folder, table, password, dump->parsed(), out, err);
}

}  // namespace app
