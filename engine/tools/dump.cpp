#include "engine/tools/dump.h"

#include <cstdio>
#include <memory>

#include "engine/format/code_page.h"
#include "engine/format/coding.h"
#include "engine/format/text.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"

namespace engine {

namespace {

std::string LevelText(std::uint8_t version) {
  if (version <= kLevel30) return "3.0";
  if (version == kLevel35) return "3.5";
  if (version <= kLevel4) return "4";
  if (version <= kLevel5) return "5";
  return "7";
}

// Text in `code_page` as UTF-8. The separators, control bytes and bytes
// the code page does not define are written as \xHH, so that a record stays
// on one line and splits at "|" only.
std::string EscapeText(const std::string& s, std::uint16_t code_page) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    char32_t decoded = 0;
    if (c >= 0x20 && c != 0x7F && c != '\\' && c != '|' && DecodeByte(code_page, c, &decoded)) {
      AppendUtf8(out, decoded);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string DateText(std::int64_t days) {
  int y = 0, m = 0, d = 0;
  CivilFromDays(static_cast<std::int32_t>(days), &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string TimeText(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return buf;
}

SchemaListing Schema(const Table& t) {
  const TableHeader& h = t.header();
  const std::uint16_t cp = TextCodePage(h);
  SchemaListing listing;
  listing.table = CodePageToUtf8(cp, t.files().name);
  listing.version = LevelText(h.file_version);
  listing.keyed = h.file_type == FileType::kKeyedTable ? h.key_fields : 0;
  listing.records = h.num_records;
  listing.block_size = static_cast<int>(h.block_size());
  listing.code_page = h.code_page;
  listing.sort_order = CodePageToUtf8(cp, h.sort_order_name);
  if (!h.has_extended()) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", h.sort_order);
    listing.sort_order = buf;
  }
  for (const FieldDesc& f : h.fields)
    listing.fields.push_back({CodePageToUtf8(cp, f.name), TypeLetter(f.type), DeclaredSize(f)});
  return listing;
}

// Names are written with their control bytes escaped, as values are, so
// that each stays on its line.
void WriteSchema(const Table& t, std::ostream& out) {
  const SchemaListing listing = Schema(t);
  out << "table " << EscapeControlBytes(listing.table) << " version " << listing.version
      << " keyed " << listing.keyed << " records " << listing.records << " blocksize "
      << listing.block_size << " codepage " << listing.code_page << " sortorder "
      << EscapeControlBytes(listing.sort_order) << "\n";
  for (std::size_t i = 0; i < listing.fields.size(); ++i) {
    const SchemaListing::Field& f = listing.fields[i];
    out << "field " << (i + 1) << " " << EscapeControlBytes(f.name) << " " << f.type << " "
        << f.size << "\n";
  }
}

Result OpenShared(FileSystem& fs, const std::string& folder, const std::string& name,
                  const std::string& password, std::unique_ptr<Table>* t) {
  return Table::OpenForReading(fs, folder, name, password, t);
}

// 64-bit FNV-1a.
std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// One value in the dump's text form; text is in `code_page`.
std::string FormatValue(const Value& v, std::uint16_t code_page) {
  if (v.is_null) return "<null>";
  char buf[64];
  switch (v.type) {
    case FieldType::kAlpha:
    case FieldType::kMemo:
      return EscapeText(v.text, code_page);
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kAutoInc:
      return std::to_string(v.integer);
    case FieldType::kNumber:
    case FieldType::kMoney:
      std::snprintf(buf, sizeof buf, "%.17g", v.number);
      return buf;
    case FieldType::kDate:
      return DateText(v.integer);
    case FieldType::kTime:
      return TimeText(v.integer);
    case FieldType::kTimestamp: {
      auto ms = static_cast<std::int64_t>(v.number);
      std::int64_t days = ms / kMsPerDay;
      return DateText(days) + " " + TimeText(ms - days * kMsPerDay);
    }
    case FieldType::kLogical:
      return v.integer ? "T" : "F";
    case FieldType::kBcd:
      return v.text;
    case FieldType::kBytes: {
      std::string hex;
      for (unsigned char c : v.text) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
      }
      return hex;
    }
    case FieldType::kBlob:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic:
      std::snprintf(buf, sizeof buf, "blob:%zu:%016llx", v.text.size(),
                    static_cast<unsigned long long>(Fnv1a64(v.text)));
      return buf;
  }
  return "?";
}

}  // namespace

Result DescribeTable(FileSystem& fs, const std::string& folder, const std::string& name,
                     const std::string& password, std::ostream& out) {
  std::unique_ptr<Table> t;
  ENGINE_RETURN_IF_ERROR(OpenShared(fs, folder, name, password, &t));
  WriteSchema(*t, out);
  return Result::Ok();
}

Result ListSchema(FileSystem& fs, const std::string& folder, const std::string& name,
                  const std::string& password, SchemaListing* listing) {
  std::unique_ptr<Table> t;
  ENGINE_RETURN_IF_ERROR(OpenShared(fs, folder, name, password, &t));
  *listing = Schema(*t);
  return Result::Ok();
}

Result DumpTable(FileSystem& fs, const std::string& folder, const std::string& name,
                 const std::string& password, std::ostream& out) {
  std::unique_ptr<Table> t;
  ENGINE_RETURN_IF_ERROR(OpenShared(fs, folder, name, password, &t));
  WriteSchema(*t, out);
  const std::uint16_t code_page = TextCodePage(t->header());
  std::unique_ptr<RecordCursor> cursor;
  ENGINE_RETURN_IF_ERROR(t->NewCursor(&cursor));
  std::uint64_t number = 0;
  bool has = false;
  while (true) {
    ENGINE_RETURN_IF_ERROR(cursor->Next(&has));
    if (!has) break;
    ++number;
    std::string line = "record " + std::to_string(number) + ":";
    for (std::size_t i = 0; i < t->fields().size(); ++i) {
      Value v;
      ENGINE_RETURN_IF_ERROR(t->ReadValue(cursor->record(), static_cast<int>(i), &v));
      line += i == 0 ? " " : "|";
      line += FormatValue(v, code_page);
    }
    out << line << "\n";
  }
  return Result::Ok();
}

}  // namespace engine
