#include "engine/restructure/integrity.h"

#include <algorithm>
#include <memory>

#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "engine/io/whole_file.h"
#include "engine/table/family.h"

namespace engine::restructure {

namespace {

constexpr std::size_t kHeaderSize = 0x35;
constexpr std::size_t kRecordSize = 0x1E0;
constexpr std::size_t kNameSize = 0x40;
constexpr std::size_t kMasterAt = 0xD4;
constexpr std::size_t kMasterSize = 0x72;
constexpr std::size_t kCountAt = 0x19E;
constexpr std::size_t kFieldsAt = 0x1A0;
constexpr std::size_t kMasterFieldsAt = 0x1C0;
constexpr std::size_t kMaxLinkedFields = 16;
constexpr std::uint8_t kFirstLaterLayout = 0x05;
constexpr std::uint8_t kLastLaterLayout = 0x0C;
constexpr std::uint64_t kMaxValBytes = 1 << 20;

std::string TextAt(const std::vector<std::uint8_t>& v, std::size_t at, std::size_t size) {
  const auto begin = v.begin() + static_cast<std::ptrdiff_t>(at);
  return std::string(begin, std::find(begin, begin + static_cast<std::ptrdiff_t>(size), 0));
}

// "Dados\setor.db" -> "setor".
std::string TableStem(std::string name) {
  const std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

std::string Describe(const FieldDesc& f) {
  std::string text(1, TypeLetter(f.type));
  if (f.type == FieldType::kAlpha || f.type == FieldType::kBytes) text += std::to_string(f.size);
  return text;
}

// The fields of table `stem` in `folder`; *found false when it is not there.
Result TableFields(FileSystem& fs, const std::string& folder, const std::string& stem,
                   std::vector<FieldDesc>* fields, std::string* db, bool* found) {
  FamilyFiles family;
  ENGINE_RETURN_IF_ERROR(FindFamily(fs, folder, stem, &family));
  *found = !family.db.empty();
  if (!*found) return Result::Ok();
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(family.db, OpenMode::kRead, &file));
  TableHeader header;
  ENGINE_RETURN_IF_ERROR(ReadHeader(*file, &header));
  *fields = header.fields;
  *db = family.db;
  return Result::Ok();
}

Result ReadLinksOf(FileSystem& fs, const std::string& path, std::vector<IntegrityLink>* out) {
  std::vector<std::uint8_t> bytes;
  WholeFileRead how;
  how.max_bytes = kMaxValBytes;
  how.too_large_code = Code::kValFileCorrupt;
  how.too_large_what = "file larger than 1 MiB";
  ENGINE_RETURN_IF_ERROR(ReadWholeFile(fs, path, &bytes, how));
  return ReadIntegrityLinks(path, bytes, out);
}

// One side of a link checked: field `ours` of the table, changed to
// `changed`, against field `theirs` (1-based) of table `other` in `folder`.
Result CheckOtherSide(FileSystem& fs, const FamilyFiles& family, const IntegrityLink& link,
                      const FieldDesc& changed, const std::string& other, int theirs) {
  std::vector<FieldDesc> fields;
  std::string db;
  bool found = false;
  ENGINE_RETURN_IF_ERROR(TableFields(fs, family.folder, other, &fields, &db, &found));
  // A link to a table that is not there leaves nothing to differ from.
  if (!found) return Result::Ok();
  const std::string what =
      "Field: " + changed.name + ": it is linked by referential integrity '" + link.name + "' to ";
  if (theirs < 1 || theirs > static_cast<int>(fields.size()))
    return Result::Error(Code::kInvalidRestructOp, "Table: " + family.db,
                         what + "field " + std::to_string(theirs) + " of table " + BaseName(db) +
                             ", which has " + std::to_string(fields.size()) + " fields.");
  const FieldDesc& other_field = fields[static_cast<std::size_t>(theirs - 1)];
  if (other_field.type == changed.type && other_field.size == changed.size) return Result::Ok();
  return Result::Error(Code::kInvalidRestructOp, "Table: " + family.db,
                       what + "field " + other_field.name + " of table " + BaseName(db) + " (" +
                           Describe(other_field) + "); as " + Describe(changed) +
                           " the two sides would differ.");
}

bool Changed(const std::vector<FieldDesc>& old_fields, const std::vector<FieldDesc>& new_fields,
             int number) {
  if (number < 1 || number > static_cast<int>(old_fields.size())) return false;
  const FieldDesc& a = old_fields[static_cast<std::size_t>(number - 1)];
  const FieldDesc& b = new_fields[static_cast<std::size_t>(number - 1)];
  return a.type != b.type || a.size != b.size;
}

}  // namespace

Result ReadIntegrityLinks(const std::string& path, const std::vector<std::uint8_t>& v,
                          std::vector<IntegrityLink>* out) {
  out->clear();
  if (v.size() < kHeaderSize || v[1] < kFirstLaterLayout || v[1] > kLastLaterLayout)
    return Result::Ok();
  const std::size_t at = Le32(&v[0x0D]);
  const std::size_t footer = std::min<std::size_t>(Le32(&v[0x09]), v.size());
  if (at == 0) return Result::Ok();
  if (at < kHeaderSize || at + 2 > footer)
    return Result::Corrupt(Code::kValFileCorrupt, path, 0x0D, "bad offset");
  const std::size_t count = Le16(&v[at]);
  std::vector<IntegrityLink> links;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t record = at + 2 + k * kRecordSize;
    if (record + kRecordSize > footer)
      return Result::Corrupt(Code::kValFileCorrupt, path, record,
                             "referential-integrity record " + std::to_string(k + 1) + " of " +
                                 std::to_string(count) + " past the footer");
    const std::size_t n = Le16(&v[record + kCountAt]);
    if (n < 1 || n > kMaxLinkedFields)
      return Result::Corrupt(Code::kValFileCorrupt, path, record + kCountAt,
                             "referential-integrity record " + std::to_string(k + 1) + " links " +
                                 std::to_string(n) + " fields");
    IntegrityLink link;
    link.name = TextAt(v, record, kNameSize);
    link.master = TableStem(TextAt(v, record + kMasterAt, kMasterSize));
    for (std::size_t i = 0; i < n; ++i) {
      link.fields.push_back(Le16(&v[record + kFieldsAt + 2 * i]));
      link.master_fields.push_back(Le16(&v[record + kMasterFieldsAt + 2 * i]));
    }
    links.push_back(std::move(link));
  }
  *out = std::move(links);
  return Result::Ok();
}

