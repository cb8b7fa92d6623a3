// "atualiza dump" and "atualiza schema": a table's fields, and its records.
#include <string>

#include "app/commands.h"
#include "app/password_file.h"
#include "app/run_output.h"
#include "engine/io/file_system.h"
#include "engine/tools/dump.h"

namespace app {

// An encrypted table is opened with the first of the passwords that fits;
// a password that does not fit fails the open, before anything is written.
// The listing is UTF-8 already: the engine decodes the table's code page.
int ListCommand(const CommandContext& context, const std::string& name, bool records) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  const engine::Result result = TryPasswords(context.passwords, [&](const std::string& password) {
    return records ? engine::DumpTable(fs, context.folder, name, password, context.out)
                   : engine::DescribeTable(fs, context.folder, name, password, context.out);
  });
  context.out << std::flush;
  if (result.ok()) return 0;
  return ReportError(result.message(), context.out, context.err);
}

}  // namespace app
