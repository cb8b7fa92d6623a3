// Rebuilding an Alpha secondary index over a keyed table of 1,000,000
// records under byte order ('ascii') and under a national sort order
// ('ANSIINTL'), on the same values: mixed-case Portuguese words with
// accents, in random order. The national order sorts on sort keys made once
// per record (engine/format/collation.h); the byte order sorts the X
// records as they are. peak_rss_MiB is the step's own peak (both sort with
// the same bounded budget, spilling runs beside the table).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "engine/format/coding.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/table/table_writer.h"

namespace {

using engine::FieldDesc;
using engine::FieldType;

const std::uint32_t kRecords = static_cast<std::uint32_t>(bench::Size(1'000'000));

// Windows-1252 words: names, streets and products as a Brazilian database
// holds them, in the cases such data comes in.
const char* const kWords[] = {
    "Jo\xE3o",
    "JOS\xC9",
    "Maria",
    "Concei\xE7\xE3o",
    "a\xE7\xFA"
    "car",
    "AVENIDA",
    "Rua",
    "S\xE3o",
    "Paulo",
    "\xD3leo",
    "feij\xE3o",
    "Arroz",
    "Caf\xE9",
    "p\xE3o",
    "Ant\xF4nio",
    "\xC1gua",
    "PRA\xC7\xC3",
    "Sa\xFA"
    "de",
    "Farm\xE1"
    "cia",
    "Mercado",
    "ltda",
    "ME",
    "Comercial",
    "ind\xFAstria",
    "Ribeir\xE3o",
    "Bel\xE9m",
    "Goi\xE2nia",
    "Macei\xF3",
    "Cuiab\xE1",
    "Florian\xF3polis",
};

// A folder holding tables A (ascii) and N (ANSIINTL) with the same records:
// ID Long key, NOME Alpha 40 of two or three words.
const bench::fs::path& Folder() {
  static const bench::fs::path folder = [] {
    const bench::fs::path dir = bench::ScratchFolder("collation");
    engine::FileSystem& efs = engine::DefaultFileSystem();
    const std::vector<FieldDesc> fields = {{"ID", FieldType::kLong, 4},
                                           {"NOME", FieldType::kAlpha, 40}};
    for (const auto& [name, sort_order, sort_name] :
         {std::tuple{"A", 0x00, "ascii"}, std::tuple{"N", 0x62, "ANSIINTL"}}) {
      engine::TableHeader header = engine::NewHeader(engine::FileType::kKeyedTable, engine::kLevel7,
                                                     4, fields, 1, std::string(name) + ".DB");
      header.code_page = 1252;
      header.sort_order = static_cast<std::uint8_t>(sort_order);
      header.sort_order_name = sort_name;
      std::unique_ptr<engine::TableWriter> writer;
      const std::string base = dir.string() + "/" + name;
      engine::TablePaths paths{base + ".DB", base + ".PX", ""};
      if (!engine::TableWriter::Create(efs, header, nullptr, paths, &writer).ok()) std::abort();
      std::uint8_t record[44];
      std::uint32_t seed = 12345;
      const auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
      };
      for (std::uint32_t i = 1; i <= kRecords; ++i) {
        std::memset(record, 0, sizeof record);
        engine::EncodeLong(static_cast<std::int32_t>(i), record);
        std::string text;
        for (std::uint32_t w = 0, words = 2 + next(2); w < words; ++w) {
          if (w > 0) text += ' ';
          text += kWords[next(std::size(kWords))];
        }
        std::memcpy(record + 4, text.data(), std::min<std::size_t>(text.size(), 40));
        if (!writer->Append(record).ok()) std::abort();
      }
      if (!writer->Finish().ok()) std::abort();
    }
    return dir;
  }();
  return folder;
}

void RebuildIndex(benchmark::State& state, const char* table) {
  const std::string folder = Folder().string() + "/";
  engine::FileSystem& efs = engine::DefaultFileSystem();
  engine::IndexDefinition definition;
  definition.name = "NOME";
  definition.fields = {2};
  bench::Settle();
  bench::ResetPeakRss();
  for (auto _ : state) {
    if (!engine::CreateSecondaryIndex(efs, folder, table, definition).ok()) std::abort();
    state.PauseTiming();
    if (!engine::DropSecondaryIndex(efs, folder, table, "NOME").ok()) std::abort();
    state.ResumeTiming();
  }
  state.counters["records"] = kRecords;
  state.counters["peak_rss_MiB"] = bench::PeakRssMiB();
}

void BM_RebuildAlphaIndex_ascii(benchmark::State& state) { RebuildIndex(state, "A"); }
BENCHMARK(BM_RebuildAlphaIndex_ascii)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));

void BM_RebuildAlphaIndex_ANSIINTL(benchmark::State& state) { RebuildIndex(state, "N"); }
BENCHMARK(BM_RebuildAlphaIndex_ANSIINTL)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  bench::RemoveScratchFolders({"collation"});
  return 0;
}
