// Appending a field to a table of 1,000,000 records, narrow (58-byte
// records) and wide (1,024-byte records), beside the time to copy the same
// files, and changing the key of a 1,000,000-record keyed table so that the
// records must be sorted. peak_rss_MiB is the process's peak resident memory
// so far.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/table/table_writer.h"

namespace {

namespace fs = std::filesystem;
using engine::FieldDesc;
using engine::FieldType;

constexpr std::uint32_t kRecords = 1'000'000;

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
                       4};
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

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Writes the table once into a pristine folder; later runs copy it.
const fs::path& Pristine(const Shape& shape) {
  static std::vector<std::pair<std::string, fs::path>> made;
  for (const auto& [name, path] : made)
    if (name == shape.name) return path;
  const fs::path dir = fs::temp_directory_path() / ("am_bench_" + std::string(shape.name));
  fs::remove_all(dir);
  fs::create_directories(dir);
  engine::TableHeader header = engine::NewHeader(engine::FileType::kTable, engine::kLevel7,
                                                 shape.block_kb, shape.fields, 0, "T.DB");
  engine::TablePaths paths;
  paths.db = (dir / "T.DB").string();
  std::unique_ptr<engine::TableWriter> writer;
  engine::Result r =
      engine::TableWriter::Create(engine::DefaultFileSystem(), header, nullptr, paths, &writer);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(engine::RecordWidth(shape.fields)));
  for (std::uint32_t i = 0; r.ok() && i < kRecords; ++i) {
    std::fill(record.begin(), record.end(), 0);
    engine::EncodeLong(static_cast<std::int32_t>(i + 1), record.data());
    const std::string text = "REGISTRO " + std::to_string(i);
    std::memcpy(record.data() + 4, text.data(), text.size());
    r = writer->Append(record.data());
  }
  if (r.ok()) r = writer->Finish();
  if (!r.ok()) std::fprintf(stderr, "setup failed: %s\n", r.message().c_str());
  made.emplace_back(shape.name, dir);
  return made.back().second;
}

void CopyFolder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    fs::copy_file(e.path(), to / e.path().filename());
}

void BM_CopyFiles(benchmark::State& state, const Shape* shape) {
  const fs::path& src = Pristine(*shape);
  const fs::path dst = src.string() + "_copy";
  for (auto _ : state) CopyFolder(src, dst);
  fs::remove_all(dst);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// The copy made durable, as a restructure must be: every file and the
// folder synced before the copy counts as done.
void SyncFolder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void BM_CopyFilesSynced(benchmark::State& state, const Shape* shape) {
  const fs::path& src = Pristine(*shape);
  const fs::path dst = src.string() + "_copy";
  for (auto _ : state) {
    CopyFolder(src, dst);
    SyncFolder(dst);
  }
  fs::remove_all(dst);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// Times restructuring a fresh copy of `src` (made in `work`, outside the
// timing) to `fields`, once per iteration.
void TimeRestructures(benchmark::State& state, const fs::path& src, const fs::path& work,
                      const std::vector<engine::RestructureField>& fields) {
  for (auto _ : state) {
    state.PauseTiming();
    CopyFolder(src, work);
    state.ResumeTiming();
    engine::Result r =
        engine::RestructureTable(engine::DefaultFileSystem(), work.string() + "/", "T", fields);
    if (!r.ok()) state.SkipWithError(r.message().c_str());
  }
  fs::remove_all(work);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_AppendField(benchmark::State& state, const Shape* shape) {
  const fs::path& src = Pristine(*shape);
  const fs::path work = src.string() + "_work";
  std::vector<engine::RestructureField> fields;
  for (std::size_t i = 0; i < shape->fields.size(); ++i) {
    engine::RestructureField f;
    f.old_number = static_cast<int>(i) + 1;
    fields.push_back(f);
  }
  engine::RestructureField added;
  added.op = engine::FieldOp::kAdd;
  added.name = "NOVO";
  added.physical_type = 0x101;
  added.units1 = 10;
  fields.push_back(added);
  TimeRestructures(state, src, work, fields);
}

// A keyed table whose key is numeric text, written in text order ("1",
// "10", "100", ...); changing the key to Number moves nearly every record,
// so the rewrite sorts them with its bounded memory.
const fs::path& PristineKeyed() {
  static fs::path dir;
  if (!dir.empty()) return dir;
  dir = fs::temp_directory_path() / "am_bench_keyed";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<FieldDesc> fields = {{"COD", FieldType::kAlpha, 7},
                                         {"NOME", FieldType::kAlpha, 40},
                                         {"VALOR", FieldType::kNumber, 8}};
  engine::TableHeader header =
      engine::NewHeader(engine::FileType::kKeyedTable, engine::kLevel7, 4, fields, 1, "T.DB");
  engine::TablePaths paths;
  paths.db = (dir / "T.DB").string();
  paths.px = (dir / "T.PX").string();
  std::unique_ptr<engine::TableWriter> writer;
  engine::Result r =
      engine::TableWriter::Create(engine::DefaultFileSystem(), header, nullptr, paths, &writer);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(engine::RecordWidth(fields)));
  // 1 .. kRecords in text order, one number at a time.
  std::uint32_t n = 1;
  for (std::uint32_t i = 0; r.ok() && i < kRecords; ++i) {
    std::fill(record.begin(), record.end(), 0);
    const std::string code = std::to_string(n);
    std::memcpy(record.data(), code.data(), code.size());
    const std::string text = "REGISTRO " + code;
    std::memcpy(record.data() + 7, text.data(), text.size());
    r = writer->Append(record.data());
    if (n * 10 <= kRecords) {
      n *= 10;
    } else {
      while (n % 10 == 9 || n + 1 > kRecords) n /= 10;
      ++n;
    }
  }
  if (r.ok()) r = writer->Finish();
  if (!r.ok()) std::fprintf(stderr, "setup failed: %s\n", r.message().c_str());
  return dir;
}

void BM_CopyKeyed(benchmark::State& state) {
  const fs::path& src = PristineKeyed();
  const fs::path dst = src.string() + "_copy";
  for (auto _ : state) CopyFolder(src, dst);
  fs::remove_all(dst);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_KeyToNumber(benchmark::State& state) {
  const fs::path& src = PristineKeyed();
  const fs::path work = src.string() + "_work";
  std::vector<engine::RestructureField> fields(3);
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].old_number = static_cast<int>(i) + 1;
  fields[0].op = engine::FieldOp::kModify;
  fields[0].name = "COD";
  fields[0].physical_type = 0x102;
  TimeRestructures(state, src, work, fields);
}

BENCHMARK_CAPTURE(BM_CopyFiles, narrow, &Narrow())->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CopyFilesSynced, narrow, &Narrow())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_AppendField, narrow, &Narrow())->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CopyFiles, wide, &Wide())->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CopyFilesSynced, wide, &Wide())->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_AppendField, wide, &Wide())->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyKeyed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KeyToNumber)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
