#include "engine/restructure/val_file.h"

#include <algorithm>
#include <memory>

#include "engine/format/coding.h"
#include "engine/format/value.h"
#include "engine/io/file_system.h"
#include "engine/restructure/field_convert.h"

namespace engine::restructure {

namespace {

constexpr std::size_t kBodyStart = 0x35;
constexpr std::size_t kEntrySize = 0x1C;
constexpr std::size_t kLookupSize = 80;
constexpr std::size_t kTableNameSize = 79;
constexpr std::uint64_t kMaxValBytes = 1 << 20;

Result Corrupt(const std::string& path, std::size_t offset, const std::string& what) {
  return Result::Corrupt(Code::kValFileCorrupt, path, offset, what);
}

// Converts one stored check value of a changed field; false when lost.
bool ConvertCheckValue(const FieldDesc& from, const FieldDesc& to, const std::uint8_t* in,
                       std::vector<std::uint8_t>* out, std::string* shown) {
  const Value old_value = DecodeValue(from, in);
  Value new_value;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(FieldWidth(to)), 0);
  if (!ConvertValue(old_value, from, to, &new_value) || !EncodeValue(to, new_value, bytes.data())) {
    *shown = ShowValue(old_value);
    return false;
  }
  out->insert(out->end(), bytes.begin(), bytes.end());
  return true;
}

Result ReadAll(FileSystem& fs, const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(path, OpenMode::kRead, &file));
  std::uint64_t size = 0;
  ENGINE_RETURN_IF_ERROR(file->Size(&size));
  if (size > kMaxValBytes) return Corrupt(path, 0, "file larger than 1 MiB");
  bytes->resize(static_cast<std::size_t>(size));
  return size == 0 ? Result::Ok() : file->ReadAt(0, bytes->data(), bytes->size());
}

}  // namespace

Result RewriteValFile(FileSystem& fs, const std::string& old_path, const std::string& new_path,
                      const std::vector<FieldDesc>& old_fields,
                      const std::vector<FieldDesc>& new_fields, std::uint8_t structure_counter,
                      std::uint8_t table_level) {
  std::vector<std::uint8_t> v;
  ENGINE_RETURN_IF_ERROR(ReadAll(fs, old_path, &v));
  if (v.size() < kBodyStart) return Corrupt(old_path, 0, "file shorter than its header");
  if (v[1] < 0x09 || v[1] > 0x0C) return Corrupt(old_path, 1, "unknown .VAL version");
  const std::size_t footer = Le32(&v[0x09]);
  const std::size_t ri = Le32(&v[0x0D]);
  if (footer < kBodyStart || footer + 6 > v.size()) return Corrupt(old_path, 0x09, "footer outside the file");
  if (ri != 0 && (ri < kBodyStart || ri > footer)) return Corrupt(old_path, 0x0D, "bad offset");

  std::vector<std::uint8_t> out(v.begin(), v.begin() + kBodyStart);
  out[0] = structure_counter;
  // The version byte follows a raised table level.
  if (table_level > out[1]) out[1] = table_level;
  std::size_t at = kBodyStart;
  for (int e = 0; e < v[2]; ++e) {
    if (at + kEntrySize > footer) return Corrupt(old_path, at, "check entry past the footer");
    const std::uint8_t* entry = &v[at];
    const std::size_t pos = entry[0];
    if (pos >= old_fields.size()) return Corrupt(old_path, at, "check on a field the table lacks");
    const FieldDesc& from = old_fields[pos];
    const FieldDesc& to = new_fields[pos];
    const std::size_t width = static_cast<std::size_t>(FieldWidth(from));
    out.insert(out.end(), entry, entry + kEntrySize);
    at += kEntrySize;
    if (entry[4] != 0) {
      if (at + kLookupSize > footer) return Corrupt(old_path, at, "lookup past the footer");
      out.insert(out.end(), v.begin() + at, v.begin() + at + kLookupSize);
      at += kLookupSize;
    }
    for (std::size_t flag : {0x0C, 0x10, 0x14}) {
      if (Le32(entry + flag) == 0) continue;
      if (at + width > footer) return Corrupt(old_path, at, "check value past the footer");
      if (from == to || (from.type == to.type && from.size == to.size)) {
        out.insert(out.end(), v.begin() + at, v.begin() + at + width);
      } else {
        std::string shown;
        if (!ConvertCheckValue(from, to, &v[at], &out, &shown))
          return Result::Error(Code::kInvalidFieldXform, "Field: " + to.name,
                               "Validity check value '" + shown + "' does not fit the new type");
      }
      at += width;
    }
    if (Le32(entry + 0x18) != 0) {
      const std::size_t len = entry[1];
      if (at + len > footer) return Corrupt(old_path, at, "picture past the footer");
      out.insert(out.end(), v.begin() + at, v.begin() + at + len);
      at += len;
    }
  }
  if (ri != 0 && ri < at) return Corrupt(old_path, 0x0D, "referential integrity inside the checks");
  // Referential-integrity records and anything else before the footer
  // keep their bytes; only their offset moves with the body.
  const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(out.size()) - static_cast<std::ptrdiff_t>(at);
  out.insert(out.end(), v.begin() + at, v.begin() + footer);
  if (ri != 0) PutLe32(&out[0x0D], static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(ri) + (ri >= at ? shift : 0)));
  PutLe32(&out[0x09], static_cast<std::uint32_t>(out.size()));

  const std::size_t n = new_fields.size();
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.insert(out.end(), v.begin() + footer + 2, v.begin() + footer + 6);
  for (std::size_t i = 1; i <= n; ++i) out.push_back(static_cast<std::uint8_t>(i)), out.push_back(static_cast<std::uint8_t>(i >> 8));
  for (const FieldDesc& f : new_fields) out.push_back(static_cast<std::uint8_t>(f.type)), out.push_back(f.size);
  const std::size_t old_n = Le16(&v[footer]);
  const std::size_t name_at = footer + 6 + 4 * old_n;
  std::vector<std::uint8_t> table_name(kTableNameSize, 0);
  if (name_at + kTableNameSize <= v.size())
    std::copy_n(v.begin() + name_at, kTableNameSize, table_name.begin());
  out.insert(out.end(), table_name.begin(), table_name.end());
  for (const FieldDesc& f : new_fields) {
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.push_back(0);
  }

  std::unique_ptr<File> file;
  ENGINE_RETURN_IF_ERROR(fs.Open(new_path, OpenMode::kCreateTruncate, &file));
  Result written = file->WriteAt(0, out.data(), out.size());
  if (written.ok()) written = file->Sync();
  if (!written.ok()) {
    file.reset();
    (void)fs.Remove(new_path);
  }
  return written;
}

}  // namespace engine::restructure
