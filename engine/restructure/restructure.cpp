// The rewrite behind RestructureTable:
//
//   1. open the table exclusively (this also recovers an interrupted
//      replacement) and check the new field list (field_plan.h);
//   2. stream every record through the conversions into a new family
//      written under temporary names ("T.~DB", "T.~PX", "T.~MB"), counting
//      values that would be lost and keys that would collide or move;
//   3. on any loss, drop the temporary files and fail: the old family has
//      not been touched;
//   4. build the secondary indexes and the .VAL for the new family;
//   5. put the new family in place through the journal (family_journal.h).
//
// Memory: one record of each shape, the writer's block, and one summary per
// data block. Only a key change that reorders the records keeps the new
// records in memory to sort them.
#include "engine/restructure/restructure.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/format/value.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/restructure/field_convert.h"
#include "engine/restructure/field_plan.h"
#include "engine/restructure/val_file.h"
#include "engine/table/family.h"
#include "engine/table/family_journal.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"

namespace engine {

namespace {

using restructure::FieldAction;
using restructure::FieldPlan;

constexpr std::uint8_t kBlockSizesKib[] = {1, 2, 4, 8, 16, 32};
constexpr std::uint32_t kMaxBlocks = 65535;

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "CUSTOMER.DB" -> "CUSTOMER"; the extension case of new family files
// follows the .DB's ("memo.db" -> "memo.mb").
struct NameStyle {
  std::string stem;
  bool lower = false;
  std::string Name(const std::string& upper_extension) const {
    std::string e = upper_extension;
    if (lower)
      for (char& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return stem + "." + e;
  }
};

NameStyle StyleOf(const std::string& db_path) {
  const std::string base = BaseName(db_path);
  const std::size_t dot = base.rfind('.');
  NameStyle style;
  style.stem = base.substr(0, dot);
  style.lower = dot != std::string::npos && dot + 1 < base.size() && base[dot + 1] == 'd';
  return style;
}

// The level the new fields need and a block size that holds the record and
// keeps the block count within the format's limit.
Result ChooseShape(const TableHeader& old, const std::vector<FieldDesc>& fields,
                   const std::string& table_path, std::uint8_t* level, std::uint8_t* block_kb) {
  *level = old.file_version;
  for (const FieldDesc& f : fields) *level = std::max(*level, MinLevelForType(f.type));
  const std::size_t record = static_cast<std::size_t>(RecordWidth(fields));
  for (std::uint8_t kib : kBlockSizesKib) {
    if (kib < old.block_kb) continue;
    const std::size_t block = kib * 1024u;
    if (record + 6 > block) continue;
    const std::size_t per_block = (block - 6) / record;
    if ((old.num_records + per_block - 1) / per_block > kMaxBlocks) continue;
    *block_kb = kib;
    // Blocks above 4 KiB exist from level 7 on.
    if (kib > 4) *level = std::max(*level, kLevel7);
    return Result::Ok();
  }
  return Result::Error(Code::kRecordTooBig, "Table: " + table_path);
}

// What the record pass found that forbids the change.
struct Losses {
  std::uint64_t records = 0;  // records that would lose a value
  std::string field;          // field of the first loss
  std::string first_value;
  std::uint64_t duplicate_keys = 0;
  std::string first_key;      // first duplicate key, as text
  bool reordered = false;     // new keys are not in ascending order
};

class RecordConverter {
 public:
  RecordConverter(Table& table, const FieldPlan& plan)
      : table_(table), plan_(plan), new_offsets_(plan.fields.size()) {
    int at = 0;
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
      new_offsets_[i] = at;
      at += FieldWidth(plan.fields[i]);
    }
    record_.resize(static_cast<std::size_t>(at));
    // Leading fields copied as they are form one run of bytes (all of them
    // when a field is only appended).
    while (copy_fields_ < plan.fields.size() && plan.actions[copy_fields_] == FieldAction::kCopy &&
           !IsBlob(plan.fields[copy_fields_].type))
      ++copy_fields_;
    copy_bytes_ = copy_fields_ == 0 ? 0
                                    : static_cast<std::size_t>(new_offsets_[copy_fields_ - 1] +
                                                               FieldWidth(plan.fields[copy_fields_ - 1]));
  }

