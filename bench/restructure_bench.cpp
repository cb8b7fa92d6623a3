// Restructures timed beside their copy floor (`cp` of the family and fsync
// of every copy, measured in the same iteration): appending a field to a
// keyed table, narrow (58-byte records) and wide (1,024-byte records);
// adding a field to a memo table and changing its memo's in-record size;
// changing the key of a keyed table so that every record moves and must be
// sorted; appending a field to the narrow table with a progress listener
// told at every safe point (every 4,096 records, the most the engine ever
// reports), to show what the progress reports cost. ratio is the rewrite's median time over the
// floor's; peak_rss_MiB the largest resident memory of one rewrite.
//
// AM_BENCH_LARGE=1 adds the large cases: 10,000,000 narrow records, a wide
// table at the format's limit (2,000,000 records of 1 KiB fill the 65,535
// blocks of 32 KiB), and the sort of 10,000,000 and of 38,000,000 records
// (a 2 GiB table, the format's limit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_tables.h"
#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/io/file_system.h"
#include "engine/progress.h"
#include "engine/restructure/restructure.h"
#include "engine/table/table_writer.h"

namespace {

namespace fs = std::filesystem;
using bench::Memo;
using bench::Narrow;
using bench::Pristine;
using bench::Shape;
using bench::Wide;
using engine::FieldDesc;
using engine::FieldType;

// Restructures a fresh synced copy of `src` to `fields` once per iteration,
// beside the copy floor of the same family.
void TimeRestructures(benchmark::State& state, const fs::path& src,
                      const std::vector<engine::RestructureField>& fields) {
  bench::TimeBesideCopyFloor(state, src, [&fields](const fs::path& work) {
    engine::Result r =
        engine::RestructureTable(engine::DefaultFileSystem(), work.string() + "/", "T", fields);
    return r.ok() ? std::string() : r.message();
  });
}

std::vector<engine::RestructureField> Unchanged(const Shape& shape) {
  std::vector<engine::RestructureField> fields;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    engine::RestructureField f;
    f.old_number = static_cast<int>(i) + 1;
    fields.push_back(f);
  }
  return fields;
}

void BM_AppendField(benchmark::State& state, const Shape* shape) {
  const fs::path& src = Pristine(*shape, static_cast<std::uint32_t>(state.range(0)));
  std::vector<engine::RestructureField> fields = Unchanged(*shape);
  engine::RestructureField added;
  added.op = engine::FieldOp::kAdd;
  added.name = "NOVO";
  added.physical_type = 0x101;
  added.units1 = 10;
  fields.push_back(added);
  TimeRestructures(state, src, fields);
}

