#include "engine/sql/sql.h"

#include <memory>
#include <variant>

#include "engine/format/code_page.h"
#include "engine/format/collation.h"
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

// `name` (Windows-1252, as the script spells it) in `code_page`, the code
// page of the table's names. A name the code page cannot hold is refused
// with `code` rather than stored as other characters.
Result NameInCodePage(const Name& name, std::uint16_t code_page, Code code, const char* what,
                      std::string* out) {
  std::size_t failed = 0;
  if (Cp1252ToCodePage(code_page, name.text, out, &failed)) return Result::Ok();
  return Result::Error(code, sql::Where(name.where) + what + " \"" + name.text + "\" holds \"" +
                                 name.text.substr(failed, 1) + "\", which the table's code page " +
                                 std::to_string(code_page) + " cannot hold.");
}

Result SchemaOf(const sql::CreateTableStatement& statement, TableSchema* out) {
  TableSchema schema;
  for (const sql::ColumnDef& column : statement.columns) {
    FieldDesc field;
    ENGINE_RETURN_IF_ERROR(NameInCodePage(column.name, schema.code_page, Code::kInvalidFieldName,
                                          "field name", &field.name));
    field.type = static_cast<FieldType>(column.type);
    field.size = column.size;
    schema.fields.push_back(std::move(field));
  }
  schema.key_fields = statement.key_fields;
  *out = std::move(schema);
  return Result::Ok();
}

// Index and validity files left from an earlier table of this name would
// be taken for the new table's own.
Result RefuseLeftovers(FileSystem& fs, const std::string& folder, const std::string& stem) {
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
  return Result::Ok();
}

Result Run(FileSystem& fs, const std::string& folder, const sql::CreateTableStatement& statement) {
  std::string stem;
  ENGINE_RETURN_IF_ERROR(ResolveTable(statement.table, &stem));
  ENGINE_RETURN_IF_ERROR(RefuseLeftovers(fs, folder, stem));
  TableSchema schema;
  ENGINE_RETURN_IF_ERROR(SchemaOf(statement, &schema));
  return CreateTable(fs, folder, stem, schema);
}

// The definition of the index `statement` makes on a table of `fields`.
Result DefinitionOf(const sql::CreateIndexStatement& statement,
                    const std::vector<FieldDesc>& fields, std::uint16_t code_page,
                    const Collation& fold, IndexDefinition* out) {
  if (statement.index.text.empty() || SameName(statement.index.text, "PRIMARY"))
    return Result::Error(Code::kInvalidParameter, sql::Where(statement.index.where) + "\"" +
                                                      statement.index.text +
                                                      "\" cannot name a secondary index.");
  IndexDefinition definition;
  ENGINE_RETURN_IF_ERROR(NameInCodePage(statement.index, code_page, Code::kInvalidParameter,
                                        "index name", &definition.name));
  definition.unique = statement.unique;
  definition.descending = statement.descending;
  for (const Name& field : statement.fields) {
    int number = 0;
    for (std::size_t i = 0; i < fields.size() && number == 0; ++i)
      if (SameNameAsCp1252(code_page, fold, fields[i].name, field.text))
        number = static_cast<int>(i) + 1;
    if (number == 0)
      return Result::Error(Code::kFieldNotFound, sql::Where(field.where) + "field \"" + field.text +
                                                     "\" is not in table " + statement.table.text +
                                                     ".");
    definition.fields.push_back(number);
  }
  *out = std::move(definition);
  return Result::Ok();
}