  std::size_t record_size() const { return record_.size(); }
  std::size_t key_width() const {
    const int k = table_.key_fields();
    return k == 0 ? 0 : static_cast<std::size_t>(new_offsets_[k - 1] + FieldWidth(plan_.fields[k - 1]));
  }
  const std::uint8_t* record() const { return record_.data(); }

  // Builds the new record from `old`; blob fields go to `writer` (null:
  // conversion check only). *lost is set when a value cannot be kept.
  Result Convert(const std::uint8_t* old, TableWriter* writer, bool* lost, Losses* losses) {
    std::memcpy(record_.data(), old, copy_bytes_);
    std::fill(record_.begin() + static_cast<std::ptrdiff_t>(copy_bytes_), record_.end(), 0);
    *lost = false;
    for (std::size_t i = copy_fields_; i < plan_.fields.size(); ++i) {
      const FieldDesc& to = plan_.fields[i];
      std::uint8_t* dst = record_.data() + new_offsets_[i];
      if (plan_.actions[i] == FieldAction::kBlank) continue;
      const FieldDesc& from = table_.fields()[i];
      const std::uint8_t* src = old + table_.field_offset(static_cast<int>(i));
      if (plan_.actions[i] == FieldAction::kCopy && !IsBlob(from.type)) {
        std::memcpy(dst, src, static_cast<std::size_t>(FieldWidth(from)));
        continue;
      }
      Value in;
      if (IsBlob(from.type)) {
        in.type = from.type;
        ENGINE_RETURN_IF_ERROR(table_.ReadBlob(old, static_cast<int>(i), &in.text));
        in.is_null = in.text.empty();
      } else {
        in = DecodeValue(from, src);
      }
      Value out;
      bool kept = restructure::ConvertValue(in, from, to, &out);
      if (kept && IsBlob(to.type)) {
        if (writer != nullptr) ENGINE_RETURN_IF_ERROR(writer->PutBlob(static_cast<int>(i), out.text, record_.data()));
      } else if (kept) {
        kept = EncodeValue(to, out, dst);
      }
      if (!kept && !*lost) {
        *lost = true;
        if (losses->records++ == 0) {
          losses->field = from.name;
          losses->first_value = restructure::ShowValue(in);
        }
      }
    }
    return Result::Ok();
  }

