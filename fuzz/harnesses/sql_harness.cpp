// Engine SQL: the parameter-marker scan and one statement run against a
// folder that already holds a small keyed table. A failed statement must
// leave the folder as it was; a statement that succeeds must leave tables
// that open and read back, with indexes that match their records.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/sql/sql.h"
#include "engine/table/table.h"
#include "fuzz/harnesses/harnesses.h"
#include "fuzz/harnesses/scratch.h"

namespace fuzz {
namespace {

constexpr char kBaseTable[] =
    "CREATE TABLE BASE (K INTEGER, NOME CHAR(20), OBS BLOB(10,1), PRIMARY KEY (K))";

bool EndsWithDb(const std::string& name) {
  if (name.size() < 3) return false;
  std::string ext = name.substr(name.size() - 3);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext == ".db";
}

}  // namespace

// Opens every table in the work folder and reads every record and index.
void CheckScratchTablesRead(engine::FileSystem& fs) {
  for (const std::string& name : ScratchEntries()) {
    if (!EndsWithDb(name)) continue;
    const std::string stem = name.substr(0, name.size() - 3);
    std::unique_ptr<engine::Table> table;
    engine::Result r = engine::Table::Open(fs, ScratchFolder(), stem, false, {}, &table);
    FUZZ_CHECK(r.ok(), "a table the engine wrote does not open: " + name + "\n" + r.message());
    std::vector<std::string> records;
    r = engine::ReadAllRecords(*table, &records);
    FUZZ_CHECK(r.ok(), "a table the engine wrote does not read: " + name + "\n" + r.message());
    table->Close();
    r = engine::CheckSecondaryIndexes(fs, ScratchFolder(), stem);
    FUZZ_CHECK(r.ok(), "an index the engine wrote does not match: " + name + "\n" + r.message());
  }
}

int FuzzSql(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> markers = engine::FindParameterMarkers(text);
  for (const std::string& m : markers) FUZZ_CHECK(!m.empty(), "an empty parameter name");

  engine::FileSystem& fs = engine::DefaultFileSystem();
  ResetScratch();
  (void)engine::ExecuteSql(fs, ScratchFolder(), kBaseTable);
  const std::vector<std::string> before = ScratchEntries();

  engine::Result r = engine::ExecuteSql(fs, ScratchFolder(), text);
  if (!r.ok()) {
    FUZZ_CHECK(!r.message().empty(), "an SQL error without a message");
    FUZZ_CHECK(ScratchEntries() == before, "a failed statement changed the folder\n" + r.message());
  }
  CheckScratchTablesRead(fs);
  ResetScratch();  // also checks that nothing was written beside the folder
  return 0;
}

}  // namespace fuzz
