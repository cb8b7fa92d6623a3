#include "engine/restructure/val_file.h"

#include <algorithm>
#include <memory>

#include "engine/format/coding.h"
#include "engine/format/value.h"
#include "engine/io/file_system.h"
#include "engine/io/whole_file.h"
#include "engine/restructure/field_convert.h"

namespace engine::restructure {

namespace {

constexpr std::size_t kBodyStart = 0x35;
constexpr std::size_t kEntrySize = 0x1C;
constexpr std::size_t kLookupSize = 80;
constexpr std::size_t kLookupNameSize = 26;
// The footer's table-name area: as long as the .DB header's, 261 bytes at
// level 7 (byte 01 = 0C), 79 before.
constexpr std::size_t kTableNameSize = 79;
constexpr std::size_t kLevel7TableNameSize = 261;

std::size_t TableNameSize(std::uint8_t level) {
  return level >= kLevel7 ? kLevel7TableNameSize : kTableNameSize;
}
constexpr std::uint64_t kMaxValBytes = 1 << 20;
// Entry words: lookup, the 3.x lookup's second word, minimum, maximum,
// default, picture.
constexpr std::size_t kLookupWord = 0x04;
constexpr std::size_t kLookupWord2 = 0x08;
constexpr std::size_t kValueWords[] = {0x0C, 0x10, 0x14};
constexpr std::size_t kPictureWord = 0x18;
// Byte 01 of the later layout: the .DB byte 39 of levels 4 to 7.
constexpr std::uint8_t kFirstLaterLayout = 0x05;
constexpr std::uint8_t kLastLaterLayout = 0x0C;

Result Corrupt(const std::string& path, std::size_t offset, const std::string& what) {
  return Result::Corrupt(Code::kValFileCorrupt, path, offset, what);
}

Result ReadAll(FileSystem& fs, const std::string& path, std::vector<std::uint8_t>* bytes) {
  WholeFileRead how;
  how.max_bytes = kMaxValBytes;
  how.too_large_code = Code::kValFileCorrupt;
  how.too_large_what = "file larger than 1 MiB";
  return ReadWholeFile(fs, path, bytes, how);
}

// Reads the entries from kBodyStart up to `end`; *at is where they stop.
Result ReadChecks(const std::string& path, const std::vector<std::uint8_t>& v, std::size_t end,
                  bool paradox3, const std::vector<FieldDesc>& fields, ValFile* out,
                  std::size_t* at_out) {
  std::size_t at = kBodyStart;
  for (int e = 0; e < v[2]; ++e) {
    if (at + kEntrySize > end)
      return Corrupt(path, at,
                     "check entry " + std::to_string(e + 1) + " of " + std::to_string(v[2]) +
                         " past the end of the checks");
    ValCheck check;
    std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(at), kEntrySize, check.entry.begin());
    const std::uint8_t* entry = check.entry.data();
    check.field = entry[0];
    if (static_cast<std::size_t>(check.field) >= fields.size())
      return Corrupt(path, at,
                     "check entry " + std::to_string(e + 1) + " for field position " +
                         std::to_string(check.field + 1) + ", past the table's " +
                         std::to_string(fields.size()) + " fields");
    const bool has_lookup = Le32(entry + kLookupWord) != 0;
    if (paradox3 && (Le32(entry + kLookupWord2) != 0) != has_lookup)
      return Corrupt(path, at + kLookupWord2,
                     "check entry " + std::to_string(e + 1) +
                         ": its two lookup words disagree, so what follows is not known");
    const bool has_picture = Le32(entry + kPictureWord) != 0;
    const std::size_t picture_length = entry[1];
    if (has_picture != (picture_length != 0))
      return Corrupt(
          path, at + 1,
          "check entry " + std::to_string(e + 1) + ": picture length and picture word disagree");
    at += kEntrySize;
    if (has_lookup) {
      if (at + kLookupSize > end)
        return Corrupt(path, at, "table lookup past the end of the checks");
      check.lookup.assign(v.begin() + static_cast<std::ptrdiff_t>(at),
                          v.begin() + static_cast<std::ptrdiff_t>(at + kLookupSize));
      at += kLookupSize;
    }
    const std::size_t width =
        static_cast<std::size_t>(FieldWidth(fields[static_cast<std::size_t>(check.field)]));
    std::vector<std::uint8_t>* values[] = {&check.minimum, &check.maximum, &check.default_value};
    for (int k = 0; k < 3; ++k) {
      if (Le32(entry + kValueWords[k]) == 0) continue;
      if (at + width > end) return Corrupt(path, at, "check value past the end of the checks");
      values[k]->assign(v.begin() + static_cast<std::ptrdiff_t>(at),
                        v.begin() + static_cast<std::ptrdiff_t>(at + width));
      at += width;
    }
    if (has_picture) {
      if (at + picture_length > end) return Corrupt(path, at, "picture past the end of the checks");
      check.picture.assign(reinterpret_cast<const char*>(&v[at]), picture_length - 1);
      if (v[at + picture_length - 1] != 0 || check.picture.find('\0') != std::string::npos)
        return Corrupt(path, at, "picture whose text does not end at its length");
      at += picture_length;
    }
    out->checks.push_back(std::move(check));
  }
  *at_out = at;
  return Result::Ok();
}

// Converts one stored check value of a changed field; false when lost.
bool ConvertCheckValue(const FieldDesc& from, const FieldDesc& to,
                       const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out,
                       std::string* shown) {
  const Value old_value = DecodeValue(from, in.data());
  Value new_value;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(FieldWidth(to)), 0);
  if (!ConvertValue(old_value, from, to, &new_value) || !EncodeValue(to, new_value, bytes.data())) {
    *shown = ShowValue(old_value);
    return false;
  }
  out->insert(out->end(), bytes.begin(), bytes.end());
  return true;
}

