#include "engine/index/secondary_index.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "engine/format/header.h"
#include "engine/format/text.h"
#include "engine/format/value.h"
#include "engine/index/index_internal.h"
#include "engine/io/file_system.h"
#include "engine/progress.h"
#include "engine/table/family.h"
#include "engine/table/family_counters.h"
#include "engine/table/primary_index.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"

namespace engine {
namespace {

using index_internal::XLayout;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Upper(x) == Upper(y); });
}

std::string DirName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// "T.X02" -> ("T", ".X02").
void SplitExtension(const std::string& name, std::string* stem, std::string* extension) {
  const std::size_t dot = name.find_last_of('.');
  *stem = dot == std::string::npos ? name : name.substr(0, dot);
  *extension = dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string UpperText(std::string text) {
  for (char& c : text) c = Upper(c);
  return text;
}

// Names new index files after the table file: same stem, and lower-case
// extensions beside a lower-case ".db".
struct FileNamer {
  std::string stem;
  bool lower = false;
  std::string Make(const std::string& extension) const {
    return stem + (lower ? AsciiLower(extension) : extension);
  }
};

FileNamer NamerFor(const std::string& db_path) {
  FileNamer namer;
  std::string extension;
  SplitExtension(BaseName(db_path), &namer.stem, &extension);
  namer.lower = extension.size() > 1 && extension[1] == 'd';
  return namer;
}

char HexDigit(int v) { return "0123456789ABCDEF"[v & 15]; }

Result ReadFileHeader(FileSystem& fs, const std::string& path, TableHeader* out) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
  return ReadHeader(*file, out);
}

// The number of the table's field that `named` (an indexed field of the X
// header of index `index_name`) stands for: the field of that name, which
// must still be of that type. An index that the table has outgrown (a
// stale one, not rebuilt since its fields moved) names its fields where
// their numbers now point elsewhere: it is rebuilt on what it names, or
// not at all.
Result FieldByName(const TableHeader& db, const std::string& x_path, const std::string& index_name,
                   const FieldDesc& named, int* number) {
  for (std::size_t j = 0; j < db.fields.size(); ++j) {
    if (!SameName(db.fields[j].name, named.name)) continue;
    if (db.fields[j].type != named.type)
      return Result::Error(Code::kIndexOutOfDate, "Index: " + index_name,
                           "File: " + x_path + ": it indexes field " + named.name +
                               ", which is now of another type.");
    *number = static_cast<int>(j) + 1;
    return Result::Ok();
  }
  return Result::Error(
      Code::kIndexOutOfDate, "Index: " + index_name,
      "File: " + x_path + ": it indexes field " + named.name + ", which the table no longer has.");
}

// The definition an X header states, checked against the table's header.
Result ReadDefinition(const TableHeader& db, const std::string& x_path, const TableHeader& x,
                      bool composite, IndexDefinition* out) {
  const bool x_type =
      x.file_type == FileType::kSecondaryX || x.file_type == FileType::kSecondaryXInc ||
      x.file_type == FileType::kCompositeX || x.file_type == FileType::kCompositeXInc;
  if (!x_type) return Result::Corrupt(Code::kHeaderCorrupt, x_path, 0x04, "not a secondary index");
  const int trailing = db.key_fields > 0 ? 1 + db.key_fields : 3;
  const int indexed = static_cast<int>(x.fields.size()) - trailing;
  if (indexed < 1 || indexed > static_cast<int>(index_internal::kMaxIndexFields) ||
      x.field_numbers.size() != x.fields.size())
    return Result::Error(Code::kIndexOutOfDate, "File: " + x_path,
                         "Its fields do not fit the table's primary key.");
  IndexDefinition definition;
  for (int i = 0; i < indexed; ++i) {
    const int entry = static_cast<std::uint16_t>(x.field_numbers[static_cast<std::size_t>(i)]);
    int number = entry & 0x7FFF;
    const FieldDesc& named = x.fields[static_cast<std::size_t>(i)];
    const bool in_table = number >= 1 && number <= static_cast<int>(db.fields.size());
    if (!named.name.empty() &&
        !(in_table && SameName(db.fields[static_cast<std::size_t>(number - 1)].name, named.name)))
      ENGINE_RETURN_IF_ERROR(
          FieldByName(db, x_path, composite ? x.index_name : named.name, named, &number));
    else if (!in_table)
      return Result::Error(
          Code::kIndexOutOfDate, "File: " + x_path,
          "It indexes field " + std::to_string(number) + ", which the table does not have.");
    // A field whose type or size changed since the index was built leaves
    // the index out of date, not unreadable: the definition stands, and a
    // rebuild makes the files match the table again.
    if (entry & 0x8000) definition.descending = true;
    definition.fields.push_back(number);
  }
  const std::uint8_t flags = x.raw.size() > 0x55 ? x.raw[0x55] : 0;
  definition.case_insensitive = (flags & index_internal::kFlagCaseInsensitive) != 0;
  definition.unique = (flags & index_internal::kFlagUnique) != 0;
  if (flags & index_internal::kFlagDescending) definition.descending = true;
  definition.name =
      composite ? x.index_name : db.fields[static_cast<std::size_t>(definition.fields[0] - 1)].name;
  *out = std::move(definition);
  return Result::Ok();
}

