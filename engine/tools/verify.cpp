// One pass over the records gives the chain, the count, the blob
// references and the block summaries the .PX is checked against; the index
// files and the .VAL are then read on their own.
#include "engine/tools/verify.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/format/field_type.h"
#include "engine/format/header.h"
#include "engine/format/text.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/io/overlay_file_system.h"
#include "engine/restructure/val_file.h"
#include "engine/table/family.h"
#include "engine/table/primary_index.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"

namespace engine {
namespace {

// An engine message on one line: its lines joined by blanks.
std::string OneLine(const std::string& message) {
  std::string line = message;
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

Result ReadHeaderAt(FileSystem& fs, const std::string& path, TableHeader* out) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
  return ReadHeader(*file, out);
}

int Mod255(int value) { return ((value % 255) + 255) % 255; }

// Where an index check's sort may spill: the system's temporary folder,
// never the database's.
std::string ScratchStem() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return FolderPath(folder) + "atualiza-verify-" + std::to_string(::getpid());
}

// The record pass: chain and count (the cursor checks both), blob
// references, and what the .PX must describe.
void CheckRecords(Table& table, std::vector<BlockSummary>* blocks, bool* chain_sound,
                  std::vector<std::string>* problems) {
  std::size_t key_width = 0;
  for (int i = 0; i < table.key_fields(); ++i)
    key_width += static_cast<std::size_t>(FieldWidth(table.fields()[static_cast<std::size_t>(i)]));
  std::vector<int> blob_fields;
  for (std::size_t i = 0; i < table.fields().size(); ++i)
    if (IsBlob(table.fields()[i].type)) blob_fields.push_back(static_cast<int>(i));

  std::uint64_t bad_blobs = 0;
  std::string first_bad;
  std::uint64_t record = 0;
  std::string blob;
  std::unique_ptr<RecordCursor> cursor;
  Result r = table.NewCursor(&cursor);
  *chain_sound = r.ok();
  if (!r.ok()) {
    problems->push_back(OneLine(r.message()));
    return;
  }
  for (;;) {
    bool has = false;
    r = cursor->Next(&has);
    if (!r.ok()) {
      problems->push_back(OneLine(r.message()));
      *chain_sound = false;
      break;
    }
    if (!has) break;
    ++record;
    if (cursor->slot() == 0) {
      BlockSummary summary;
      summary.block = cursor->block();
      summary.first_key.assign(reinterpret_cast<const char*>(cursor->record()), key_width);
      blocks->push_back(std::move(summary));
    }
    if (!blocks->empty()) ++blocks->back().records;
    for (int field : blob_fields) {
      r = table.ReadBlob(cursor->record(), field, &blob);
      if (r.ok()) continue;
      if (bad_blobs++ == 0)
        first_bad = "record " + std::to_string(record) + ", field " +
                    table.fields()[static_cast<std::size_t>(field)].name + ": " +
                    OneLine(r.message());
    }
  }
  if (bad_blobs > 0)
    problems->push_back(
        std::to_string(bad_blobs) + " blob reference(s) into " +
        (table.files().mb.empty() ? std::string("the .MB") : BaseName(table.files().mb)) +
        " are bad; the first, " + first_bad);
}

// The .VAL: readable as one, and stamped with the .DB's byte 2E.
void CheckVal(FileSystem& fs, const Table& table, std::vector<std::string>* problems) {
  const std::string& val = table.files().val;
  if (val.empty()) return;
  std::unique_ptr<File> file;
  std::uint8_t stamp = 0;
  std::uint64_t size = 0;
  Result r = fs.Open(val, OpenMode::kRead, &file);
  if (r.ok()) r = file->Size(&size);
  if (r.ok() && size > 0) r = file->ReadAt(0, &stamp, 1);
  if (!r.ok()) {
    problems->push_back(OneLine(r.message()));
    return;
  }
  if (size > 0 && stamp != table.header().change_count2)
    problems->push_back(BaseName(val) + ": its stamp (byte 0x00) is " + std::to_string(stamp) +
                        ", the .DB's byte 0x2E is " + std::to_string(table.header().change_count2) +
                        ": it belongs to another state of the table");
  // Reading it as a restructure would: every byte understood, every check
  // attached to a field of the table.
  restructure::ValFile parsed;
  r = restructure::ReadValFile(fs, val, table.fields(), &parsed);
  if (!r.ok()) problems->push_back(OneLine(r.message()));
}

// `found` is the outcome of looking for the indexes, `checks` their checks
// (over `indexes`, under way).
void CheckIndexes(FileSystem& fs, Table& table, bool chain_sound,
                  const std::vector<BlockSummary>& blocks, const Result& found,
                  const std::vector<SecondaryIndexFiles>& indexes, SecondaryIndexChecks& checks,
                  std::vector<std::string>* problems, std::vector<std::string>* notes) {
  const TableHeader& db = table.header();
  const FamilyFiles& files = table.files();
  int k = -1;  // the family's offset between the .DB's and the indexes' counters
  if (table.key_fields() > 0 && files.px.empty()) {
    problems->push_back(BaseName(files.db) + ": the table is keyed but has no .PX");
  } else if (!files.px.empty()) {
    TableHeader px;
    Result r = ReadHeaderAt(fs, files.px, &px);
    if (r.ok() && chain_sound) r = CheckPrimaryIndex(fs, files.px, db, blocks);
    if (!r.ok())
      problems->push_back(OneLine(r.message()));
    else
      k = Mod255(px.index_stamp - db.change_count1);
  }

  // A Y file without its X is no index (an X without its Y is found with
  // the indexes below): what a lost file or a creation cut short by a
  // program without a journal leaves.
  for (const std::string& path : files.indexes) {
    std::string partner = BaseName(path);
    const std::size_t dot = partner.rfind('.');
    if (dot == std::string::npos || dot + 1 >= partner.size()) continue;
    char& letter = partner[dot + 1];
    if (letter != 'Y' && letter != 'y') continue;
    letter = letter == 'Y' ? 'X' : 'x';
    const bool paired = std::any_of(
        files.indexes.begin(), files.indexes.end(),
        [&](const std::string& other) { return EqualIgnoringCase(BaseName(other), partner); });
    if (!paired)
      problems->push_back(BaseName(path) + ": an index file without its partner " + partner);
  }
  if (!found.ok()) {
    problems->push_back(OneLine(found.message()));
    return;
  }
  Result r;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const SecondaryIndexFiles& index = indexes[i];
    // A non-maintained index may lag behind its table: Paradox software
    // rebuilds it when it uses it. Only unreadable files are damage.
    if (!index.maintained) {
      if (!chain_sound) continue;
      r = checks.Check(i);
      if (r.code() == Code::kIndexOutOfDate) {
        if (notes != nullptr)
          notes->push_back(OneLine(r.message()) +
                           " (it is not maintained: Paradox rebuilds it when it uses it)");
      } else if (!r.ok()) {
        problems->push_back(OneLine(r.message()));
      }
      continue;
    }
    if (chain_sound) {
      r = checks.Check(i);
      if (!r.ok()) {
        problems->push_back(OneLine(r.message()));
        continue;
      }
    }
    if (k < 0) continue;
    TableHeader x, y;
    std::vector<IndexEntry> leaves;
    r = ReadHeaderAt(fs, index.x_path, &x);
    if (r.ok()) r = ReadIndexFile(fs, index.y_path, &y, &leaves);
    if (!r.ok()) {
      problems->push_back(OneLine(r.message()));
      continue;
    }
    const int wanted = Mod255(x.change_count1 + k);
    if (y.index_stamp != wanted)
      problems->push_back(BaseName(index.y_path) + ": its stamp (byte 0x2C) is " +
                          std::to_string(y.index_stamp) + "; the family's counters want " +
                          std::to_string(wanted) + " (its X file's byte 0x2D + " +
                          std::to_string(k) + ")");
  }
}

}  // namespace