 private:
  Table& table_;
  const FieldPlan& plan_;
  std::vector<int> new_offsets_;
  std::vector<std::uint8_t> record_;
  std::size_t copy_fields_ = 0;  // leading fields copied in one run
  std::size_t copy_bytes_ = 0;
};

std::string KeyText(const FieldPlan& plan, int key_fields, const std::uint8_t* record) {
  std::string text;
  int at = 0;
  for (int i = 0; i < key_fields; ++i) {
    if (i > 0) text += ", ";
    text += restructure::ShowValue(DecodeValue(plan.fields[i], record + at));
    at += FieldWidth(plan.fields[i]);
  }
  return text;
}

struct NewFamily {
  TablePaths paths;
  std::uint8_t structure_counter = 0;
};

// Streams (or, when the keys move, sorts) the records into a new family.
Result WriteRecords(FileSystem& fs, Table& table, const FieldPlan& plan, const TableHeader& header,
                    const TableHeader* px_template, const TablePaths& paths, bool sort,
                    Losses* losses) {
  std::unique_ptr<TableWriter> writer;
  ENGINE_RETURN_IF_ERROR(TableWriter::Create(fs, header, px_template, paths, &writer));
  RecordConverter converter(table, plan);
  const std::size_t key_width = converter.key_width();
  const bool check_keys = plan.key_changes && key_width > 0;
  std::vector<std::string> sorted;
  std::string previous_key;
  bool have_previous = false;
  bool writing = true;
  std::unique_ptr<RecordCursor> cursor;
  ENGINE_RETURN_IF_ERROR(table.NewCursor(&cursor));
  for (;;) {
    bool has = false;
    ENGINE_RETURN_IF_ERROR(cursor->Next(&has));
    if (!has) break;
    bool lost = false;
    ENGINE_RETURN_IF_ERROR(converter.Convert(cursor->record(), writing ? writer.get() : nullptr, &lost, losses));
    if (lost) writing = false;
    if (check_keys && !sort) {
      std::string key(reinterpret_cast<const char*>(converter.record()), key_width);
      if (have_previous && key <= previous_key) {
        if (key < previous_key) {
          losses->reordered = true;
        } else if (losses->duplicate_keys++ == 0) {
          losses->first_key = KeyText(plan, table.key_fields(), converter.record());
        }
        writing = false;
      }
      previous_key = std::move(key);
      have_previous = true;
    }
    if (!writing) continue;
    if (sort) {
      sorted.emplace_back(reinterpret_cast<const char*>(converter.record()), converter.record_size());
    } else {
      ENGINE_RETURN_IF_ERROR(writer->Append(converter.record()));
    }
  }
  if (losses->records > 0 || losses->duplicate_keys > 0 || losses->reordered) return Result::Ok();
  if (sort) {
    std::stable_sort(sorted.begin(), sorted.end(), [key_width](const std::string& a, const std::string& b) {
      return std::memcmp(a.data(), b.data(), key_width) < 0;
    });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0 && std::memcmp(sorted[i - 1].data(), sorted[i].data(), key_width) == 0) {
        if (losses->duplicate_keys++ == 0)
          losses->first_key =
              KeyText(plan, table.key_fields(), reinterpret_cast<const std::uint8_t*>(sorted[i].data()));
        continue;
      }
      if (losses->duplicate_keys == 0)
        ENGINE_RETURN_IF_ERROR(writer->Append(reinterpret_cast<const std::uint8_t*>(sorted[i].data())));
    }
    if (losses->duplicate_keys > 0) return Result::Ok();
  }
  return writer->Finish();
}

Result LossError(const Losses& losses, const std::string& table_path) {
  if (losses.records > 0)
    return Result::Error(Code::kInvalidFieldXform, "Table: " + table_path,
                         "Field: " + losses.field + ": " + std::to_string(losses.records) +
                             " record(s) would lose data; first value: '" + losses.first_value +
                             "'");
  return Result::Error(Code::kKeyViolation, "Table: " + table_path,
                       std::to_string(losses.duplicate_keys) +
                           " record(s) would repeat a key; first key: '" + losses.first_key + "'");
}

Result ReadHeaderOf(FileSystem& fs, const std::string& path, TableHeader* out) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
  return ReadHeader(*file, out);
}

