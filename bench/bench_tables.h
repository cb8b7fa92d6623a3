// Keyed tables the benchmarks rewrite: the shapes (narrow 58-byte records,
// wide 1 KiB ones, a table with a memo) and a pristine copy of each, written
// once under the temporary folder and kept while the benchmarks of that
// size run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/io/file_system.h"
#include "engine/table/table_writer.h"

namespace bench {

using engine::FieldDesc;
using engine::FieldType;

struct Shape {
  const char* name;
  std::vector<FieldDesc> fields;
  std::uint8_t block_kb;
};

inline const Shape& Narrow() {
  static const Shape s{"narrow",
                       {{"ID", FieldType::kLong, 4},
                        {"NOME", FieldType::kAlpha, 40},
                        {"VALOR", FieldType::kNumber, 8},
                        {"DATA", FieldType::kDate, 4},
                        {"QTD", FieldType::kShort, 2}},
                       16};
  return s;
}

inline const Shape& Wide() {
  static const Shape s{"wide",
                       {{"ID", FieldType::kLong, 4},
                        {"A1", FieldType::kAlpha, 255},
                        {"A2", FieldType::kAlpha, 255},
                        {"A3", FieldType::kAlpha, 255},
                        {"A4", FieldType::kAlpha, 255}},
                       32};
  return s;
}

inline const Shape& Memo() {
  static const Shape s{
      "memo",
      {{"ID", FieldType::kLong, 4}, {"NOME", FieldType::kAlpha, 30}, {"OBS", FieldType::kMemo, 20}},
      4};
  return s;
}

// Memo texts of many lengths: empty, inside the leader, in shared blocks
// and in blocks of their own.
inline std::string MemoText(std::uint32_t i) {
  static const std::size_t lengths[] = {0, 6, 40, 150, 400, 900, 1800, 2500, 6000};
  const std::size_t n = lengths[i % (sizeof lengths / sizeof lengths[0])];
  std::string text;
  text.reserve(n);
  while (text.size() < n) text += "Observacao " + std::to_string(i) + " do cliente; ";
  text.resize(n);
  return text;
}

// Writes the keyed table T of `records` records into a pristine folder once;
// rewrites work on synced copies of it.
inline const fs::path& Pristine(const Shape& shape, std::uint32_t records) {
  static std::vector<std::pair<std::string, fs::path>> made;
  const std::string key = std::string(shape.name) + "_" + std::to_string(records);
  for (const auto& [name, path] : made)
    if (name == key) return path;
  // One pristine table on disk at a time.
  for (const auto& entry : made) fs::remove_all(entry.second);
  made.clear();
  const fs::path dir = ScratchFolder(key);
  engine::TableHeader header = engine::NewHeader(engine::FileType::kKeyedTable, engine::kLevel7,
                                                 shape.block_kb, shape.fields, 1, "T.DB");
  engine::TablePaths paths;
  paths.db = (dir / "T.DB").string();
  paths.px = (dir / "T.PX").string();
  paths.mb = (dir / "T.MB").string();
  std::unique_ptr<engine::TableWriter> writer;
  engine::Result r =
      engine::TableWriter::Create(engine::DefaultFileSystem(), header, nullptr, paths, &writer);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(engine::RecordWidth(shape.fields)));
  const bool memo = shape.fields.back().type == FieldType::kMemo;
  for (std::uint32_t i = 0; r.ok() && i < records; ++i) {
    std::fill(record.begin(), record.end(), 0);
    engine::EncodeLong(static_cast<std::int32_t>(i + 1), record.data());
    const std::string text = "REGISTRO " + std::to_string(i);
    std::memcpy(record.data() + 4, text.data(), text.size());
    if (memo) r = writer->PutBlob(2, MemoText(i), record.data());
    if (r.ok()) r = writer->Append(record.data());
  }
  if (r.ok()) r = writer->Finish();
  if (!r.ok()) std::fprintf(stderr, "setup failed: %s\n", r.message().c_str());
  made.emplace_back(key, dir);
  return made.back().second;
}

}  // namespace bench
