#include "engine/table/table_writer.h"

#include "engine/io/file_system.h"

namespace engine {

struct BlockFileWriter::Rep {};
struct TableWriter::Rep {
  TableHeader header;
};

Result BlockFileWriter::Create(FileSystem&, const std::string&, const TableHeader&, std::size_t,
                               std::unique_ptr<BlockFileWriter>*) {
  return Result::Error(Code::kNotSupported);
}
BlockFileWriter::~BlockFileWriter() = default;
Result BlockFileWriter::Append(const std::uint8_t*) { return Result::Error(Code::kNotSupported); }
std::uint32_t BlockFileWriter::records() const { return 0; }
Result BlockFileWriter::Finish(TableHeader*, std::vector<BlockSummary>*) {
  return Result::Error(Code::kNotSupported);
}

Result TableWriter::Create(FileSystem&, const TableHeader&, const TableHeader*, const TablePaths&,
                           std::unique_ptr<TableWriter>*) {
  return Result::Error(Code::kNotSupported);
}
TableWriter::~TableWriter() = default;
Result TableWriter::PutBlob(int, std::string_view, std::uint8_t*) {
  return Result::Error(Code::kNotSupported);
}
Result TableWriter::Append(const std::uint8_t*) { return Result::Error(Code::kNotSupported); }
Result TableWriter::Finish() { return Result::Error(Code::kNotSupported); }
const TableHeader& TableWriter::final_header() const { return rep_->header; }

Result CreateTable(FileSystem&, const std::string&, const std::string&, const TableSchema&) {
  return Result::Error(Code::kNotSupported);
}
Result ValidateSchema(const TableSchema&) { return Result::Error(Code::kNotSupported); }
TableSchema ChooseLevelAndBlockSize(const TableSchema& schema) { return schema; }

}  // namespace engine
