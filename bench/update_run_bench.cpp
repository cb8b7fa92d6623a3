// The whole update run, as the terminal program does it, over generated
// database folders. The no-change run, where every definition line already
// holds: 5,000 definition lines over 300 tables; the same in a folder of
// 1,500 files; 50,000 lines over the same 300 tables. The add-a-field run:
// one line adds a field to a keyed table of 1M narrow or wide records (10M
// narrow and 2M wide with AM_BENCH_LARGE=1), timed beside the copy floor of
// the table's family (see restructure_bench). The plan of that line: its
// time beside one read of the table's .DB (read_s) and its peak resident
// memory, which the overlay keeps within its budget whatever the table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/plan.h"
#include "app/update_run.h"
#include "bench/bench_support.h"
#include "bench/bench_tables.h"
#include "definitions/definition_file.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"
#include "testing/table_builder.h"

namespace {

namespace fs = std::filesystem;
using engine::FieldType;

constexpr int kTables = 300;

// Field k of every table: Long, Alpha, Number, Date and Money in turn.
engine::FieldDesc FieldNumber(int k) {
  const std::string name = "CAMPO" + std::to_string(k);
  switch (k % 5) {
    case 0:
      return {name, FieldType::kLong, 4};
    case 1:
      return {name, FieldType::kAlpha, static_cast<std::uint8_t>(10 + k % 30)};
    case 2:
      return {name, FieldType::kNumber, 8};
    case 3:
      return {name, FieldType::kDate, 4};
    default:
      return {name, FieldType::kMoney, 8};
  }
}

std::string DefinitionLine(const std::string& table, const engine::FieldDesc& f) {
  const std::string head = "tb" + table + ";" + f.name + ";";
  if (f.type == FieldType::kAlpha) return head + "A;" + std::to_string(f.size);
  if (f.type == FieldType::kNumber) return head + "N;0";
  if (f.type == FieldType::kDate) return head + "D;0";
  if (f.type == FieldType::kMoney) return head + "$;0";
  return head + "I;0";
}

// A database folder of kTables keyed tables (a few records each) whose
// field definition file holds `lines` lines, each table's lines together,
// every one of them already true; filler files bring the folder to `files`
// entries.
fs::path MakeFolder(const std::string& name, int lines, int files) {
  const fs::path dir = bench::ScratchFolder(name);
  std::ofstream definitions(dir / definitions::kDefinitionFileName, std::ios::binary);
  definitions << "Tabela;Campo;Tipo;Tamanho\r\n";
  for (int t = 0; t < kTables; ++t) {
    const int fields = lines / kTables + (t < lines % kTables ? 1 : 0);
    char table[16];
    std::snprintf(table, sizeof table, "CAD%03d", t);
    testing_support::TableSpec spec;
    spec.name = table;
    spec.key_fields = 1;
    spec.block_kb = 4;
    for (int k = 0; k < fields; ++k) spec.fields.push_back(FieldNumber(k));
    for (int r = 0; r < 20; ++r) {
      std::vector<std::string> row(spec.fields.size());
      row[0] = std::to_string(r + 1);
      spec.rows.push_back(row);
    }
    engine::Result result = testing_support::WriteTable(dir.string() + "/", spec);
    if (!result.ok()) std::fprintf(stderr, "setup failed: %s\n", result.message().c_str());
    for (const engine::FieldDesc& f : spec.fields)
      definitions << DefinitionLine(table, f) << "\r\n";
  }
  definitions.close();
  int entries = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++entries;
  for (int i = 0; entries < files; ++i, ++entries)
    std::ofstream(dir / ("OUTRO" + std::to_string(i) + ".TXT")) << "x";
  return dir;
}

void BM_NoChangeRun(benchmark::State& state, int lines, int files) {
  const fs::path dir =
      MakeFolder("run_" + std::to_string(lines) + "_" + std::to_string(files), lines, files);
  // The log goes to the working folder.
  const fs::path cwd = bench::ScratchFolder("run_cwd");
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  schema::SetMessageHandlers({});
  for (auto _ : state) {
    schema::TTable table("Table1");
    app::UpdateRun run(table, dir.string() + "/");
    run.Execute();
    table.Close();
    std::size_t unchanged = 0;
    for (const std::string& entry : run.log()) unchanged += entry.rfind("Sem Altera", 0) == 0;
    if (unchanged != static_cast<std::size_t>(lines)) {
      state.SkipWithError("a definition line was not found unchanged");
      break;
    }
  }
  fs::current_path(previous);
  fs::remove_all(cwd);
  fs::remove_all(dir);
  state.counters["lines"] = lines;
}

// One definition line that adds NOVO (Alpha 10) to the table T of `shape`.
void BM_AddFieldRun(benchmark::State& state, const bench::Shape* shape) {
  const fs::path& src = bench::Pristine(*shape, static_cast<std::uint32_t>(state.range(0)));
  std::ofstream(src / definitions::kDefinitionFileName, std::ios::binary)
      << "Tabela;Campo;Tipo;Tamanho\r\ntbT;NOVO;A;10\r\n";
  const fs::path cwd = bench::ScratchFolder("run_cwd");
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  schema::SetMessageHandlers({});
  bench::TimeBesideCopyFloor(state, src, [](const fs::path& work) {
    schema::TTable table("Table1");
    app::UpdateRun run(table, work.string() + "/");
    run.Execute();
    table.Close();
    const std::vector<std::string> expected = {"** INCLUIDO Campo NOVO na Tabela T"};
    return run.log() == expected ? std::string() : "the field was not added";
  });
  fs::current_path(previous);
  fs::remove_all(cwd);
}

// The plan of the line that adds NOVO to T: nothing written to the table's
// folder, the rewrite held by the overlay.
void BM_PlanAddField(benchmark::State& state, const bench::Shape* shape) {
  const fs::path& src = bench::Pristine(*shape, static_cast<std::uint32_t>(state.range(0)));
  std::ofstream(src / definitions::kDefinitionFileName, std::ios::binary)
      << "Tabela;Campo;Tipo;Tamanho\r\ntbT;NOVO;A;10\r\n";
  const fs::path cwd = bench::ScratchFolder("plan_cwd");
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  schema::SetMessageHandlers({});
  double peak = 0, read_s = 0;
  for (auto _ : state) {
    const auto read_start = std::chrono::steady_clock::now();
    {
      std::ifstream table(src / "T.DB", std::ios::binary);
      std::vector<char> buffer(1 << 20);
      while (table.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
             table.gcount() > 0) {
      }
    }
    const auto start = std::chrono::steady_clock::now();
    read_s += std::chrono::duration<double>(start - read_start).count();
    bench::ResetPeakRss();
    const app::PlanReport report = app::PlanUpdate(src.string() + "/", "", "", nullptr);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peak = std::max(peak, bench::PeakRssMiB());
    if (report.ended || report.lines.size() != 1 ||
        report.lines[0].outcome.field != app::LineOutcome::Field::kAdd)
      state.SkipWithError("the plan did not foresee the add");
  }
  state.counters["peak_rss_MiB"] = peak;
  state.counters["read_s"] =
      read_s / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["table_MiB"] =
      static_cast<double>(fs::file_size(src / "T.DB")) / (1024.0 * 1024.0);
  fs::current_path(previous);
  fs::remove_all(cwd);
}

void RegisterAddFieldRuns() {
  struct Case {
    const bench::Shape* shape;
    int records;
    bool large;
  };
  const Case cases[] = {{&bench::Narrow(), 1'000'000, false},
                        {&bench::Narrow(), 10'000'000, true},
                        {&bench::Wide(), 1'000'000, false},
                        {&bench::Wide(), 2'000'000, true}};
  for (const Case& c : cases) {
    if (c.large && !bench::LargeCases()) continue;
    benchmark::RegisterBenchmark((std::string("BM_AddFieldRun/") + c.shape->name).c_str(),
                                 BM_AddFieldRun, c.shape)
        ->Arg(bench::Size(c.records))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(bench::Iterations(c.large ? 3 : 5));
    benchmark::RegisterBenchmark((std::string("BM_PlanAddField/") + c.shape->name).c_str(),
                                 BM_PlanAddField, c.shape)
        ->Arg(bench::Size(c.records))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(bench::Iterations(c.large ? 3 : 5));
  }
}

BENCHMARK_CAPTURE(BM_NoChangeRun, lines5000_tables300, 5000, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(bench::Iterations(3))
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_NoChangeRun, lines5000_tables300_files1500, 5000, 1500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(bench::Iterations(3))
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_NoChangeRun, lines50000_tables300, 50000, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(bench::Iterations(3))
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterAddFieldRuns();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::RemoveScratchFolders({"narrow", "wide"});
  return 0;
}
