#include "app/export.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/definition_processing.h"
#include "definitions/definition_file.h"
#include "definitions/errors.h"
#include "engine/format/field_type.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/io/whole_file.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"
#include "engine/tools/verify.h"
#include "schema/engine_interface.h"

namespace app {
namespace {

constexpr int kIndexScripts = 4;

// The type letter of the definition file for `field`, or "" when it has none.
std::string DefinitionType(const engine::FieldDesc& field) {
  switch (field.type) {
    case engine::FieldType::kAlpha:
      return "A";
    case engine::FieldType::kNumber:
      return "N";
    case engine::FieldType::kLong:
      return "I";
    case engine::FieldType::kMoney:
      return "$";
    case engine::FieldType::kDate:
      return "D";
    case engine::FieldType::kMemo:
      return "M";
    case engine::FieldType::kShort:
    case engine::FieldType::kLogical:
    case engine::FieldType::kBlob:
    case engine::FieldType::kFmtMemo:
    case engine::FieldType::kOle:
    case engine::FieldType::kGraphic:
    case engine::FieldType::kTime:
    case engine::FieldType::kTimestamp:
    case engine::FieldType::kAutoInc:
    case engine::FieldType::kBcd:
    case engine::FieldType::kBytes:
      break;
  }
  return {};
}

// The size the run compares with (what the table component reports).
int ReportedSize(const engine::FieldDesc& field) {
  return field.type == engine::FieldType::kBcd ? engine::Units2(field) : engine::Units1(field);
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// The column type in the SQL the table scripts are run with.
std::string SqlType(const engine::FieldDesc& field) {
  const std::string size = std::to_string(field.size);
  switch (field.type) {
    case engine::FieldType::kAlpha:
      return "CHAR(" + size + ")";
    case engine::FieldType::kBytes:
      return "BYTES(" + size + ")";
    case engine::FieldType::kShort:
      return "SMALLINT";
    case engine::FieldType::kLong:
      return "INTEGER";
    case engine::FieldType::kMoney:
      return "MONEY";
    case engine::FieldType::kNumber:
      return "NUMERIC";
    case engine::FieldType::kDate:
      return "DATE";
    case engine::FieldType::kTime:
      return "TIME";
    case engine::FieldType::kTimestamp:
      return "TIMESTAMP";
    case engine::FieldType::kLogical:
      return "BOOLEAN";
    case engine::FieldType::kAutoInc:
      return "AUTOINC";
    case engine::FieldType::kBcd:
      return "DECIMAL(32," + size + ")";
    case engine::FieldType::kMemo:
    case engine::FieldType::kBlob:
    case engine::FieldType::kFmtMemo:
    case engine::FieldType::kOle:
    case engine::FieldType::kGraphic: {
      const int sub_type =
          static_cast<int>(field.type) - static_cast<int>(engine::FieldType::kMemo) + 1;
      return "BLOB(" + std::to_string(field.size - engine::kBlobPointerSize) + "," +
             std::to_string(sub_type) + ")";
    }
  }
  return "CHAR(1)";
}

std::string CreateTable(const std::string& name, const engine::Table& table) {
  std::string sql = "CREATE TABLE " + Quoted(name) + " (";
  const auto& fields = table.fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    sql += std::string(i == 0 ? "" : ",") + "\r\n  " + Quoted(fields[i].name) + " " +
           SqlType(fields[i]);
  if (table.key_fields() > 0) {
    sql += ",\r\n  PRIMARY KEY (";
    for (int i = 0; i < table.key_fields(); ++i)
      sql += std::string(i == 0 ? "" : ", ") + Quoted(fields[static_cast<std::size_t>(i)].name);
    sql += ")";
  }
  return sql + "\r\n)\r\n";
}

std::string CreateIndex(const std::string& table, const engine::Table& source,
                        const engine::IndexDefinition& index) {
  std::string sql = "CREATE ";
  if (index.unique) sql += "UNIQUE ";
  if (index.descending) sql += "DESC ";
  sql += "INDEX " + Quoted(index.name) + " ON " + Quoted(table) + " (";
  for (std::size_t i = 0; i < index.fields.size(); ++i)
    sql += std::string(i == 0 ? "" : ", ") +
           Quoted(source.fields()[static_cast<std::size_t>(index.fields[i] - 1)].name);
  return sql + ")\r\n";
}

// Writes `bytes` beside the file `path` and renames them over it, through
// the engine's file system: a failed export leaves each file whole, old or
// new, and the fault layer and the overlay reach the export as they reach a
// run.
void WriteFile(engine::FileSystem& fs, const std::filesystem::path& path,
               const std::string& bytes) {
  const std::string target = path.string();
  const std::string temporary = target + "." + std::to_string(::getpid()) + ".tmp";
  const engine::Result r = engine::ReplaceWholeFile(fs, target, temporary, bytes);
  if (r.ok()) return;
  const std::string& message = r.message();
  const std::size_t eol = message.rfind('\n');
  throw definitions::EFileError::CannotCreate(
      target, eol == std::string::npos ? message : message.substr(eol + 1));
}

void CreateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    throw definitions::EFileError("Cannot create folder \"" + folder.string() + "\". " +
                                  error.message());
}

}  // namespace

ExportResult ExportDatabase(const std::string& reference, const std::vector<std::string>& tables,
                            const std::vector<std::string>& passwords, const std::string& out) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  // The reference is only read: an export into it would replace its own
  // definition file and scripts.
  {
    std::error_code error;
    if (std::filesystem::equivalent(reference, out, error))
      throw definitions::EFileError("Cannot write into \"" + out +
                                    "\". It is the reference database; export to another folder");
  }
  ExportResult result;
  result.tables = tables;
  if (result.tables.empty()) schema::Check(engine::ListTables(fs, reference, &result.tables));

