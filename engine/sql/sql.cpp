#include "engine/sql/sql.h"

#include <memory>
#include <variant>

#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/sql/lexer.h"
#include "engine/sql/parser.h"
#include "engine/table/family.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"

namespace engine {
namespace {

using sql::Name;
using sql::SameName;

// The file stem of a table name from a statement. Tables live in the
// query's folder only: a name holding a folder or an alias is refused, so
// that a script cannot write anywhere else on disk.
Result ResolveTable(const Name& name, std::string* stem) {
  const std::string& text = name.text;
  const std::string where = sql::Where(name.where);
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos)
    return Result::Error(Code::kInvalidParameter,
                         where + "table name \"" + text +
                             "\" holds a folder; tables are made in the database folder only.");
  if (text.find(':') != std::string::npos)
    return Result::Error(Code::kInvalidParameter,
                         where + "table name \"" + text +
                             "\" names a drive or an alias; tables are made in the database "
                             "folder only.");
  std::string base = text;
  if (base.size() > 3 && SameName(base.substr(base.size() - 3), ".DB"))
    base.resize(base.size() - 3);
  if (base.empty() || base.find('.') != std::string::npos)
    return Result::Error(Code::kNotSupported, where + "table name \"" + text +
                                                  "\" is not a Paradox table (NAME or NAME.DB).");
  for (char c : base)
    if (static_cast<unsigned char>(c) < 0x20)
      return Result::Error(Code::kInvalidParameter,
                           where + "table name \"" + text + "\" holds a control character.");
  *stem = base;
  return Result::Ok();
}

Result Run(FileSystem& fs, const std::string& folder, const sql::CreateTableStatement& statement) {
  std::string stem;
  ENGINE_RETURN_IF_ERROR(ResolveTable(statement.table, &stem));
  TableSchema schema;
  for (const sql::ColumnDef& column : statement.columns) {
    FieldDesc field;
    field.name = column.name.text;
    field.type = static_cast<FieldType>(column.type);
    field.size = column.size;
    schema.fields.push_back(std::move(field));
  }
  schema.key_fields = statement.key_fields;
  // Index and validity files left from an earlier table of this name would
  // be taken for the new table's own.
  FamilyFiles family;
  ENGINE_RETURN_IF_ERROR(FindFamily(fs, folder, stem, &family));
  if (family.db.empty()) {
    std::vector<std::string> leftovers = family.indexes;
    if (!family.val.empty()) leftovers.insert(leftovers.begin(), family.val);
    if (!leftovers.empty())
      return Result::Error(Code::kTableExists, "File: " + leftovers.front(),
                           "It belongs to an earlier table " + stem +
                               " whose .DB is missing; remove the old files or restore the table.");
  }
  return CreateTable(fs, folder, stem, schema);
}

Result Run(FileSystem& fs, const std::string& folder, const sql::CreateIndexStatement& statement) {
  std::string stem;
  ENGINE_RETURN_IF_ERROR(ResolveTable(statement.table, &stem));
  if (statement.index.text.empty() || SameName(statement.index.text, "PRIMARY"))
    return Result::Error(Code::kInvalidParameter, sql::Where(statement.index.where) + "\"" +
                                                      statement.index.text +
                                                      "\" cannot name a secondary index.");
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, folder, stem, /*exclusive=*/true, {}, &table));
  IndexDefinition definition;
  definition.name = statement.index.text;
  definition.unique = statement.unique;
  definition.descending = statement.descending;
  for (const Name& field : statement.fields) {
    int number = 0;
    for (std::size_t i = 0; i < table->fields().size() && number == 0; ++i)
      if (SameName(table->fields()[i].name, field.text)) number = static_cast<int>(i) + 1;
    if (number == 0)
      return Result::Error(Code::kFieldNotFound, sql::Where(field.where) + "field \"" + field.text +
                                                     "\" is not in table " + statement.table.text +
                                                     ".");
    definition.fields.push_back(number);
  }
  if ((definition.unique || definition.descending) && table->file_version() < kLevel7) {
    // As Paradox's own tools do, a table below level 7 is raised to it for
    // a descending or unique index, keeping every record; only when the
    // index can then be made, so that a refusal changes nothing.
    ENGINE_RETURN_IF_ERROR(CheckNewSecondaryIndex(fs, *table, definition));
    table.reset();
    ENGINE_RETURN_IF_ERROR(RaiseTableLevel(fs, folder, stem, kLevel7));
    ENGINE_RETURN_IF_ERROR(Table::Open(fs, folder, stem, /*exclusive=*/true, {}, &table));
  }
  return CreateSecondaryIndex(fs, *table, definition);
}

Result Run(FileSystem& fs, const std::string& folder, const sql::DropTableStatement& statement) {
  std::string stem;
  ENGINE_RETURN_IF_ERROR(ResolveTable(statement.table, &stem));
  FamilyFiles family;
  {
    // The exclusive open proves that nobody is using the table.
    std::unique_ptr<Table> table;
    ENGINE_RETURN_IF_ERROR(Table::Open(fs, folder, stem, /*exclusive=*/true, {}, &table));
    family = table->files();
    // The .DB goes first: once it is gone the table is gone, whatever else
    // fails afterwards.
    ENGINE_RETURN_IF_ERROR(fs.Remove(family.db));
  }
  Result first;
  for (const std::string& path : family.All()) {
    if (path == family.db || !fs.IsFile(path)) continue;
    const Result removed = fs.Remove(path);
    if (!removed.ok() && first.ok()) first = removed;
  }
  const Result synced = fs.SyncDir(family.folder);
  return first.ok() ? synced : first;
}

Result Run(FileSystem& fs, const std::string& folder, const sql::DropIndexStatement& statement) {
  std::string stem;
  ENGINE_RETURN_IF_ERROR(ResolveTable(statement.table, &stem));
  if (SameName(statement.index.text, "PRIMARY"))
    return Result::Error(Code::kNotSupported, sql::Where(statement.index.where) +
                                                  "the primary index of a Paradox table cannot "
                                                  "be dropped.");
  return DropSecondaryIndex(fs, folder, stem, statement.index.text);
}

}  // namespace

std::vector<std::string> FindParameterMarkers(const std::string& text) {
  return sql::ScanParameterMarkers(text);
}

Result ExecuteSql(FileSystem& fs, const std::string& folder, const std::string& text) {
  sql::Statement statement;
  ENGINE_RETURN_IF_ERROR(sql::ParseStatement(text, &statement));
  const std::string where = FolderPath(folder);
  return std::visit([&](const auto& s) { return Run(fs, where, s); }, statement);
}

}  // namespace engine