// The secondary indexes of a family whose .DB header is `db`.
Result ReadIndexes(FileSystem& fs, const FamilyFiles& family, const TableHeader& db,
                   std::vector<SecondaryIndexFiles>* out) {
  std::vector<SecondaryIndexFiles> found;
  for (const std::string& path : family.indexes) {
    std::string stem, extension;
    SplitExtension(BaseName(path), &stem, &extension);
    extension = UpperText(extension);
    if (extension.size() < 3 || extension[1] != 'X') continue;
    const std::string suffix = extension.substr(2);
    SecondaryIndexFiles index;
    index.x_path = path;
    for (const std::string& other : family.indexes) {
      std::string other_stem, other_extension;
      SplitExtension(BaseName(other), &other_stem, &other_extension);
      if (UpperText(other_extension) == ".Y" + suffix) index.y_path = other;
    }
    if (index.y_path.empty())
      return Result::Error(Code::kIndexCorrupt, "File: " + path, "Its Y file is missing.");
    TableHeader x;
    ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, path, &x));
    ENGINE_RETURN_IF_ERROR(ReadDefinition(db, path, x, suffix[0] == 'G', &index.definition));
    index.maintained =
        x.file_type == FileType::kSecondaryXInc || x.file_type == FileType::kCompositeXInc;
    found.push_back(std::move(index));
  }
  *out = std::move(found);
  return Result::Ok();
}

Result RemoveQuietly(FileSystem& fs, const std::string& path) {
  if (path.empty() || !fs.IsFile(path)) return Result::Ok();
  return fs.Remove(path);
}

// Writes the X and Y files of one index (records already sorted) to
// `x_path` and `y_path`, complete and synced. Removes both on failure.
// `stamps` gives the counters that tie the pair to the table's state.
struct Stamps {
  std::uint8_t x = 0;  // X byte 2F
  std::uint8_t k = 0;  // the family offset
};

