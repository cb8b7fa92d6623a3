// "atualiza verify": checks table families for damage, changing nothing.
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/password_file.h"
#include "app/run_output.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "engine/tools/verify.h"

namespace app {

int VerifyCommand(const CommandContext& context, const std::vector<std::string>& tables) {
  std::ostream& out = context.out;
  engine::FileSystem& fs = engine::DefaultFileSystem();
  std::vector<std::string> names = tables;
  if (names.empty()) {
    const engine::Result listed = engine::ListTables(fs, context.folder, &names);
    if (!listed.ok()) return Fail(context, listed.message());
    // A check of nothing must not read as a sound database.
    if (names.empty()) return Fail(context, "No table to verify in \"" + context.folder + "\"", 2);
  }
  bool sound = true;
  for (const std::string& name : names) {
    // VerifyTable reports a password that does not fit as one of the
    // table's problems: the password is chosen by opening the table first.
    std::string fitting;
    static_cast<void>(TryPasswords(
        context.passwords,
        [&](const std::string& password) {
          std::unique_ptr<engine::Table> table;
          return engine::Table::OpenForReading(fs, context.folder, name, password, &table);
        },
        &fitting));
    std::vector<std::string> problems, notes;
    const engine::Result r =
        engine::VerifyTable(fs, context.folder, name, fitting, &problems, &notes);
    if (!r.ok()) problems.push_back(r.message());
    sound = sound && problems.empty();
    if (context.json) {
      Json object;
      object["kind"] = "table";
      object["table"] = JsonText(name);
      object["ok"] = problems.empty();
      object["problems"] = Json::array();
      for (const std::string& problem : problems) object["problems"].push_back(JsonText(problem));
      object["notes"] = Json::array();
      for (const std::string& note : notes) object["notes"].push_back(JsonText(note));
      WriteJson(out, object);
      continue;
    }
    if (problems.empty() && !context.quiet()) WritePrefixed(out, name + ": ", "ok");
    for (const std::string& problem : problems) WritePrefixed(out, name + ": ", problem);
    for (const std::string& note : notes) WritePrefixed(out, name + ": note: ", note);
  }
  out << std::flush;
  return Finish(context, sound ? 0 : 1);
}

}  // namespace app
