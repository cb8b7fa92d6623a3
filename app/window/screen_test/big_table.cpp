// Writes the keyed table BIG (ID Long integer key, NOME Alpha 40, VALOR
// Number) with a given number of records into a folder, for the window's
// screen test: a table whose rewrite lasts long enough to be seen.
//
//   AtualizaMerkalo.big-table FOLDER/ RECORDS
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/coding.h"
#include "engine/format/field_type.h"
#include "engine/format/header.h"
#include "engine/io/file_system.h"
#include "engine/table/table_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER/ RECORDS\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const long records = std::strtol(argv[2], nullptr, 10);
  const std::vector<engine::FieldDesc> fields = {{"ID", engine::FieldType::kLong, 4},
                                                 {"NOME", engine::FieldType::kAlpha, 40},
                                                 {"VALOR", engine::FieldType::kNumber, 8}};
  const engine::TableHeader header =
      engine::NewHeader(engine::FileType::kKeyedTable, engine::kLevel7, 16, fields, 1, "BIG.DB");
  engine::TablePaths paths;
  paths.db = folder + "BIG.DB";
  paths.px = folder + "BIG.PX";
  std::unique_ptr<engine::TableWriter> writer;
  engine::Result r =
      engine::TableWriter::Create(engine::DefaultFileSystem(), header, nullptr, paths, &writer);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(engine::RecordWidth(fields)));
  for (long i = 0; r.ok() && i < records; ++i) {
    std::fill(record.begin(), record.end(), 0);
    engine::EncodeLong(static_cast<std::int32_t>(i + 1), record.data());
    const std::string name = "CLIENTE " + std::to_string(i + 1);
    std::copy(name.begin(), name.end(), record.begin() + 4);
    engine::EncodeDouble(static_cast<double>(i % 1000) / 4, record.data() + 44);
    r = writer->Append(record.data());
  }
  if (r.ok()) r = writer->Finish();
  if (!r.ok()) {
    std::fprintf(stderr, "big-table: %s\n", r.message().c_str());
    return 1;
  }
  return 0;
}