Result WritePair(FileSystem& fs, const TableHeader& db, const Stamps& stamps, const XLayout& layout,
                 const IndexDefinition& definition, bool composite, bool maintained,
                 index_internal::SortedXRecords& records, const std::string& x_path,
                 const std::string& y_path, const std::string& x_name, const std::string& y_name) {
  const auto write = [&]() -> Result {
    const TableHeader x_header = index_internal::MakeXHeader(db, stamps.x, layout, definition,
                                                             composite, maintained, x_name);
    std::unique_ptr<BlockFileWriter> writer;
    ENGINE_RETURN_IF_ERROR(BlockFileWriter::Create(
        fs, x_path, x_header, static_cast<std::size_t>(layout.key_width), &writer));
    std::vector<std::uint8_t> previous;
    for (std::uint64_t written = 1;; ++written) {
      const std::uint8_t* record = nullptr;
      ENGINE_RETURN_IF_ERROR(records.Next(&record));
      if (record == nullptr) break;
      if (written % 4096 == 0 && StopRequested())
        return InterruptedError("Stopped while writing index " + x_name + ".");
      if (definition.unique && !previous.empty() &&
          index_internal::SameIndexedValues(layout, previous.data(), record))
        return Result::Error(Code::kKeyViolation, "Index: " + definition.name,
                             "Table: " + x_name.substr(0, x_name.find_last_of('.')) +
                                 " holds records with equal values.");
      if (!previous.empty())
        ENGINE_RETURN_IF_ERROR(index_internal::CheckNeighbours(
            layout, previous.data(), record, x_name.substr(0, x_name.find_last_of('.'))));
      if (definition.unique || !layout.collation.known())
        previous.assign(record, record + layout.record_size);
      ENGINE_RETURN_IF_ERROR(writer->Append(record));
    }
    TableHeader x_written;
    std::vector<BlockSummary> blocks;
    ENGINE_RETURN_IF_ERROR(writer->Finish(&x_written, &blocks));
    std::vector<IndexEntry> leaves;
    for (const BlockSummary& block : blocks)
      leaves.push_back(IndexEntry{block.first_key, block.block, block.records});
    const TableHeader y_header =
        index_internal::MakeYHeader(db, x_written, composite, stamps.k, y_name);
    return WriteIndexFile(fs, y_path, y_header, leaves);
  };
  const Result r = write();
  if (!r.ok()) {
    (void)RemoveQuietly(fs, x_path);
    (void)RemoveQuietly(fs, y_path);
  }
  return r;
}

// The stamps of new index files for the table whose .DB header is `db`
// and .PX is `px_path` (empty for an unkeyed table, whose family offset is
// read from its `indexes`).
Result FamilyStamps(FileSystem& fs, const TableHeader& db, const std::string& px_path,
                    const std::vector<SecondaryIndexFiles>& indexes, Stamps* out) {
  Stamps stamps;
  if (!px_path.empty()) {
    TableHeader px;
    ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, px_path, &px));
    ENGINE_RETURN_IF_ERROR(index_internal::FamilyOffset(fs, db, &px, nullptr, &stamps.k));
    stamps.x = px.index_stamp;
  } else {
    ENGINE_RETURN_IF_ERROR(index_internal::FamilyOffset(fs, db, nullptr, &indexes, &stamps.k));
    stamps.x = CounterSum(db.change_count1, stamps.k);
  }
  *out = stamps;
  return Result::Ok();
}

// The file suffix of a new index: "02" for the field index of field 2,
// else the first "Gn" that no file of `taken` (paths) uses; empty when all
// sixteen are taken. *composite tells which of the two it is.
std::string IndexSuffix(const TableHeader& db, const IndexDefinition& definition,
                        const std::vector<std::string>& taken, bool* composite) {
  const FieldDesc& first = db.fields[static_cast<std::size_t>(definition.fields[0] - 1)];
  *composite = definition.fields.size() > 1 || !SameName(definition.name, first.name) ||
               definition.descending || definition.unique || definition.case_insensitive;
  if (!*composite)
    return std::string(1, HexDigit(definition.fields[0] >> 4)) + HexDigit(definition.fields[0]);
  for (int n = 0; n < 16; ++n) {
    const std::string candidate = std::string("G") + HexDigit(n);
    bool used = false;
    for (const std::string& path : taken) {
      std::string stem, ext;
      SplitExtension(BaseName(path), &stem, &ext);
      ext = UpperText(ext);
      used = used || ext == ".X" + candidate || ext == ".Y" + candidate;
    }
    if (!used) return candidate;
  }
  return {};
}