void PutLe16At(std::vector<std::uint8_t>* out, std::size_t value) {
  out->push_back(static_cast<std::uint8_t>(value));
  out->push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

std::string ValCheck::lookup_table() const {
  if (lookup.empty()) return {};
  const auto end = std::find(lookup.begin(), lookup.begin() + kLookupNameSize, 0);
  return std::string(lookup.begin(), end);
}

Result ReadValFile(FileSystem& fs, const std::string& path, const std::vector<FieldDesc>& fields,
                   ValFile* out) {
  std::vector<std::uint8_t> v;
  ENGINE_RETURN_IF_ERROR(ReadAll(fs, path, &v));
  if (v.size() < kBodyStart) return Corrupt(path, 0, "file shorter than its header");
  const bool paradox3 = v[1] == kVal3Layout;
  if (!paradox3 && (v[1] < kFirstLaterLayout || v[1] > kLastLaterLayout))
    return Corrupt(path, 1, "unknown .VAL version");
  ValFile file;
  file.header.assign(v.begin(), v.begin() + kBodyStart);
  std::size_t at = 0;
  if (paradox3) {
    ENGINE_RETURN_IF_ERROR(ReadChecks(path, v, v.size(), true, fields, &file, &at));
    if (at != v.size())
      return Corrupt(path, at,
                     std::to_string(v.size() - at) +
                         " byte(s) after the last check that no check accounts for");
    *out = std::move(file);
    return Result::Ok();
  }
  const std::size_t footer = Le32(&v[0x09]);
  const std::size_t ri = Le32(&v[0x0D]);
  if (footer < kBodyStart || footer + 6 > v.size())
    return Corrupt(path, 0x09, "footer outside the file");
  if (ri != 0 && (ri < kBodyStart || ri > footer)) return Corrupt(path, 0x0D, "bad offset");
  ENGINE_RETURN_IF_ERROR(ReadChecks(path, v, footer, false, fields, &file, &at));
  if (ri != 0 && ri < at) return Corrupt(path, 0x0D, "referential integrity inside the checks");
  // Referential-integrity records and anything else before the footer
  // keep their bytes; only their offset moves with the body.
  file.integrity.assign(v.begin() + static_cast<std::ptrdiff_t>(at),
                        v.begin() + static_cast<std::ptrdiff_t>(footer));
  if (ri != 0) file.integrity_at = static_cast<long>(ri - at);
  const std::size_t old_n = Le16(&v[footer]);
  const std::size_t name_at = footer + 6 + 4 * old_n;
  const std::size_t name_size = TableNameSize(v[1]);
  file.table_name.assign(name_size, 0);
  if (name_at + name_size <= v.size())
    std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(name_at), name_size,
                file.table_name.begin());
  *out = std::move(file);
  return Result::Ok();
}

