// "atualiza dump" and "atualiza schema": a table's fields, and its records.
#include <string>

#include "app/commands.h"
#include "app/password_file.h"
#include "app/run_output.h"
#include "engine/io/file_system.h"
#include "engine/tools/dump.h"

namespace app {
namespace {

// The schema as one JSON object; names are UTF-8 already.
Json SchemaObject(const engine::SchemaListing& listing) {
  Json object;
  object["kind"] = "table";
  object["table"] = listing.table;
  object["version"] = listing.version;
  object["keyed"] = listing.keyed;
  object["records"] = listing.records;
  object["block_size"] = listing.block_size;
  object["code_page"] = listing.code_page;
  object["sort_order"] = listing.sort_order;
  object["fields"] = Json::array();
  for (const engine::SchemaListing::Field& field : listing.fields) {
    Json f;
    f["name"] = field.name;
    f["type"] = std::string(1, field.type);
    f["size"] = field.size;
    object["fields"].push_back(std::move(f));
  }
  return object;
}

}  // namespace

// An encrypted table is opened with the first of the passwords that fits;
// a password that does not fit fails the open, before anything is written.
// The listing is UTF-8 already: the engine decodes the table's code page.
int ListCommand(const CommandContext& context, const std::string& name, bool records) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  engine::SchemaListing listing;
  const engine::Result result = TryPasswords(context.passwords, [&](const std::string& password) {
    if (context.json) return engine::ListSchema(fs, context.folder, name, password, &listing);
    return records ? engine::DumpTable(fs, context.folder, name, password, context.out)
                   : engine::DescribeTable(fs, context.folder, name, password, context.out);
  });
  if (!result.ok()) return Fail(context, result.message());
  if (context.json) WriteJson(context.out, SchemaObject(listing));
  context.out << std::flush;
  return Finish(context, 0);
}

}  // namespace app