// Builds fresh files for `indexes` of the table whose new data file is
// `db_path` (see BuildSecondaryIndexFiles).
Result BuildFor(FileSystem& fs, const std::string& db_path, const std::string& px_path,
                const std::vector<SecondaryIndexFiles>& indexes, const std::string& temp_stem,
                std::vector<IndexFileReplacement>* out) {
  TableHeader db;
  ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, db_path, &db));
  Stamps stamps;
  ENGINE_RETURN_IF_ERROR(FamilyStamps(fs, db, px_path, indexes, &stamps));
  std::vector<IndexFileReplacement> made;
  const auto undo = [&]() {
    for (const IndexFileReplacement& r : made) (void)RemoveQuietly(fs, r.temp_path);
  };
  for (const SecondaryIndexFiles& index : indexes) {
    std::string stem, x_extension, y_extension;
    SplitExtension(BaseName(index.x_path), &stem, &x_extension);
    SplitExtension(BaseName(index.y_path), &stem, &y_extension);
    const std::string x_temp = temp_stem + x_extension;
    const std::string y_temp = temp_stem + y_extension;
    // Non-maintained indexes are rebuilt too, keeping their kind: an index
    // left as it was would no longer match the table's fields and records.
    XLayout layout;
    Result r = index_internal::MakeLayout(db, index.definition, db_path, &layout);
    // An index whose field is gone or can no longer be indexed is dropped.
    if (r.code() == Code::kFieldNotFound || r.code() == Code::kInvalidFieldType) continue;
    index_internal::SortedXRecords records(fs, layout, temp_stem);
    ProgressMeter meter(WorkKind::kIndex, BaseName(index.x_path), db.num_records);
    if (r.ok()) r = index_internal::CollectSorted(fs, db_path, layout, &records, &meter);
    if (r.ok()) meter.Finish();
    const bool composite = x_extension.size() > 2 && Upper(x_extension[2]) == 'G';
    if (r.ok())
      r = WritePair(fs, db, stamps, layout, index.definition, composite, index.maintained, records,
                    x_temp, y_temp, BaseName(index.x_path), BaseName(index.y_path));
    if (!r.ok()) {
      (void)RemoveQuietly(fs, x_temp);
      (void)RemoveQuietly(fs, y_temp);
      undo();
      return r;
    }
    made.push_back(IndexFileReplacement{x_temp, index.x_path});
    made.push_back(IndexFileReplacement{y_temp, index.y_path});
  }
  out->insert(out->end(), made.begin(), made.end());
  return Result::Ok();
}

// Puts the rebuilt files of `indexes` in place, Y files first (an X file
// is what makes an index visible), and removes the files of the indexes
// that were dropped.
Result ApplyReplacements(FileSystem& fs, const std::string& folder,
                         const std::vector<SecondaryIndexFiles>& indexes,
                         const std::vector<IndexFileReplacement>& replacements) {
  Result first;
  const auto note = [&](const Result& step) {
    if (!step.ok() && first.ok()) first = step;
  };
  // The rebuilt files keep the mode, owner and group of the ones they
  // replace; a process that may not give them those changes nothing.
  for (const IndexFileReplacement& r : replacements) {
    FileAttributes old;
    if (!fs.GetAttributes(r.final_path, &old).ok() || old.kind != FileAttributes::Kind::kFile)
      continue;
    const Result kept = fs.SetAttributes(r.temp_path, old);
    if (!kept.ok()) {
      for (const IndexFileReplacement& made : replacements) (void)RemoveQuietly(fs, made.temp_path);
      return kept;
    }
  }
  for (int pass = 0; pass < 2; ++pass)
    for (const IndexFileReplacement& r : replacements) {
      const bool is_y = UpperText(BaseName(r.final_path)).find(".Y") != std::string::npos;
      if (is_y == (pass == 0)) note(fs.Rename(r.temp_path, r.final_path));
    }
  for (const SecondaryIndexFiles& index : indexes) {
    bool kept = false;
    for (const IndexFileReplacement& r : replacements) kept = kept || r.final_path == index.x_path;
    if (kept) continue;
    note(RemoveQuietly(fs, index.x_path));
    note(RemoveQuietly(fs, index.y_path));
  }
  note(fs.SyncDir(folder));
  return first;
}

// A value of an X record's indexed field, as a message shows it.
std::string ShowIndexed(const FieldDesc& field, const std::uint8_t* bytes) {
  const Value v = DecodeValue(field, bytes);
  if (v.is_null) return "<blank>";
  if (field.type == FieldType::kAlpha || field.type == FieldType::kBcd) return v.text;
  if (field.type == FieldType::kNumber || field.type == FieldType::kMoney) {
    std::ostringstream text;
    text << v.number;
    return text.str();
  }
  return std::to_string(v.integer);
}

