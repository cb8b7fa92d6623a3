// The database folders the terminal program is timed over, on Linux and on
// Windows alike: the narrow keyed table T and the folder of the no-change
// run. Both programs that time `atualiza` write them with these, so that
// their figures are of the same tables.
//
// After a failure the folder holds whatever was written before it; the
// caller removes its scratch folders either way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/table/table_writer.h"
#include "testing/table_builder.h"

namespace bench {

inline const std::vector<engine::FieldDesc>& NarrowFields() {
  using engine::FieldType;
  static const std::vector<engine::FieldDesc> fields = {{"ID", FieldType::kLong, 4},
                                                        {"NOME", FieldType::kAlpha, 40},
                                                        {"VALOR", FieldType::kNumber, 8},
                                                        {"DATA", FieldType::kDate, 4},
                                                        {"QTD", FieldType::kShort, 2}};
  return fields;
}

// Writes into `folder` (ending in a separator) the keyed table T of
// `records` narrow records, names and values in no order, and with
// `indexes` secondary indexes on NOME and VALOR.
inline engine::Result WriteNarrowTable(const std::string& folder, std::uint32_t records,
                                       bool indexes) {
  engine::FileSystem& efs = engine::DefaultFileSystem();
  const engine::TableHeader header = engine::NewHeader(
      engine::FileType::kKeyedTable, engine::kLevel7, 16, NarrowFields(), 1, "T.DB");
  const engine::TablePaths paths{folder + "T.DB", folder + "T.PX", ""};
  std::unique_ptr<engine::TableWriter> writer;
  engine::Result r = engine::TableWriter::Create(efs, header, nullptr, paths, &writer);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(engine::RecordWidth(NarrowFields())));
  static const char* const kWords[] = {"Padaria",  "Mercado", "Farmacia",  "Oficina",
                                       "Livraria", "Acougue", "Papelaria", "Sorveteria"};
  std::uint32_t seed = 2024;
  for (std::uint32_t i = 0; r.ok() && i < records; ++i) {
    std::fill(record.begin(), record.end(), 0);
    engine::EncodeLong(static_cast<std::int32_t>(i + 1), record.data());
    seed = seed * 1103515245u + 12345u;
    const std::string name = std::string(kWords[(seed >> 16) % 8]) + " " +
                             std::to_string((seed >> 8) % 100000) + " Ltda";
    std::memcpy(record.data() + 4, name.data(), name.size());
    engine::EncodeDouble(static_cast<double>((seed >> 4) % 1000000) / 100.0, record.data() + 44);
    engine::EncodeLong(730000 + static_cast<std::int32_t>(i % 5000), record.data() + 52);
    r = writer->Append(record.data());
  }
  if (r.ok()) r = writer->Finish();
  writer.reset();
  for (int field : {2, 3}) {
    if (!r.ok() || !indexes) break;
    engine::IndexDefinition definition;
    definition.name = NarrowFields()[static_cast<std::size_t>(field - 1)].name;
    definition.fields = {field};
    r = engine::CreateSecondaryIndex(efs, folder, "T", definition);
  }
  return r;
}

// Writes into `folder` (ending in a separator) `tables` keyed tables
// T001, T002, … and a definition file of `lines` lines over them, all
// already true, each table's lines together or dealt round-robin.
inline engine::Result WriteNoChangeFolder(const std::string& folder, bool round_robin, int tables,
                                          int lines) {
  using engine::FieldDesc;
  using engine::FieldType;
  std::vector<std::vector<std::string>> kept(static_cast<std::size_t>(tables));
  for (int t = 0; t < tables; ++t) {
    char table[16];
    std::snprintf(table, sizeof table, "T%03d", t + 1);
    testing_support::TableSpec spec;
    spec.name = table;
    spec.key_fields = 1;
    spec.block_kb = 4;
    const int fields = lines / tables + (t < lines % tables ? 1 : 0);
    for (int k = 0; k < fields; ++k) {
      const std::string name = "CAMPO" + std::to_string(k);
      const bool alpha = k % 2 == 1;
      spec.fields.push_back(alpha ? FieldDesc{name, FieldType::kAlpha, 20}
                                  : FieldDesc{name, FieldType::kLong, 4});
      kept[static_cast<std::size_t>(t)].push_back("tb" + std::string(table) + ";" + name +
                                                  (alpha ? ";A;20" : ";I;0"));
    }
    for (int r = 0; r < 20; ++r) {
      std::vector<std::string> row(spec.fields.size());
      row[0] = std::to_string(r + 1);
      spec.rows.push_back(row);
    }
    const engine::Result result = testing_support::WriteTable(folder, spec);
    if (!result.ok()) return result;
  }
  std::ofstream out(folder + "_CamposAtualizacaoMerkalo.csv", std::ios::binary);
  out << "Tabela;Campo;Tipo;Tamanho\r\n";
  if (round_robin) {
    for (std::size_t k = 0; k < kept.front().size(); ++k)
      for (const auto& table : kept)
        if (k < table.size()) out << table[k] << "\r\n";
  } else {
    for (const auto& table : kept)
      for (const std::string& l : table) out << l << "\r\n";
  }
  return engine::Result::Ok();
}

}  // namespace bench