Result BuildValFile(const ValFile& old, const std::vector<FieldDesc>& old_fields,
                    const ValTarget& target, std::vector<std::uint8_t>* out_bytes) {
  // A 3.x file stays 3.x while the table does; a raised table gets the
  // later layout, which readers of level 4 tables expect.
  const bool paradox3 = old.paradox3() && target.level <= kLevel35;
  std::vector<std::uint8_t> out = old.header;
  out[0] = target.structure_counter;
  if (!paradox3) {
    if (old.paradox3()) {
      // The 3.x header holds no data past byte 02.
      std::fill(out.begin() + 3, out.end(), 0);
      out[1] = target.level;
    } else if (target.level > kLevel35) {
      out[1] = target.level;
    }
  }
  if (target.fields.size() < old_fields.size())
    return Result::Error(Code::kInvalidRestructOp, "a .VAL rewrite lost fields");
  for (const ValCheck& check : old.checks) {
    const FieldDesc& from = old_fields[static_cast<std::size_t>(check.field)];
    const FieldDesc& to = target.fields[static_cast<std::size_t>(check.field)];
    std::array<std::uint8_t, kEntrySize> entry = check.entry;
    // Only 3.x files mark a lookup twice.
    if (old.paradox3() && !paradox3) PutLe32(&entry[kLookupWord2], 0);
    out.insert(out.end(), entry.begin(), entry.end());
    out.insert(out.end(), check.lookup.begin(), check.lookup.end());
    for (const std::vector<std::uint8_t>* value :
         {&check.minimum, &check.maximum, &check.default_value}) {
      if (value->empty()) continue;
      if (from.type == to.type && from.size == to.size) {
        out.insert(out.end(), value->begin(), value->end());
        continue;
      }
      std::string shown;
      if (!ConvertCheckValue(from, to, *value, &out, &shown))
        return Result::Error(Code::kInvalidFieldXform, "Field: " + to.name,
                             "Validity check value '" + shown + "' does not fit the new type");
    }
    // A picture is there when its entry gives it a length, the empty one
    // (length 1: its NUL alone) too.
    if (entry[1] != 0) {
      out.insert(out.end(), check.picture.begin(), check.picture.end());
      out.push_back(0);
    }
  }
  if (paradox3) {
    *out_bytes = std::move(out);
    return Result::Ok();
  }

  const std::size_t integrity_start = out.size();
  out.insert(out.end(), old.integrity.begin(), old.integrity.end());
  PutLe32(&out[0x0D], old.integrity_at < 0
                          ? 0u
                          : static_cast<std::uint32_t>(integrity_start +
                                                       static_cast<std::size_t>(old.integrity_at)));
  PutLe32(&out[0x09], static_cast<std::uint32_t>(out.size()));

  // The old footer's table name as it was (a longer area padded with NULs),
  // or the table's file name in a new footer.
  const std::size_t name_size = TableNameSize(target.level);
  std::vector<std::uint8_t> table_name = old.table_name;
  if (table_name.empty())
    table_name.assign(target.table_name.begin(),
                      target.table_name.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                      target.table_name.size(), name_size - 1)));
  table_name.resize(name_size, 0);
  table_name.back() = 0;
  std::size_t names = 0;
  for (const FieldDesc& f : target.fields) names += f.name.size() + 1;
  const std::size_t n = target.fields.size();
  PutLe16At(&out, n);
  PutLe16At(&out, static_cast<std::size_t>(target.key_fields));
  PutLe16At(&out, name_size + names);
  for (std::size_t i = 1; i <= n; ++i) PutLe16At(&out, i);
  for (const FieldDesc& f : target.fields) {
    out.push_back(static_cast<std::uint8_t>(f.type));
    out.push_back(f.size);
  }
  out.insert(out.end(), table_name.begin(), table_name.end());
  for (const FieldDesc& f : target.fields) {
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.push_back(0);
  }
  *out_bytes = std::move(out);
  return Result::Ok();
}

Result WriteValFile(FileSystem& fs, const std::string& path,
                    const std::vector<std::uint8_t>& bytes) {
  return WriteNewFile(fs, path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      FailedNewFile::kRemove);
}

Result RewriteValFile(FileSystem& fs, const std::string& old_path, const std::string& new_path,
                      const std::vector<FieldDesc>& old_fields, const ValTarget& target) {
  ValFile old;
  ENGINE_RETURN_IF_ERROR(ReadValFile(fs, old_path, old_fields, &old));
  std::vector<std::uint8_t> bytes;
  ENGINE_RETURN_IF_ERROR(BuildValFile(old, old_fields, target, &bytes));
  return WriteValFile(fs, new_path, bytes);
}

}  // namespace engine::restructure
