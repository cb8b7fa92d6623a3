#include "engine/format/header.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "engine/format/block.h"
#include "engine/format/coding.h"
#include "engine/io/file_system.h"

namespace engine {

namespace {

constexpr std::uint16_t kMaxHeaderSize = 0x8000;

Result Bad(const std::string& path, std::uint64_t offset, const std::string& what) {
  return Result::Corrupt(Code::kHeaderCorrupt, path, offset, what);
}

bool IsIndexType(FileType type) {
  return type == FileType::kPrimaryIndex || type == FileType::kSecondaryY ||
         type == FileType::kCompositeY;
}

bool IsCompositeX(FileType type) {
  return type == FileType::kCompositeX || type == FileType::kCompositeXInc;
}

// Reads an ASCIIZ string at `pos`; false when no NUL comes before `end`.
bool ReadString(const std::uint8_t* data, std::size_t pos, std::size_t end, std::string* out,
                std::size_t* next) {
  for (std::size_t i = pos; i < end; ++i) {
    if (data[i] == 0) {
      out->assign(reinterpret_cast<const char*>(data + pos), i - pos);
      *next = i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsDataFileType(FileType type) {
  switch (type) {
    case FileType::kKeyedTable:
    case FileType::kTable:
    case FileType::kSecondaryX:
    case FileType::kSecondaryXInc:
    case FileType::kCompositeX:
    case FileType::kCompositeXInc:
      return true;
    case FileType::kPrimaryIndex:
    case FileType::kSecondaryY:
    case FileType::kCompositeY:
      return false;
  }
  return false;
}

bool TableHeader::has_extended() const { return file_version >= 5 && has_names(); }

std::uint32_t TableHeader::checksum() const { return has_extended() ? encryption2 : encryption1; }

std::size_t TableHeader::table_name_area() const { return file_version >= kLevel7 ? 261 : 79; }

namespace {

// The fixed part (0x00 to 0x57) and its own checks; *num_fields is the
// field count as stored.
Result DecodeFixedPart(const std::string& path, const std::uint8_t* data, std::size_t n,
                       std::uint64_t file_size, TableHeader* h, int* num_fields) {
  h->record_size = Le16(data + 0x00);
  h->header_size = Le16(data + 0x02);
  if (data[0x04] > 8) return Bad(path, 0x04, "unknown file type");
  h->file_type = static_cast<FileType>(data[0x04]);
  h->block_kb = data[0x05];
  h->num_records = Le32(data + 0x06);
  h->used_blocks = Le16(data + 0x0A);
  h->file_blocks = Le16(data + 0x0C);
  h->first_block = Le16(data + 0x0E);
  h->last_block = Le16(data + 0x10);
  h->index_root = Le16(data + 0x1E);
  h->index_levels = data[0x20];
  *num_fields = static_cast<std::int16_t>(Le16(data + 0x21));
  h->key_fields = static_cast<std::int16_t>(Le16(data + 0x23));
  h->encryption1 = Le32(data + 0x25);
  h->sort_order = data[0x29];
  h->index_stamp = data[0x2C];
  h->change_count1 = data[0x2D];
  h->change_count2 = data[0x2E];
  h->file_version = data[0x39];
  h->auto_inc = Le32(data + 0x49);
  h->first_free_block = Le16(data + 0x4D);
  h->real_header_size = Le16(data + 0x51);

  if (h->file_version < kLevel30 || h->file_version > kLevel7)
    return Bad(path, 0x39, "unknown file version");
  if (h->block_kb < 1 || h->block_kb > 32) return Bad(path, 0x05, "block size out of range");
  if (h->header_size < kFixedHeaderSize || h->header_size > kMaxHeaderSize)
    return Bad(path, 0x02, "header size out of range");
  if (h->header_size > file_size) return Bad(path, 0x02, "header size past the end of the file");
  if (n < h->header_size) return Bad(path, 0x02, "header size past the end of the data read");
  if (*num_fields < 1 || *num_fields > kMaxFields)
    return Bad(path, 0x21, "field count out of range");
  if (h->key_fields < 0 || h->key_fields > *num_fields)
    return Bad(path, 0x23, "key field count out of range");
  if (h->file_type == FileType::kKeyedTable && h->key_fields == 0)
    return Bad(path, 0x23, "keyed table without key fields");
  return Result::Ok();
}

// The field descriptors at *pos, then the record size they give; *pos
// moves past them, the table-name pointer and the field-name pointers.
Result DecodeFieldDescriptors(const std::string& path, const std::uint8_t* data, std::size_t nf,
                              TableHeader* h, std::size_t* pos) {
  const std::size_t end = h->header_size;
  if (*pos + 2 * nf + 4 > end) return Bad(path, *pos, "field descriptors past the header");
  h->fields.resize(nf);
  for (std::size_t i = 0; i < nf; ++i) {
    std::uint8_t type = data[*pos + 2 * i];
    std::uint8_t size = data[*pos + 2 * i + 1];
    if (!IsKnownFieldType(type)) return Bad(path, *pos + 2 * i, "unknown field type");
    h->fields[i].type = static_cast<FieldType>(type);
    h->fields[i].size = size;
    if (!IsValidSize(h->fields[i].type, size))
      return Bad(path, *pos + 2 * i + 1, "field size not valid for its type");
  }
  *pos += 2 * nf + 4;  // descriptors and the table-name pointer
  if (h->has_names()) *pos += 4 * nf;

  int width = RecordWidth(h->fields) + (IsIndexType(h->file_type) ? 6 : 0);
  if (width != h->record_size) return Bad(path, 0x00, "record size does not match the fields");
  if (h->record_size == 0 || h->record_size > h->block_size() - kBlockHeaderSize)
    return Bad(path, 0x00, "record size does not fit a block");
  return Result::Ok();
}

// The table name at *pos and, in files that have them, the field names.
Result DecodeNames(const std::string& path, const std::uint8_t* data, TableHeader* h,
                   std::size_t* pos) {
  const std::size_t end = h->header_size;
  std::size_t area = h->table_name_area();
  if (*pos + area > end) return Bad(path, *pos, "table name past the header");
  std::size_t len = 0;
  while (len < area && data[*pos + len] != 0) ++len;
  h->table_name.assign(reinterpret_cast<const char*>(data + *pos), len);
  *pos += area;

  if (h->has_names()) {
    for (FieldDesc& field : h->fields) {
      std::size_t next = 0;
      if (!ReadString(data, *pos, end, &field.name, &next))
        return Bad(path, *pos, "field name runs past the header");
      *pos = next;
    }
  }
  return Result::Ok();
}

// What the extended part points at, after the names (which end at `pos`):
// the field numbers, the sort order's name and a composite index's name.
Result DecodeExtendedNames(const std::string& path, const std::uint8_t* data, std::size_t pos,
                           TableHeader* h) {
  const std::size_t end = h->header_size;
  const std::size_t nf = h->fields.size();
  std::size_t numbers = 0x58u + Le16(data + 0x66);
  if (numbers < pos || numbers + 2 * nf > end)
    return Bad(path, 0x66, "field number offset out of range");
  h->field_numbers.resize(nf);
  for (std::size_t i = 0; i < nf; ++i)
    h->field_numbers[i] = static_cast<std::int16_t>(Le16(data + numbers + 2 * i));
  std::size_t sort_name = 0x58u + Le16(data + 0x6E);
  std::size_t next = 0;
  if (sort_name < numbers + 2 * nf || sort_name >= end ||
      !ReadString(data, sort_name, end, &h->sort_order_name, &next))
    return Bad(path, 0x6E, "sort order name offset out of range");
  std::uint16_t index_name = Le16(data + 0x68);
  if (IsCompositeX(h->file_type) && index_name != 0) {
    std::size_t at = 0x58u + index_name;
    if (at < next || at >= end || !ReadString(data, at, end, &h->index_name, &next))
      return Bad(path, 0x68, "index name offset out of range");
  }
  return Result::Ok();
}

// The block and record counts against each other and the file's size.
Result CheckCounts(const std::string& path, std::uint64_t file_size, const TableHeader& h) {
  const std::uint64_t bs = h.block_size();
  if (h.used_blocks > h.file_blocks) return Bad(path, 0x0A, "more used blocks than blocks");
  if (h.file_blocks > 0) {
    // The last block may be cut short (some old writers did so); a block
    // that does not start inside the file is damage.
    std::uint64_t last_start = h.header_size + (std::uint64_t{h.file_blocks} - 1) * bs;
    if (last_start >= file_size) return Bad(path, 0x0C, "block count past the end of the file");
  }
  if (h.first_block > h.file_blocks) return Bad(path, 0x0E, "first block past the end");
  if (h.last_block > h.file_blocks) return Bad(path, 0x10, "last block past the end");
  if ((h.used_blocks == 0) != (h.first_block == 0) || (h.first_block == 0) != (h.last_block == 0))
    return Bad(path, 0x0E, "first and last block do not match the block count");
  std::uint64_t capacity = std::uint64_t{h.used_blocks} * BlockCapacity(h.record_size, bs);
  if (h.num_records > capacity) return Bad(path, 0x06, "record count does not fit the blocks");
  if (h.first_free_block > h.file_blocks) return Bad(path, 0x4D, "free block past the end");
  return Result::Ok();
}

}  // namespace

Result DecodeHeader(const std::string& path, const std::uint8_t* data, std::size_t n,
                    std::uint64_t file_size, TableHeader* out) {
  if (n < kFixedHeaderSize || file_size < kFixedHeaderSize)
    return Bad(path, 0, "file is shorter than a table header");
  TableHeader h;
  int num_fields = 0;
  ENGINE_RETURN_IF_ERROR(DecodeFixedPart(path, data, n, file_size, &h, &num_fields));

  std::size_t pos = kFixedHeaderSize;
  if (h.has_extended()) {
    if (h.header_size < kExtendedHeaderEnd)
      return Bad(path, 0x02, "header too short for its level");
    h.encryption2 = Le32(data + 0x5C);
    h.update_time = Le32(data + 0x60);
    h.hi_field_id = Le16(data + 0x64);
    h.code_page = Le16(data + 0x6A);
    pos = kExtendedHeaderEnd;
  }
  ENGINE_RETURN_IF_ERROR(
      DecodeFieldDescriptors(path, data, static_cast<std::size_t>(num_fields), &h, &pos));
  ENGINE_RETURN_IF_ERROR(DecodeNames(path, data, &h, &pos));
  if (h.has_extended()) ENGINE_RETURN_IF_ERROR(DecodeExtendedNames(path, data, pos, &h));
  if (h.file_version == kLevel35 && h.has_names() && h.real_header_size >= pos &&
      h.real_header_size - pos <= 16)
    h.level35_tail = static_cast<std::uint8_t>(h.real_header_size - pos);
  ENGINE_RETURN_IF_ERROR(CheckCounts(path, file_size, h));
  if (!h.has_names()) h.key_fields = static_cast<std::int16_t>(Le16(data + 0x23));

  h.raw.assign(data, data + h.header_size);
  *out = std::move(h);
  return Result::Ok();
}

Result ReadHeader(File& file, TableHeader* out) {
  std::uint64_t size = 0;
  ENGINE_RETURN_IF_ERROR(file.Size(&size));
  if (size < kFixedHeaderSize) return Bad(file.path(), 0, "file is shorter than a table header");
  // Most headers fit in the first read (into the stack: a table opened
  // leaves no scratch block behind in the heap); a larger one is read whole
  // after it.
  constexpr std::size_t kFirstRead = 4096;
  std::array<std::uint8_t, kFirstRead> first;
  // Where less of the file is held (the plan's overlay), what is held.
  std::size_t got = 0;
  ENGINE_RETURN_IF_ERROR(file.ReadUpTo(
      0, first.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, kFirstRead)), &got));
  if (got < kFixedHeaderSize) {
    got = kFixedHeaderSize;
    ENGINE_RETURN_IF_ERROR(file.ReadAt(0, first.data(), got));
  }
  std::size_t header_size = Le16(first.data() + 2);
  if (header_size < kFixedHeaderSize || header_size > size || header_size > kMaxHeaderSize)
    return DecodeHeader(file.path(), first.data(), kFixedHeaderSize, size, out);
  if (header_size <= got) return DecodeHeader(file.path(), first.data(), header_size, size, out);
  std::vector<std::uint8_t> whole(header_size);
  ENGINE_RETURN_IF_ERROR(file.ReadAt(0, whole.data(), whole.size()));
  return DecodeHeader(file.path(), whole.data(), header_size, size, out);
}

namespace {

// The checks a header must pass before it is encoded; *width is the
// record size its fields give.
Result CheckEncodable(const TableHeader& h, int* width) {
  const std::size_t nf = h.fields.size();
  if (nf < 1 || nf > static_cast<std::size_t>(kMaxFields)) return Result::Error(Code::kFieldLimit);
  for (const FieldDesc& f : h.fields)
    if (!IsValidSize(f.type, f.size))
      return Result::Error(Code::kInvalidFieldDesc, "Field: " + f.name);
  if (h.key_fields < 0 || static_cast<std::size_t>(h.key_fields) > nf)
    return Result::Error(Code::kInvalidFieldDesc, "key field count out of range");
  if (h.block_kb < 1 || h.block_kb > 32)
    return Result::Error(Code::kInvalidParameter, "block size");
  *width = RecordWidth(h.fields) + (IsIndexType(h.file_type) ? 6 : 0);
  if (*width > static_cast<int>(h.block_size() - kBlockHeaderSize) || *width > 0xFFFF)
    return Result::Error(Code::kRecordTooBig);
  return Result::Ok();
}

// Where each piece of the variable part goes, and the sizes that follow.
struct HeaderLayout {
  std::size_t descriptors = 0;          // field descriptors
  std::size_t table_name_pointer = 0;   // the table name's run-time pointer
  std::size_t field_name_pointers = 0;  // one run-time pointer per field name
  std::size_t table_name = 0;
  std::size_t field_names = 0;
  std::size_t field_numbers = 0;  // extended part only, like the two below
  std::size_t sort_order_name = 0;
  std::size_t index_name = 0;  // 0: none
  std::size_t real_size = 0;   // the header's real size (byte 0x51)
  std::size_t header_size = 0;
};

Result LayOut(const TableHeader& h, HeaderLayout* l) {
  const std::size_t nf = h.fields.size();
  const bool ext = h.has_extended();
  const bool names = h.has_names();
  std::size_t pos = ext ? kExtendedHeaderEnd : kFixedHeaderSize;
  l->descriptors = pos;
  pos += 2 * nf;
  l->table_name_pointer = pos;
  pos += 4;
  l->field_name_pointers = pos;
  if (names) pos += 4 * nf;
  l->table_name = pos;
  pos += h.table_name_area();
  l->field_names = pos;
  if (names)
    for (const FieldDesc& f : h.fields) pos += f.name.size() + 1;
  l->field_numbers = pos;
  if (ext) {
    pos += 2 * nf;
    l->sort_order_name = pos;
    pos += h.sort_order_name.size() + 1;
    if (IsCompositeX(h.file_type) && !h.index_name.empty()) {
      l->index_name = pos;
      pos += h.index_name.size() + 1;
    }
  }
  l->real_size = pos;
  if (!ext && names && h.file_version == kLevel35) l->real_size = pos + h.level35_tail;
  if (h.file_version <= kLevel30) {
    l->header_size = pos;
    l->real_size = 0;
  } else {
    l->header_size = h.header_size >= 0x800 && h.header_size % 0x800 == 0 ? h.header_size : 0x800;
    while (l->header_size < (l->real_size ? l->real_size : pos)) l->header_size += 0x800;
  }
  if (l->header_size > kMaxHeaderSize)
    return Result::Error(Code::kRecordTooBig, "header too large");
  return Result::Ok();
}

// The fixed and extended parts over the template's bytes in `b`; returns
// the base of the run-time pointers.
std::uint32_t PutFixedParts(const TableHeader& h, const HeaderLayout& l, int width,
                            std::vector<std::uint8_t>& b) {
  const std::size_t nf = h.fields.size();
  PutLe16(&b[0x00], static_cast<std::uint16_t>(width));
  PutLe16(&b[0x02], static_cast<std::uint16_t>(l.header_size));
  b[0x04] = static_cast<std::uint8_t>(h.file_type);
  b[0x05] = h.block_kb;
  PutLe32(&b[0x06], h.num_records);
  PutLe16(&b[0x0A], h.used_blocks);
  PutLe16(&b[0x0C], h.file_blocks);
  PutLe16(&b[0x0E], h.first_block);
  PutLe16(&b[0x10], h.last_block);
  PutLe16(&b[0x1E], h.index_root);
  b[0x20] = h.index_levels;
  PutLe16(&b[0x21], static_cast<std::uint16_t>(nf));
  PutLe16(&b[0x23], static_cast<std::uint16_t>(h.key_fields));
  PutLe32(&b[0x25], h.encryption1);
  b[0x29] = h.sort_order;
  b[0x2C] = h.index_stamp;
  b[0x2D] = h.change_count1;
  b[0x2E] = h.change_count2;
  // The run-time pointer pair keeps its observed relation: [34] = [30] - 2n.
  std::uint32_t base = Le32(&b[0x30]);
  if (base == 0) base = 0x1F0A0000;
  PutLe32(&b[0x30], base);
  PutLe32(&b[0x34], base - static_cast<std::uint32_t>(2 * nf));
  b[0x39] = h.file_version;
  PutLe16(&b[0x3A], h.file_blocks);  // maxBlocks
  PutLe32(&b[0x49], h.auto_inc);
  PutLe16(&b[0x4D], h.first_free_block);
  PutLe16(&b[0x51], static_cast<std::uint16_t>(l.real_size));
  if (h.has_extended()) {
    PutLe16(&b[0x58], static_cast<std::uint16_t>(0x0100 | h.file_version));
    PutLe16(&b[0x5A], static_cast<std::uint16_t>(0x0100 | h.file_version));
    PutLe32(&b[0x5C], h.encryption2);
    PutLe32(&b[0x60], h.update_time);
    std::uint16_t hi = h.hi_field_id;
    if (hi < nf + 1) hi = static_cast<std::uint16_t>(nf + 1);
    PutLe16(&b[0x64], hi);
    PutLe16(&b[0x66], static_cast<std::uint16_t>(l.field_numbers - 0x58));
    PutLe16(&b[0x68], static_cast<std::uint16_t>(l.index_name ? l.index_name - 0x58 : 0));
    PutLe16(&b[0x6A], h.code_page);
    PutLe16(&b[0x6E], static_cast<std::uint16_t>(l.sort_order_name - 0x58));
  }
  return base;
}

// The variable part: descriptors, names and, in the extended part, field
// numbers and the sort order's and index's names.
void PutVariablePart(const TableHeader& h, const HeaderLayout& l, std::uint32_t base,
                     std::vector<std::uint8_t>& b) {
  const std::size_t nf = h.fields.size();
  const std::size_t area = h.table_name_area();
  for (std::size_t i = 0; i < nf; ++i) {
    b[l.descriptors + 2 * i] = static_cast<std::uint8_t>(h.fields[i].type);
    b[l.descriptors + 2 * i + 1] = h.fields[i].size;
  }
  PutLe32(&b[l.table_name_pointer], base + 4);
  std::size_t name_pos = l.field_names;
  for (std::size_t i = 0; h.has_names() && i < nf; ++i) {
    PutLe32(&b[l.field_name_pointers + 4 * i], base + 0x100 + static_cast<std::uint32_t>(name_pos));
    std::memcpy(&b[name_pos], h.fields[i].name.data(), h.fields[i].name.size());
    name_pos += h.fields[i].name.size() + 1;
  }
  // The bytes after the table name's NUL are leftovers of whatever the
  // writer held there (level-3.0 files carry them); they are kept from the
  // template when it has a table-name area of the same size.
  if (h.raw.size() >= kFixedHeaderSize) {
    const std::size_t old_nf = Le16(&h.raw[0x21]);
    const bool old_names = IsDataFileType(static_cast<FileType>(h.raw[0x04]));
    const bool old_ext = h.raw[0x39] >= 5 && old_names;
    const std::size_t old_area = h.raw[0x39] >= kLevel7 ? 261 : 79;
    const std::size_t old_at = (old_ext ? kExtendedHeaderEnd : kFixedHeaderSize) + 6 * old_nf + 4 -
                               (old_names ? 0 : 4 * old_nf);
    if (old_area == area && old_at + area <= h.raw.size())
      std::memcpy(&b[l.table_name], &h.raw[old_at], area);
  }
  std::size_t tlen = std::min(h.table_name.size(), area - 1);
  std::memcpy(&b[l.table_name], h.table_name.data(), tlen);
  b[l.table_name + tlen] = 0;
  if (h.has_extended()) {
    for (std::size_t i = 0; i < nf; ++i) {
      std::int16_t number =
          h.field_numbers.size() == nf ? h.field_numbers[i] : static_cast<std::int16_t>(i + 1);
      PutLe16(&b[l.field_numbers + 2 * i], static_cast<std::uint16_t>(number));
    }
    std::memcpy(&b[l.sort_order_name], h.sort_order_name.data(), h.sort_order_name.size());
    if (l.index_name) std::memcpy(&b[l.index_name], h.index_name.data(), h.index_name.size());
  }
}

}  // namespace

Result EncodeHeader(const TableHeader& h, std::vector<std::uint8_t>* out) {
  int width = 0;
  ENGINE_RETURN_IF_ERROR(CheckEncodable(h, &width));
  HeaderLayout layout;
  ENGINE_RETURN_IF_ERROR(LayOut(h, &layout));

  // The fixed and extended parts start as the template's bytes, so those
  // this code does not interpret are kept.
  std::vector<std::uint8_t> b(layout.header_size, 0);
  const std::size_t keep = h.has_extended() ? kExtendedHeaderEnd : kFixedHeaderSize;
  for (std::size_t i = 0; i < keep && i < h.raw.size(); ++i) b[i] = h.raw[i];
  const std::uint32_t base = PutFixedParts(h, layout, width, b);
  PutVariablePart(h, layout, base, b);
  *out = std::move(b);
  return Result::Ok();
}

TableHeader NewHeader(FileType type, std::uint8_t file_version, std::uint8_t block_kb,
                      const std::vector<FieldDesc>& fields, int key_fields,
                      const std::string& table_name) {
  TableHeader h;
  h.file_type = type;
  h.file_version = file_version;
  h.block_kb = block_kb;
  h.fields = fields;
  h.key_fields = key_fields;
  h.table_name = table_name;
  h.header_size = file_version <= kLevel30 ? 0 : 0x800;
  h.raw.assign(kExtendedHeaderEnd, 0);
  h.raw[0x12] = 3;
  const bool data = IsDataFileType(type);
  const bool keyed = type != FileType::kTable && data;
  if (keyed) PutLe32(&h.raw[0x16], 0x1F0A0100);  // non-zero exactly in files with a primary index
  h.change_count1 = 2;                           // keyed tables keep this >= 2
  h.change_count2 = 1;
  h.sort_order = 0x4C;
  h.sort_order_name = "DBWINUS0";
  h.code_page = 1252;
  h.update_time = HeaderTimeNow();
  h.hi_field_id = static_cast<std::uint16_t>(fields.size() + 1);
  if (data) {
    h.raw[0x3E] = 0x1F;
    h.raw[0x3F] = 0x0F;
  }
  if (file_version >= 5 && data) {
    h.encryption1 = 0xFF00FF00;
    h.raw[0x56] = 0x20;
    h.raw[0x6C] = 1;
    h.raw[0x6D] = 1;
    h.raw[0x70] = 1;
  }
  if (!data) {
    h.index_root = 1;
    h.auto_inc = 1;
  }
  return h;
}

std::uint32_t HeaderTimeNow() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(seconds.count());
}

}  // namespace engine
