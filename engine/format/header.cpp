#include "engine/format/header.h"

#include "engine/io/file_system.h"

namespace engine {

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

Result DecodeHeader(const std::string& path, const std::uint8_t*, std::size_t, std::uint64_t,
                    TableHeader*) {
  return Result::Error(Code::kNotSupported, "File: " + path);
}

Result ReadHeader(File& file, TableHeader*) {
  return Result::Error(Code::kNotSupported, "File: " + file.path());
}

Result EncodeHeader(const TableHeader&, std::vector<std::uint8_t>*) {
  return Result::Error(Code::kNotSupported);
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
  return h;
}

}  // namespace engine