// kKeyViolation when two records of the table hold the same values in the
// indexed fields of `layout`: how many records repeat a value and the first.
Result CheckUnique(FileSystem& fs, const std::string& db_path, const XLayout& layout,
                   const std::string& temp_stem, const IndexDefinition& definition) {
  index_internal::SortedXRecords records(fs, layout, temp_stem);
  ENGINE_RETURN_IF_ERROR(index_internal::CollectSorted(fs, db_path, layout, &records));
  std::vector<std::uint8_t> previous;
  std::uint64_t repeated = 0;
  std::string first;
  for (;;) {
    const std::uint8_t* record = nullptr;
    ENGINE_RETURN_IF_ERROR(records.Next(&record));
    if (record == nullptr) break;
    if (!previous.empty() && index_internal::SameIndexedValues(layout, previous.data(), record)) {
      if (repeated++ == 0) {
        int at = 0;
        for (int i = 0; i < layout.indexed; ++i) {
          const FieldDesc& field = layout.fields[static_cast<std::size_t>(i)];
          if (i > 0) first += ", ";
          first += ShowIndexed(field, record + at);
          at += layout.widths[static_cast<std::size_t>(i)];
        }
      }
    }
    previous.assign(record, record + layout.record_size);
  }
  if (repeated == 0) return Result::Ok();
  return Result::Error(Code::kKeyViolation, "Index: " + definition.name,
                       "Table: " + db_path + ": " + std::to_string(repeated) +
                           " record(s) repeat the indexed values of another, so the index "
                           "cannot be unique; first repeated value: '" +
                           first + "'");
}

// Where and how a new index on a table is written.
struct NewIndex {
  XLayout layout;
  std::vector<SecondaryIndexFiles> existing;
  bool composite = false;
  std::string folder;  // the table's folder, ending in "/"
  std::string stem;    // the table file's stem
  std::string x_name;
  std::string y_name;
};

// Every check of CreateSecondaryIndex, writing nothing; a unique index is
// checked against the records. A descending or unique index is refused when
// `for_level` is below level 7 (0: not checked).
Result PlanNewIndex(FileSystem& fs, Table& table, const IndexDefinition& definition,
                    std::uint8_t for_level, NewIndex* out) {
  const TableHeader& db = table.header();
  const FamilyFiles& family = table.files();
  if (db.key_fields <= 0)
    return Result::Error(Code::kNotIndexed, "Table: " + family.db,
                         "Secondary indexes need a table with a primary key.");
  NewIndex plan;
  ENGINE_RETURN_IF_ERROR(index_internal::MakeLayout(db, definition, family.db, &plan.layout));
  if (for_level != 0 && (definition.descending || definition.unique) && for_level < kLevel7)
    return Result::Error(Code::kNotSupported, "Index: " + definition.name,
                         "Descending and unique indexes need a level 7 table; " + family.db +
                             " is of a lower level.");
  ENGINE_RETURN_IF_ERROR(ReadIndexes(fs, family, db, &plan.existing));
  for (const SecondaryIndexFiles& index : plan.existing)
    if (SameName(index.definition.name, definition.name))
      return Result::Error(Code::kIndexExists, "Index: " + definition.name, "Table: " + family.db);

  const std::string suffix = IndexSuffix(db, definition, family.indexes, &plan.composite);
  if (suffix.empty()) return Result::Error(Code::kIndexLimit, "Table: " + family.db);
  const FileNamer namer = NamerFor(family.db);
  plan.folder = DirName(family.db);
  plan.stem = namer.stem;
  plan.x_name = namer.Make(".X" + suffix);
  plan.y_name = namer.Make(".Y" + suffix);
  for (const std::string& path : family.indexes)
    if (SameName(BaseName(path), plan.x_name))
      return Result::Error(Code::kIndexExists, "Index: " + definition.name, "File: " + path);
  if (definition.unique)
    ENGINE_RETURN_IF_ERROR(
        CheckUnique(fs, family.db, plan.layout, plan.folder + plan.stem, definition));
  *out = std::move(plan);
  return Result::Ok();
}

}  // namespace

