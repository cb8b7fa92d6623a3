#include "engine/table/blob_file.h"

#include "engine/io/file_system.h"

namespace engine {

struct BlobReader::Rep {
  std::string path;
};
struct BlobWriter::Rep {};

BlobPointer DecodeBlobPointer(const std::uint8_t*) { return {}; }
void EncodeBlobPointer(const BlobPointer&, std::uint8_t*) {}
Result BlobReader::Open(FileSystem&, const std::string&, std::uint32_t, std::unique_ptr<BlobReader>*) {
  return Result::Error(Code::kNotSupported);
}
BlobReader::~BlobReader() = default;
Result BlobReader::Read(const FieldDesc&, const std::uint8_t*, std::string*) {
  return Result::Error(Code::kNotSupported);
}
const std::string& BlobReader::path() const { return rep_->path; }
bool ReadInlineBlob(const FieldDesc&, const std::uint8_t*, std::string*) { return false; }
Result BlobWriter::Create(FileSystem&, const std::string&, std::uint32_t, std::unique_ptr<BlobWriter>*) {
  return Result::Error(Code::kNotSupported);
}
BlobWriter::~BlobWriter() = default;
Result BlobWriter::Put(const FieldDesc&, std::string_view, std::uint8_t*) {
  return Result::Error(Code::kNotSupported);
}
Result BlobWriter::Finish() { return Result::Error(Code::kNotSupported); }

}  // namespace engine