  const std::filesystem::path out_folder(out);
  const std::filesystem::path scripts = out_folder / "tabelas";
  CreateFolder(scripts);
  std::string definitions = "Tabela;Campo;Tipo;Tamanho\r\n";
  for (const std::string& requested : result.tables) {
    std::unique_ptr<engine::Table> table;
    // An encrypted table opens with the first of the passwords that fits.
    engine::Result opened = engine::Result::Ok();
    const std::vector<std::string> none{std::string()};
    for (const std::string& password : passwords.empty() ? none : passwords) {
      opened = engine::Table::OpenForReading(fs, reference, requested, password, &table);
      if (opened.code() != engine::Code::kPasswordRequired &&
          opened.code() != engine::Code::kInvalidPassword)
        break;
    }
    schema::Check(opened);
    std::string name;
    schema::Check(engine::CheckTableName(requested, &name));
    const auto warn = [&](const std::string& what) {
      result.warnings.push_back(name + ": " + what);
    };
    for (const engine::FieldDesc& field : table->fields()) {
      if (field.name.find(';') != std::string::npos) {
        warn("field \"" + field.name +
             "\" holds a semicolon, which the definition file cannot hold; it has no line");
        continue;
      }
      const std::string type = DefinitionType(field);
      definitions += "tb" + name + ";" + field.name + ";" + (type.empty() ? "0" : type) + ";" +
                     (type.empty() ? std::string() : std::to_string(ReportedSize(field))) + "\r\n";
    }
    WriteFile(fs, scripts / ("." + name + ".txt"), CreateTable(name, *table));

    std::vector<engine::SecondaryIndexFiles> indexes;
    schema::Check(engine::FindSecondaryIndexes(fs, reference, name, &indexes));
    int written = 0;
    for (const engine::SecondaryIndexFiles& index : indexes) {
      const std::string& index_name = index.definition.name;
      if (table->key_fields() == 0) {
        warn("index " + index_name + " left out: only keyed tables keep secondary indexes");
        continue;
      }
      if (written == kIndexScripts) {
        warn("index " + index_name + " left out: the run takes at most " +
             std::to_string(kIndexScripts) + " index scripts a table");
        continue;
      }
      if (index.definition.case_insensitive)
        warn("index " + index_name + " is case-insensitive; its script makes it case-sensitive");
      ++written;
      WriteFile(fs, scripts / ("." + name + "-idx" + std::to_string(written) + ".txt"),
                CreateIndex(name, *table, index.definition));
    }
    // Index scripts of an earlier export would run too.
    for (int k = written + 1; k <= kIndexScripts; ++k) {
      const std::string stale =
          (scripts / ("." + name + "-idx" + std::to_string(k) + ".txt")).string();
      if (fs.IsFile(stale)) (void)fs.Remove(stale);
    }
  }
  WriteFile(fs, out_folder / definitions::kDefinitionFileName, definitions);
  return result;
}

}  // namespace app
