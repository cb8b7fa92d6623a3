// Restructures timed beside their copy floor (`cp` of the family and fsync
// of every copy, measured in the same iteration): appending a field to a
// keyed table, narrow (58-byte records) and wide (1,024-byte records);
// adding a field to a memo table and changing its memo's in-record size;
// changing the key of a keyed table so that every record moves and must be
// sorted. ratio is the rewrite's median time over the floor's; peak_rss_MiB
// the largest resident memory of one rewrite.
//
// AM_BENCH_LARGE=1 adds the large cases: 10,000,000 narrow records, a wide
// table at the format's limit (2,000,000 records of 1 KiB fill the 65,535
// blocks of 32 KiB), and the sort of 10,000,000 and of 38,000,000 records
// (a 2 GiB table, the format's limit).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/table/table_writer.h"

namespace {

namespace fs = std::filesystem;
using engine::FieldDesc;
using engine::FieldType;

struct Shape {
  const char* name;
  std::vector<FieldDesc> fields;
  std::uint8_t block_kb;
};

const Shape& Narrow() {
  static const Shape s{"narrow",
                       {{"ID", FieldType::kLong, 4},
                        {"NOME", FieldType::kAlpha, 40},
                        {"VALOR", FieldType::kNumber, 8},
                        {"DATA", FieldType::kDate, 4},
                        {"QTD", FieldType::kShort, 2}},
                       16};
  return s;
}

const Shape& Wide() {
  static const Shape s{"wide",
                       {{"ID", FieldType::kLong, 4},
                        {"A1", FieldType::kAlpha, 255},
                        {"A2", FieldType::kAlpha, 255},
                        {"A3", FieldType::kAlpha, 255},
                        {"A4", FieldType::kAlpha, 255}},
                       32};
  return s;
}

const Shape& Memo() {
  static const Shape s{
      "memo",
      {{"ID", FieldType::kLong, 4}, {"NOME", FieldType::kAlpha, 30}, {"OBS", FieldType::kMemo, 20}},
      4};
  return s;
}

// Memo texts of many lengths: empty, inside the leader, in shared blocks
// and in blocks of their own.
std::string MemoText(std::uint32_t i) {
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
const fs::path& Pristine(const Shape& shape, std::uint32_t records) {
  static std::vector<std::pair<std::string, fs::path>> made;
  const std::string key = std::string(shape.name) + "_" + std::to_string(records);
  for (const auto& [name, path] : made)
    if (name == key) return path;
  // One pristine table on disk at a time.
  for (const auto& entry : made) fs::remove_all(entry.second);
  made.clear();
  const fs::path dir = bench::ScratchFolder(key);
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

// Restructures a fresh synced copy of `src` to `fields` once per iteration,
// timing the rewrite only, and measures the copy floor of the same family
// beside it. Both start from the same state: a fresh synced copy of `src`
// in the page cache and the disk settled, since how much memory the last
// step freed and the disk still owes moves either time by more than the
// difference being measured.
void TimeRestructures(benchmark::State& state, const fs::path& src,
                      const std::vector<engine::RestructureField>& fields) {
  const fs::path work = src.string() + "_work";
  bench::FloorReport report;
  double peak = 0;
  for (auto _ : state) {
    bench::CopyFolderSynced(src, work);
    bench::Settle();
    bench::ResetPeakRss();
    const auto start = std::chrono::steady_clock::now();
    engine::Result r =
        engine::RestructureTable(engine::DefaultFileSystem(), work.string() + "/", "T", fields);
    const double seconds = bench::Seconds(std::chrono::steady_clock::now() - start);
    peak = std::max(peak, bench::PeakRssMiB());
    if (!r.ok()) {
      state.SkipWithError(r.message().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    // The old family's blocks are freed in the background; that must not
    // land on the floor's time.
    engine::WaitForBackgroundCloses();
    fs::remove_all(work);
    bench::CopyFolderSynced(src, work);
    bench::Settle();
    report.Add(seconds, bench::CopyFloor(work));
    fs::remove_all(work);
    bench::Settle();
  }
  fs::remove_all(work);
  report.Publish(state);
  state.counters["peak_rss_MiB"] = peak;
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
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);
  };
  timed(benchmark::RegisterBenchmark("BM_AppendField/narrow", BM_AppendField, &Narrow())
            ->Arg(1'000'000),
        5);
  if (large)
    timed(benchmark::RegisterBenchmark("BM_AppendField/narrow", BM_AppendField, &Narrow())
              ->Arg(10'000'000),
          3);
  timed(
      benchmark::RegisterBenchmark("BM_AppendField/wide", BM_AppendField, &Wide())->Arg(1'000'000),
      5);
  if (large)
    timed(benchmark::RegisterBenchmark("BM_AppendField/wide", BM_AppendField, &Wide())
              ->Arg(2'000'000),
          3);
  timed(benchmark::RegisterBenchmark("BM_AppendField/memo", BM_AppendField, &Memo())->Arg(100'000),
        5);
  timed(benchmark::RegisterBenchmark("BM_MemoSize", BM_MemoSize)->Arg(100'000), 5);
  timed(benchmark::RegisterBenchmark("BM_KeyToNumber", BM_KeyToNumber)->Arg(1'000'000), 3);
  if (large) {
    timed(benchmark::RegisterBenchmark("BM_KeyToNumber", BM_KeyToNumber)->Arg(10'000'000), 3);
    // The format's limit: 38 million records fill 65,535 blocks of 32 KiB.
    timed(benchmark::RegisterBenchmark("BM_KeyToNumber", BM_KeyToNumber)->Arg(38'000'000), 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* name : {"narrow", "wide", "memo"})
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().rfind(std::string("am_bench_") + name, 0) == 0)
        fs::remove_all(e.path());
  fs::remove_all(fs::temp_directory_path() / "am_bench_keyed");
  return 0;
}