Result Rewrite(FileSystem& fs, Table& table, const FieldPlan& plan, const std::string& folder,
               const FamilyFiles& family) {
  const std::string& table_path = family.db;
  const TableHeader& old = table.header();
  TableHeader header = old;
  header.fields = plan.fields;
  header.field_numbers.clear();
  header.hi_field_id = std::max<std::uint16_t>(old.hi_field_id, static_cast<std::uint16_t>(plan.fields.size() + 1));
  ENGINE_RETURN_IF_ERROR(ChooseShape(old, plan.fields, table_path, &header.file_version, &header.block_kb));
  if (header.has_extended() && header.sort_order_name.empty()) header.sort_order_name = "ascii";
  // The counters tie the indexes and the .VAL to this state of the table.
  header.change_count1 = static_cast<std::uint8_t>(std::max(2, (old.change_count1 + 1) & 0xFF));
  header.change_count2 = static_cast<std::uint8_t>(old.change_count2 + 1);

  const NameStyle style = StyleOf(family.db);
  const std::string temp_prefix = family.folder + style.stem + ".~";
  bool has_blobs = false;
  for (const FieldDesc& f : plan.fields) has_blobs = has_blobs || IsBlob(f.type);
  TablePaths paths;
  paths.db = temp_prefix + "DB";
  if (old.key_fields > 0) paths.px = temp_prefix + "PX";
  if (has_blobs) paths.mb = temp_prefix + "MB";
  TableHeader px_template;
  const bool have_px = !family.px.empty();
  if (have_px) ENGINE_RETURN_IF_ERROR(ReadHeaderOf(fs, family.px, &px_template));

  std::vector<SecondaryIndexFiles> indexes;
  ENGINE_RETURN_IF_ERROR(FindSecondaryIndexes(fs, family.folder, family.name, &indexes));

  Losses losses;
  Result written = WriteRecords(fs, table, plan, header, have_px ? &px_template : nullptr, paths, false, &losses);
  if (written.ok() && losses.reordered && losses.records == 0 && losses.duplicate_keys == 0) {
    losses = Losses();
    written = WriteRecords(fs, table, plan, header, have_px ? &px_template : nullptr, paths, true, &losses);
  }
  Result outcome = written;
  if (outcome.ok() && (losses.records > 0 || losses.duplicate_keys > 0))
    outcome = LossError(losses, table_path);

  std::vector<IndexFileReplacement> index_files;
  if (outcome.ok() && !indexes.empty())
    outcome = BuildSecondaryIndexFiles(fs, paths.db, paths.px, indexes, temp_prefix, &index_files);
  const std::string temp_val = temp_prefix + "VAL";
  if (outcome.ok() && !family.val.empty())
    outcome = restructure::RewriteValFile(fs, family.val, temp_val, old.fields, plan.fields,
                                          header.change_count2);
  if (!outcome.ok()) {
    (void)RemoveTemporaryFiles(fs, folder, style.stem);
    return outcome;
  }

  std::vector<FamilyRename> renames;
  std::vector<std::string> removals;
  renames.push_back({BaseName(paths.db), BaseName(family.db)});
  if (!paths.px.empty())
    renames.push_back({BaseName(paths.px), family.px.empty() ? style.Name("PX") : BaseName(family.px)});
  if (!paths.mb.empty())
    renames.push_back({BaseName(paths.mb), family.mb.empty() ? style.Name("MB") : BaseName(family.mb)});
  else if (!family.mb.empty())
    removals.push_back(BaseName(family.mb));
  if (!family.val.empty()) renames.push_back({BaseName(temp_val), BaseName(family.val)});
  for (const IndexFileReplacement& r : index_files)
    renames.push_back({BaseName(r.temp_path), BaseName(r.final_path)});
  // Index files with no successor would be taken for indexes of the new table.
  for (const std::string& path : family.indexes) {
    bool kept = false;
    for (const IndexFileReplacement& r : index_files) kept = kept || BaseName(r.final_path) == BaseName(path);
    if (!kept) removals.push_back(BaseName(path));
  }
  return ReplaceFamily(fs, family.folder, style.stem, renames, removals);
}

}  // namespace

Result RestructureTable(FileSystem& fs, const std::string& folder, const std::string& table_name,
                        const std::vector<RestructureField>& fields, const std::string& password) {
  std::unique_ptr<Table> table;
  ENGINE_RETURN_IF_ERROR(Table::Open(fs, folder, table_name, /*exclusive=*/true, password, &table));
  const FamilyFiles family = table->files();
  FieldPlan plan;
  ENGINE_RETURN_IF_ERROR(restructure::PlanFields(table->header(), family.db, fields, &plan));
  if (plan.changes_nothing) return Result::Ok();
  // The table stays open (and locked) until the new family is in place.
  return Rewrite(fs, *table, plan, family.folder, family);
}

}  // namespace engine