Result CheckIntegrityLinks(FileSystem& fs, const FamilyFiles& family,
                           const std::vector<FieldDesc>& old_fields,
                           const std::vector<FieldDesc>& new_fields) {
  bool any = false;
  for (std::size_t i = 0; i < old_fields.size() && i < new_fields.size(); ++i)
    any = any || Changed(old_fields, new_fields, static_cast<int>(i) + 1);
  if (!any || new_fields.size() < old_fields.size()) return Result::Ok();
  // As a detail: the links of its own .VAL.
  if (!family.val.empty()) {
    std::vector<IntegrityLink> links;
    ENGINE_RETURN_IF_ERROR(ReadLinksOf(fs, family.val, &links));
    for (const IntegrityLink& link : links)
      for (std::size_t k = 0; k < link.fields.size(); ++k)
        if (Changed(old_fields, new_fields, link.fields[k]))
          ENGINE_RETURN_IF_ERROR(CheckOtherSide(
              fs, family, link, new_fields[static_cast<std::size_t>(link.fields[k] - 1)],
              link.master, link.master_fields[k]));
  }
  // As a master: the links of the other tables' .VAL files that name it.
  std::vector<std::string> names;
  ENGINE_RETURN_IF_ERROR(fs.ListDir(family.folder, &names));
  std::sort(names.begin(), names.end());
  const std::string own = AsciiLower(family.name);
  for (const std::string& name : names) {
    const std::string lower = AsciiLower(name);
    if (lower.size() < 5 || lower.compare(lower.size() - 4, 4, ".val") != 0) continue;
    const std::string stem = name.substr(0, name.size() - 4);
    if (AsciiLower(stem) == own) continue;
    std::vector<IntegrityLink> links;
    ENGINE_RETURN_IF_ERROR(ReadLinksOf(fs, family.folder + name, &links));
    for (const IntegrityLink& link : links) {
      if (AsciiLower(link.master) != own) continue;
      for (std::size_t k = 0; k < link.fields.size(); ++k)
        if (Changed(old_fields, new_fields, link.master_fields[k]))
          ENGINE_RETURN_IF_ERROR(CheckOtherSide(
              fs, family, link, new_fields[static_cast<std::size_t>(link.master_fields[k] - 1)],
              stem, link.fields[k]));
    }
  }
  return Result::Ok();
}

}  // namespace engine::restructure