Result VerifyTable(FileSystem& fs, const std::string& folder, const std::string& name,
                   const std::string& password, std::vector<std::string>* problems,
                   std::vector<std::string>* notes) {
  ENGINE_RETURN_IF_ERROR(CheckTableName(name));
  std::unique_ptr<Table> table;
  Result r = Table::OpenForReading(fs, FolderPath(folder), name, password, &table);
  if (!r.ok()) {
    problems->push_back(OneLine(r.message()));
    return Result::Ok();
  }
  // The indexes' reading goes on beside the record pass where the file
  // system allows it; its outcome counts only for a sound chain.
  std::vector<SecondaryIndexFiles> indexes;
  const Result found =
      FindSecondaryIndexes(fs, table->files().folder, table->files().name, &indexes);
  SecondaryIndexChecks checks(fs, *table, found.ok() ? indexes : std::vector<SecondaryIndexFiles>(),
                              ScratchStem());
  std::vector<BlockSummary> blocks;
  bool chain_sound = false;
  CheckRecords(*table, &blocks, &chain_sound, problems);
  CheckIndexes(fs, *table, chain_sound, blocks, found, indexes, checks, problems, notes);
  CheckVal(fs, *table, problems);
  return Result::Ok();
}

Result ListTables(FileSystem& fs, const std::string& folder, std::vector<std::string>* names) {
  std::vector<std::string> entries;
  ENGINE_RETURN_IF_ERROR(fs.ListDir(FolderPath(folder), &entries));
  names->clear();
  for (const std::string& entry : entries) {
    if (entry.size() <= 3 || AsciiLower(entry.substr(entry.size() - 3)) != ".db") continue;
    if (!fs.IsFile(FolderPath(folder) + entry)) continue;
    names->push_back(entry.substr(0, entry.size() - 3));
  }
  // Letter case aside first, so that the spellings of one name meet.
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    const std::string la = AsciiLower(a), lb = AsciiLower(b);
    return la != lb ? la < lb : a < b;
  });
  names->erase(std::unique(names->begin(), names->end(),
                           [](const std::string& a, const std::string& b) {
                             return EqualIgnoringCase(a, b);
                           }),
               names->end());
  return Result::Ok();
}

}  // namespace engine
