#include "testing/table_builder.h"

#include <cstdlib>
#include <memory>

#include "engine/format/coding.h"
#include "engine/format/crypt.h"
#include "engine/format/header.h"
#include "engine/format/value.h"
#include "engine/io/file_system.h"
#include "engine/table/table_writer.h"

namespace testing_support {

namespace {

using engine::FieldType;

engine::Value ValueOf(const engine::FieldDesc& field, const std::string& text) {
  engine::Value v;
  v.type = field.type;
  v.is_null = text.empty();
  if (v.is_null) return v;
  switch (field.type) {
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kTime:
      v.integer = std::strtoll(text.c_str(), nullptr, 10);
      break;
    case FieldType::kNumber:
    case FieldType::kMoney:
    case FieldType::kTimestamp:
      v.number = std::strtod(text.c_str(), nullptr);
      break;
    case FieldType::kDate: {
      int y = 0, m = 0, d = 0;
      std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &d);
      v.integer = engine::DaysFromCivil(y, m, d);
      break;
    }
    case FieldType::kLogical:
      v.integer = text == "true" ? 1 : 0;
      break;
    case FieldType::kAlpha:
    case FieldType::kBcd:
    case FieldType::kBytes:
    case FieldType::kMemo:
    case FieldType::kBlob:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic:
      v.text = text;
      break;
  }
  return v;
}

}  // namespace

engine::Result WriteTable(const std::string& folder, const TableSpec& layout) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  const engine::FileType type =
      layout.key_fields > 0 ? engine::FileType::kKeyedTable : engine::FileType::kTable;
  engine::TableHeader header =
      engine::NewHeader(type, layout.file_version, layout.block_kb, layout.fields,
                        layout.key_fields, layout.name + ".DB");
  if (header.has_extended()) {
    header.code_page = layout.code_page;
    header.sort_order = layout.sort_order;
    header.sort_order_name = layout.sort_order_name;
  }
  if (!layout.password.empty()) {
    const std::uint32_t checksum = engine::PasswordChecksum(layout.password);
    (header.has_extended() ? header.encryption2 : header.encryption1) = checksum;
    if (header.raw.size() > 0x3F) header.raw[0x3E] = header.raw[0x3F] = 0;  // as encrypted files
  }
  const engine::TablePaths paths{folder + layout.name + ".DB", folder + layout.name + ".PX",
                                 folder + layout.name + ".MB"};
  std::unique_ptr<engine::TableWriter> writer;
  ENGINE_RETURN_IF_ERROR(engine::TableWriter::Create(fs, header, nullptr, paths, &writer));
  if (layout.sort_order_keys) writer->KeepSourceKeyOrder();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(engine::RecordWidth(layout.fields)));
  for (const auto& row : layout.rows) {
    std::fill(record.begin(), record.end(), 0);
    int offset = 0;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const engine::FieldDesc& field = layout.fields[i];
      const std::string text = i < row.size() ? row[i] : std::string();
      if (engine::IsBlob(field.type)) {
        if (!text.empty())
          ENGINE_RETURN_IF_ERROR(writer->PutBlob(static_cast<int>(i), text, record.data()));
      } else if (!engine::EncodeValue(field, ValueOf(field, text), record.data() + offset)) {
        return engine::Result::Error(engine::Code::kInvalidFieldDesc,
                                     "Field: " + field.name + " value " + text);
      }
      offset += engine::FieldWidth(field);
    }
    ENGINE_RETURN_IF_ERROR(writer->Append(record.data()));
  }
  return writer->Finish();
}

}  // namespace testing_support
