#include "engine/table/primary_index.h"

#include "engine/table/table_writer.h"

namespace engine {

Result WriteIndexFile(FileSystem&, const std::string&, const TableHeader&,
                      const std::vector<IndexEntry>&) {
  return Result::Error(Code::kNotSupported);
}
TableHeader PrimaryIndexHeader(const TableHeader& db, const TableHeader*) { return db; }
Result WritePrimaryIndex(FileSystem&, const std::string&, const TableHeader&, const TableHeader*,
                         const std::vector<BlockSummary>&) {
  return Result::Error(Code::kNotSupported);
}
Result ReadIndexFile(FileSystem&, const std::string&, TableHeader*, std::vector<IndexEntry>*) {
  return Result::Error(Code::kNotSupported);
}
Result CheckPrimaryIndex(FileSystem&, const std::string&, const TableHeader&,
                         const std::vector<BlockSummary>&) {
  return Result::Error(Code::kNotSupported);
}

}  // namespace engine