Result FindSecondaryIndexes(FileSystem& fs, const std::string& folder,
                            const std::string& table_name, std::vector<SecondaryIndexFiles>* out) {
  FamilyFiles family;
  ENGINE_RETURN_IF_ERROR(FindFamily(fs, FolderPath(folder), table_name, &family));
  if (family.db.empty())
    return Result::Error(Code::kNoSuchTable, "Table: " + FolderPath(folder) + table_name);
  TableHeader db;
  ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, family.db, &db));
  return ReadIndexes(fs, family, db, out);
}

Result CreateSecondaryIndex(FileSystem& fs, const std::string& folder,
                            const std::string& table_name, const IndexDefinition& definition) {
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, FolderPath(folder), table_name, true, {}, &table));
  return CreateSecondaryIndex(fs, *table, definition);
}

Result CheckNewSecondaryIndex(FileSystem& fs, Table& table, const IndexDefinition& definition) {
  NewIndex plan;
  return PlanNewIndex(fs, table, definition, /*for_level=*/0, &plan);
}

Result CreateSecondaryIndex(FileSystem& fs, Table& table, const IndexDefinition& definition) {
  const TableHeader& db = table.header();
  const FamilyFiles& family = table.files();
  NewIndex plan;
  ENGINE_RETURN_IF_ERROR(PlanNewIndex(fs, table, definition, db.file_version, &plan));
  const std::string& folder = plan.folder;
  index_internal::SortedXRecords records(fs, plan.layout, folder + plan.stem);
  ENGINE_RETURN_IF_ERROR(index_internal::CollectSorted(fs, family.db, plan.layout, &records));
  Stamps stamps;
  ENGINE_RETURN_IF_ERROR(FamilyStamps(fs, db, family.px, plan.existing, &stamps));
  // Scratch names as a rewrite's: "T.~.X02", cleared with the family's.
  const std::string x_temp = folder + plan.stem + ".~" + plan.x_name.substr(plan.stem.size());
  const std::string y_temp = folder + plan.stem + ".~" + plan.y_name.substr(plan.stem.size());
  ENGINE_RETURN_IF_ERROR(WritePair(fs, db, stamps, plan.layout, definition, plan.composite,
                                   /*maintained=*/true, records, x_temp, y_temp, plan.x_name,
                                   plan.y_name));
  // The new index files take the mode, owner and group of the table's .DB.
  Result r;
  FileAttributes table_attributes;
  if (fs.GetAttributes(family.db, &table_attributes).ok() &&
      table_attributes.kind == FileAttributes::Kind::kFile) {
    r = fs.SetAttributes(x_temp, table_attributes);
    if (r.ok()) r = fs.SetAttributes(y_temp, table_attributes);
  }
  if (r.ok()) r = fs.Rename(y_temp, folder + plan.y_name);
  if (r.ok()) {
    r = fs.Rename(x_temp, folder + plan.x_name);
    if (!r.ok()) (void)RemoveQuietly(fs, folder + plan.y_name);
  }
  if (!r.ok()) {
    (void)RemoveQuietly(fs, x_temp);
    (void)RemoveQuietly(fs, y_temp);
    return r;
  }
  return fs.SyncDir(folder);
}

