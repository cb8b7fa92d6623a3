// Building a secondary index over a keyed table of 1,000,000 records
// (an Alpha(40) field in random order), checking it against the table, and
// verifying the whole family (chain, count, .PX; then with the index too).
// peak_rss_MiB is the process's peak resident memory so far: the sort keeps
// a bounded buffer and spills sorted runs beside the table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "engine/format/coding.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/table/table_writer.h"
#include "engine/tools/verify.h"

namespace {

namespace fs = std::filesystem;
using engine::FieldDesc;
using engine::FieldType;

const std::uint32_t kRecords = static_cast<std::uint32_t>(bench::Size(1'000'000));

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A folder holding table T (ID Long key, NOME Alpha 40), written once.
const fs::path& Folder() {
  static const fs::path folder = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("am_index_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    engine::FileSystem& efs = engine::DefaultFileSystem();
    engine::TableSchema schema;
    schema.fields = {{"ID", FieldType::kLong, 4}, {"NOME", FieldType::kAlpha, 40}};
    schema.key_fields = 1;
    schema.block_kb = 4;
    schema.file_version = engine::kLevel5;
    const std::string name = dir.string() + "/";
    engine::TableHeader header = engine::NewHeader(engine::FileType::kKeyedTable, engine::kLevel5,
                                                   4, schema.fields, 1, "T.DB");
    header.code_page = schema.code_page;
    header.sort_order = schema.sort_order;
    header.sort_order_name = schema.sort_order_name;
    std::unique_ptr<engine::TableWriter> writer;
    engine::TablePaths paths{name + "T.DB", name + "T.PX", ""};
    if (!engine::TableWriter::Create(efs, header, nullptr, paths, &writer).ok()) std::abort();
    std::uint8_t record[44];
    std::uint32_t seed = 12345;
    for (std::uint32_t i = 1; i <= kRecords; ++i) {
      std::memset(record, 0, sizeof record);
      engine::EncodeLong(static_cast<std::int32_t>(i), record);
      for (int k = 0; k < 12; ++k) {
        seed = seed * 1103515245u + 12345u;
        record[4 + k] = static_cast<std::uint8_t>('A' + (seed >> 16) % 26);
      }
      if (!writer->Append(record).ok()) std::abort();
    }
    if (!writer->Finish().ok()) std::abort();
    return dir;
  }();
  return folder;
}

void BM_CreateSecondaryIndex(benchmark::State& state) {
  const std::string folder = Folder().string() + "/";
  engine::FileSystem& efs = engine::DefaultFileSystem();
  engine::IndexDefinition definition;
  definition.name = "NOME";
  definition.fields = {2};
  for (auto _ : state) {
    if (!engine::CreateSecondaryIndex(efs, folder, "T", definition).ok()) std::abort();
    state.PauseTiming();
    if (!engine::DropSecondaryIndex(efs, folder, "T", "NOME").ok()) std::abort();
    state.ResumeTiming();
  }
  state.counters["records"] = kRecords;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_CreateSecondaryIndex)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(3));

void BM_CheckSecondaryIndex(benchmark::State& state) {
  const std::string folder = Folder().string() + "/";
  engine::FileSystem& efs = engine::DefaultFileSystem();
  engine::IndexDefinition definition;
  definition.name = "NOME";
  definition.fields = {2};
  if (!engine::CreateSecondaryIndex(efs, folder, "T", definition).ok()) std::abort();
  for (auto _ : state)
    if (!engine::CheckSecondaryIndexes(efs, folder, "T").ok()) std::abort();
  if (!engine::DropSecondaryIndex(efs, folder, "T", "NOME").ok()) std::abort();
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_CheckSecondaryIndex)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(3));

void Verify(benchmark::State& state, bool with_index) {
  const std::string folder = Folder().string() + "/";
  engine::FileSystem& efs = engine::DefaultFileSystem();
  engine::IndexDefinition definition;
  definition.name = "NOME";
  definition.fields = {2};
  if (with_index && !engine::CreateSecondaryIndex(efs, folder, "T", definition).ok()) std::abort();
  for (auto _ : state) {
    std::vector<std::string> problems;
    if (!engine::VerifyTable(efs, folder, "T", "", &problems).ok() || !problems.empty())
      std::abort();
  }
  if (with_index && !engine::DropSecondaryIndex(efs, folder, "T", "NOME").ok()) std::abort();
  state.counters["records"] = kRecords;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_VerifyKeyedTable(benchmark::State& state) { Verify(state, false); }
BENCHMARK(BM_VerifyKeyedTable)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(5));

void BM_VerifyKeyedTableWithSecondaryIndex(benchmark::State& state) { Verify(state, true); }
BENCHMARK(BM_VerifyKeyedTableWithSecondaryIndex)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  fs::remove_all(Folder(), ignored);
  return 0;
}