void BM_AppendFieldReported(benchmark::State& state, const Shape* shape) {
  std::uint64_t reports = 0;
  char line[128];
  engine::SetProgressInterval(std::chrono::milliseconds(0));
  engine::SetProgressListener([&](const engine::ProgressReport& report) {
    ++reports;
    std::snprintf(line, sizeof line, "\r%s: %llu of %llu", report.name.c_str(),
                  static_cast<unsigned long long>(report.done),
                  static_cast<unsigned long long>(report.total));
    benchmark::DoNotOptimize(line);
  });
  BM_AppendField(state, shape);
  engine::SetProgressListener({});
  engine::SetProgressInterval(std::chrono::milliseconds(250));
  state.counters["reports"] =
      static_cast<double>(reports) /
      static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_MemoSize(benchmark::State& state) {
  const fs::path& src = Pristine(Memo(), static_cast<std::uint32_t>(state.range(0)));
  std::vector<engine::RestructureField> fields = Unchanged(Memo());
  fields[2].op = engine::FieldOp::kModify;
  fields[2].name = "OBS";
  fields[2].units1 = 40;
  TimeRestructures(state, src, fields);
}

// A keyed table whose key is numeric text, written in text order ("1",
// "10", "100", ...); changing the key to Number moves nearly every record,
// so the rewrite sorts them with its bounded memory.
const fs::path& PristineKeyed(std::uint32_t records) {
  static fs::path dir;
  static std::uint32_t made = 0;
  if (made == records) return dir;
  if (!dir.empty()) fs::remove_all(dir);
  made = records;
  dir = bench::ScratchFolder("keyed");
  const std::vector<FieldDesc> fields = {{"COD", FieldType::kAlpha, 8},
                                         {"NOME", FieldType::kAlpha, 40},
                                         {"VALOR", FieldType::kNumber, 8}};
  // 16 KiB blocks hold 19 million of these records; more need 32 KiB ones.
  const std::uint8_t block_kb = records > 19'000'000 ? 32 : 16;
  engine::TableHeader header = engine::NewHeader(engine::FileType::kKeyedTable, engine::kLevel7,
                                                 block_kb, fields, 1, "T.DB");
  engine::TablePaths paths;
  paths.db = (dir / "T.DB").string();
  paths.px = (dir / "T.PX").string();
  std::unique_ptr<engine::TableWriter> writer;
  engine::Result r =
      engine::TableWriter::Create(engine::DefaultFileSystem(), header, nullptr, paths, &writer);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(engine::RecordWidth(fields)));
  // 1 .. records in text order, one number at a time.
  std::uint32_t n = 1;
  for (std::uint32_t i = 0; r.ok() && i < records; ++i) {
    std::fill(record.begin(), record.end(), 0);
    const std::string code = std::to_string(n);
    std::memcpy(record.data(), code.data(), code.size());
    const std::string text = "REGISTRO " + code;
    std::memcpy(record.data() + 8, text.data(), text.size());
    r = writer->Append(record.data());
    if (static_cast<std::uint64_t>(n) * 10 <= records) {
      n *= 10;
    } else {
      while (n % 10 == 9 || n + 1 > records) n /= 10;
      ++n;
    }
  }
  if (r.ok()) r = writer->Finish();
  if (!r.ok()) std::fprintf(stderr, "setup failed: %s\n", r.message().c_str());
  return dir;
}

void BM_KeyToNumber(benchmark::State& state) {
  const fs::path& src = PristineKeyed(static_cast<std::uint32_t>(state.range(0)));
  std::vector<engine::RestructureField> fields(3);
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].old_number = static_cast<int>(i) + 1;
  fields[0].op = engine::FieldOp::kModify;
  fields[0].name = "COD";
  fields[0].physical_type = 0x102;
  TimeRestructures(state, src, fields);
}

void Register() {
  const bool large = bench::LargeCases();
  auto timed = [](benchmark::internal::Benchmark* b, int iterations) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(iterations));
  };
  timed(benchmark::RegisterBenchmark("BM_AppendField/narrow", BM_AppendField, &Narrow())
            ->Arg(bench::Size(1'000'000)),
        5);
  if (large)
    timed(benchmark::RegisterBenchmark("BM_AppendField/narrow", BM_AppendField, &Narrow())
              ->Arg(bench::Size(10'000'000)),
          3);
  timed(benchmark::RegisterBenchmark("BM_AppendField/narrow_reported", BM_AppendFieldReported,
                                     &Narrow())
            ->Arg(bench::Size(1'000'000)),
        5);
  timed(benchmark::RegisterBenchmark("BM_AppendField/wide", BM_AppendField, &Wide())
            ->Arg(bench::Size(1'000'000)),
        5);
  if (large)
    timed(benchmark::RegisterBenchmark("BM_AppendField/wide", BM_AppendField, &Wide())
              ->Arg(bench::Size(2'000'000)),
          3);
  timed(benchmark::RegisterBenchmark("BM_AppendField/memo", BM_AppendField, &Memo())
            ->Arg(bench::Size(100'000)),
        5);
  timed(benchmark::RegisterBenchmark("BM_MemoSize", BM_MemoSize)->Arg(bench::Size(100'000)), 5);
  timed(benchmark::RegisterBenchmark("BM_KeyToNumber", BM_KeyToNumber)->Arg(bench::Size(1'000'000)),
        3);
  if (large) {
    timed(benchmark::RegisterBenchmark("BM_KeyToNumber", BM_KeyToNumber)
              ->Arg(bench::Size(10'000'000)),
          3);
    // The format's limit: 38 million records fill 65,535 blocks of 32 KiB.
    timed(benchmark::RegisterBenchmark("BM_KeyToNumber", BM_KeyToNumber)
              ->Arg(bench::Size(38'000'000)),
          1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::RemoveScratchFolders({"narrow", "wide", "memo", "keyed"});
  return 0;
}