Result CreateTableWithIndexes(FileSystem& fs, const std::string& folder, const std::string& name,
                              const TableSchema& schema,
                              const std::vector<IndexDefinition>& indexes) {
  // As Paradox's own tools do, a table made with a descending or unique
  // index is made at level 7, the first level that has them.
  TableSchema leveled = schema;
  for (const IndexDefinition& definition : indexes)
    if ((definition.descending || definition.unique) && leveled.file_version == 0)
      leveled.file_version = kLevel7;
  const auto more = [&](const std::string& db_path, const std::string& px_path,
                        std::vector<FamilyRename>* renames) -> Result {
    TableHeader db;
    ENGINE_RETURN_IF_ERROR(ReadFileHeader(fs, db_path, &db));
    std::string stem, extension;
    SplitExtension(BaseName(db_path), &stem, &extension);  // "T.~DB" -> "T"
    const std::string dir = DirName(db_path);
    const std::string table_path = dir + stem + ".DB";
    if (!indexes.empty() && db.key_fields == 0)
      return Result::Error(Code::kNotIndexed, "Table: " + table_path);
    std::vector<SecondaryIndexFiles> planned;
    std::vector<std::string> taken;
    for (const IndexDefinition& definition : indexes) {
      XLayout layout;
      ENGINE_RETURN_IF_ERROR(index_internal::MakeLayout(db, definition, table_path, &layout));
      if ((definition.descending || definition.unique) && db.file_version < kLevel7)
        return Result::Error(Code::kNotSupported, "Index: " + definition.name,
                             "Descending and unique indexes need a level 7 table; " + table_path +
                                 " is of a lower level.");
      bool composite = false;
      const std::string suffix = IndexSuffix(db, definition, taken, &composite);
      if (suffix.empty()) return Result::Error(Code::kIndexLimit, "Table: " + table_path);
      SecondaryIndexFiles files;
      files.definition = definition;
      files.x_path = dir + stem + ".X" + suffix;
      files.y_path = dir + stem + ".Y" + suffix;
      for (const SecondaryIndexFiles& other : planned)
        if (SameName(other.definition.name, definition.name) || other.x_path == files.x_path)
          return Result::Error(Code::kIndexExists, "Index: " + definition.name,
                               "Table: " + table_path);
      taken.push_back(files.x_path);
      planned.push_back(std::move(files));
    }
    std::vector<IndexFileReplacement> made;
    ENGINE_RETURN_IF_ERROR(BuildFor(fs, db_path, px_path, planned, dir + stem + ".~", &made));
    // Y files before X files: an X file is what makes an index visible.
    for (int pass = 0; pass < 2; ++pass)
      for (const IndexFileReplacement& r : made)
        if ((UpperText(BaseName(r.final_path)).find(".Y") != std::string::npos) == (pass == 0))
          renames->push_back({BaseName(r.temp_path), BaseName(r.final_path)});
    return Result::Ok();
  };
  return CreateTable(fs, folder, name, leveled, more);
}

Result DropSecondaryIndex(FileSystem& fs, const std::string& folder, const std::string& table_name,
                          const std::string& index_name) {
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, FolderPath(folder), table_name, true, {}, &table));
  std::vector<SecondaryIndexFiles> existing;
  ENGINE_RETURN_IF_ERROR(ReadIndexes(fs, table->files(), table->header(), &existing));
  for (const SecondaryIndexFiles& index : existing) {
    if (!SameName(index.definition.name, index_name)) continue;
    ENGINE_RETURN_IF_ERROR(fs.Remove(index.x_path));
    ENGINE_RETURN_IF_ERROR(fs.Remove(index.y_path));
    return fs.SyncDir(DirName(index.x_path));
  }
  return Result::Error(Code::kNoSuchIndex, "Index: " + index_name, "Table: " + table->files().db);
}

Result BuildSecondaryIndexFiles(FileSystem& fs, const std::string& db_path,
                                const std::string& px_path,
                                const std::vector<SecondaryIndexFiles>& indexes,
                                const std::string& temp_stem,
                                std::vector<IndexFileReplacement>* out) {
  return BuildFor(fs, db_path, px_path, indexes, temp_stem, out);
}

Result RebuildSecondaryIndexes(FileSystem& fs, const std::string& folder,
                               const std::string& table_name, const std::string& password) {
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, FolderPath(folder), table_name, true, password, &table));
  ENGINE_RETURN_IF_ERROR(CheckFamilyReplaceable(fs, table->files()));
  std::vector<SecondaryIndexFiles> existing;
  ENGINE_RETURN_IF_ERROR(ReadIndexes(fs, table->files(), table->header(), &existing));
  if (existing.empty()) return Result::Ok();
  const std::string dir = DirName(table->files().db);
  std::vector<IndexFileReplacement> replacements;
  ENGINE_RETURN_IF_ERROR(BuildFor(fs, table->files().db, table->files().px, existing,
                                  dir + NamerFor(table->files().db).stem + ".~ix", &replacements));
  return ApplyReplacements(fs, dir, existing, replacements);
}

}  // namespace engine
