#include "engine/table/table.h"

#include "engine/io/file_system.h"
#include "engine/table/blob_file.h"

namespace engine {

struct RecordCursor::Rep {
  std::string record;
};

RecordCursor::~RecordCursor() = default;
Result RecordCursor::Next(bool* has_record) {
  *has_record = false;
  return Result::Error(Code::kNotSupported);
}
const std::uint8_t* RecordCursor::record() const { return nullptr; }
std::uint16_t RecordCursor::block() const { return 0; }
int RecordCursor::slot() const { return 0; }

Result Table::Open(FileSystem&, const std::string&, const std::string&, bool, const std::string&,
                   std::unique_ptr<Table>*) {
  return Result::Error(Code::kNotSupported);
}
Table::~Table() = default;
void Table::Close() {}
TableSchema Table::schema() const { return {}; }
Result Table::NewCursor(std::unique_ptr<RecordCursor>*) { return Result::Error(Code::kNotSupported); }
Result Table::ReadValue(const std::uint8_t*, int, Value*) { return Result::Error(Code::kNotSupported); }
Result Table::ReadBlob(const std::uint8_t*, int, std::string*) {
  return Result::Error(Code::kNotSupported);
}
Result ReadAllRecords(Table&, std::vector<std::string>*) { return Result::Error(Code::kNotSupported); }

}  // namespace engine