Result Run(FileSystem& fs, const std::string& folder, const sql::CreateIndexStatement& statement) {
  std::string stem;
  ENGINE_RETURN_IF_ERROR(ResolveTable(statement.table, &stem));
  if (statement.index.text.empty() || SameName(statement.index.text, "PRIMARY"))
    return DefinitionOf(statement, {}, 0, Collation::Find("ascii", 0), nullptr);
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, folder, stem, /*exclusive=*/true, {}, &table));
  IndexDefinition definition;
  ENGINE_RETURN_IF_ERROR(DefinitionOf(statement, table->fields(), TextCodePage(table->header()),
                                      Collation::For(table->header()), &definition));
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
  // Index names are stored in the table's code page.
  std::string index;
  {
    std::unique_ptr<Table> table;
    ENGINE_RETURN_IF_ERROR(Table::Open(fs, folder, stem, /*exclusive=*/false, {}, &table));
    ENGINE_RETURN_IF_ERROR(NameInCodePage(statement.index, TextCodePage(table->header()),
                                          Code::kNoSuchIndex, "index name", &index));
  }
  return DropSecondaryIndex(fs, folder, stem, index);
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

namespace {

// `r` with "Script: <name>" in front of its details.
Result InScript(const SqlScript& script, const Result& r) {
  if (r.ok()) return r;
  std::string details = r.message();
  const std::string head(CodeText(r.code()));
  if (details.rfind(head, 0) == 0) details.erase(0, head.size());
  while (!details.empty() && (details[0] == '\n' || details[0] == ' ')) details.erase(0, 1);
  return Result::Error(r.code(), "Script: " + script.name, details);
}

const char* StatementKind(const sql::Statement& statement) {
  switch (statement.index()) {
    case 0:
      return "CREATE TABLE";
    case 1:
      return "CREATE INDEX";
    case 2:
      return "DROP TABLE";
    default:
      return "DROP INDEX";
  }
}

std::string TableNamed(const sql::Statement& statement) {
  return std::visit([](const auto& s) { return s.table.text; }, statement);
}

Result Refuse(const SqlScript& script, const sql::Statement& statement, const std::string& want) {
  return Result::Error(Code::kNotSupported, "Script: " + script.name,
                       std::string("the statement ") + StatementKind(statement) + " " +
                           TableNamed(statement) + " is not allowed here; this script may only " +
                           want + ".");
}

}  // namespace

Result CreateTableFromScripts(FileSystem& fs, const std::string& folder, const std::string& table,
                              const SqlScript& table_script,
                              const std::vector<SqlScript>& index_scripts) {
  const std::string where = FolderPath(folder);
  std::string stem;
  ENGINE_RETURN_IF_ERROR(CheckTableName(table, &stem));
  const std::string create_table = "create table " + stem;
  const std::string create_index = "create indexes on table " + stem;
  // Every script is read and checked before anything is written.
  sql::Statement parsed;
  ENGINE_RETURN_IF_ERROR(InScript(table_script, sql::ParseStatement(table_script.text, &parsed)));
  const auto* create = std::get_if<sql::CreateTableStatement>(&parsed);
  std::string named;
  if (create == nullptr) return Refuse(table_script, parsed, create_table);
  ENGINE_RETURN_IF_ERROR(InScript(table_script, ResolveTable(create->table, &named)));
  if (!SameName(named, stem)) return Refuse(table_script, parsed, create_table);
  TableSchema schema;
  ENGINE_RETURN_IF_ERROR(InScript(table_script, SchemaOf(*create, &schema)));
  std::vector<IndexDefinition> indexes;
  for (const SqlScript& script : index_scripts) {
    sql::Statement statement;
    ENGINE_RETURN_IF_ERROR(InScript(script, sql::ParseStatement(script.text, &statement)));
    const auto* index = std::get_if<sql::CreateIndexStatement>(&statement);
    if (index == nullptr) return Refuse(script, statement, create_index);
    ENGINE_RETURN_IF_ERROR(InScript(script, ResolveTable(index->table, &named)));
    if (!SameName(named, stem)) return Refuse(script, statement, create_index);
    IndexDefinition definition;
    ENGINE_RETURN_IF_ERROR(InScript(
        script,
        DefinitionOf(*index, schema.fields, schema.code_page,
                     Collation::Find(schema.sort_order_name, schema.sort_order), &definition)));
    indexes.push_back(std::move(definition));
  }
  ENGINE_RETURN_IF_ERROR(RefuseLeftovers(fs, where, stem));
  return CreateTableWithIndexes(fs, where, stem, schema, indexes);
}

}  // namespace engine
