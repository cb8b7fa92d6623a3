// Full reads and writes of a 1,000,000-record table, next to a plain read
// of the same file: records per second and bytes per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"

namespace {

const int kRecords = bench::Size(1'000'000);

std::vector<engine::FieldDesc> BenchFields() {
  return {{"Id", engine::FieldType::kLong, 4},
          {"Name", engine::FieldType::kAlpha, 20},
          {"Amount", engine::FieldType::kNumber, 8},
          {"Day", engine::FieldType::kDate, 4}};
}

// A folder that lives as long as the benchmark program.
const std::string& BenchFolder() {
  static const std::string folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "am-bench-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    std::string f = made ? std::string(made) + "/" : std::string("./");
    std::atexit([] { std::filesystem::remove_all(BenchFolder()); });
    return f;
  }();
  return folder;
}

// Writes the keyed table `name` with kRecords records; returns its bytes.
std::uint64_t WriteTable(const std::string& name) {
  const std::string& dir = BenchFolder();
  auto fields = BenchFields();
  engine::TableHeader h =
      engine::NewHeader(engine::FileType::kKeyedTable, engine::kLevel5, 4, fields, 1, name + ".DB");
  engine::TablePaths paths{dir + name + ".DB", dir + name + ".PX", ""};
  std::unique_ptr<engine::TableWriter> w;
  if (!engine::TableWriter::Create(engine::DefaultFileSystem(), h, nullptr, paths, &w).ok())
    std::abort();
  std::vector<std::uint8_t> rec(static_cast<std::size_t>(engine::RecordWidth(fields)));
  for (int i = 0; i < kRecords; ++i) {
    std::fill(rec.begin(), rec.end(), 0);
    engine::EncodeLong(i, rec.data());
    std::string n = "customer " + std::to_string(i);
    std::copy(n.begin(), n.end(), rec.begin() + 4);
    engine::EncodeDouble(i * 0.25, rec.data() + 24);
    engine::EncodeLong(730000 + i % 5000, rec.data() + 32);
    if (!w->Append(rec.data()).ok()) std::abort();
  }
  if (!w->Finish().ok()) std::abort();
  return std::filesystem::file_size(paths.db);
}

const std::string& ReadTableName() {
  static const std::string name = [] {
    WriteTable("READ");
    return std::string("READ");
  }();
  return name;
}

void BM_WriteTable(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) bytes += WriteTable("WRITE");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

// decode = false walks the records only; true also decodes every field.
void ReadTable(benchmark::State& state, bool decode) {
  const std::string& name = ReadTableName();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<engine::Table> t;
    if (!engine::Table::Open(engine::DefaultFileSystem(), BenchFolder(), name, false, "", &t).ok())
      std::abort();
    std::unique_ptr<engine::RecordCursor> c;
    if (!t->NewCursor(&c).ok()) std::abort();
    bool has = false;
    std::int64_t sum = 0;
    while (c->Next(&has).ok() && has) {
      if (decode) {
        for (int k = 0; k < 4; ++k) {
          engine::Value v;
          if (!t->ReadValue(c->record(), k, &v).ok()) std::abort();
          sum += v.integer + static_cast<std::int64_t>(v.text.size());
        }
      } else {
        sum += c->record()[0];
      }
    }
    benchmark::DoNotOptimize(sum);
    bytes += std::filesystem::file_size(t->files().db);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

void BM_ReadTableDecoded(benchmark::State& state) { ReadTable(state, true); }
void BM_ReadTableRecords(benchmark::State& state) { ReadTable(state, false); }

// The same file read front to back with plain pread calls.
void BM_PlainFileRead(benchmark::State& state) {
  const std::string path = BenchFolder() + ReadTableName() + ".DB";
  std::vector<char> buf(1 << 16);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    off_t off = 0;
    ssize_t got = 0;
    while ((got = ::pread(fd, buf.data(), buf.size(), off)) > 0) off += got;
    ::close(fd);
    bytes += static_cast<std::uint64_t>(off);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WriteTable)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(2));
BENCHMARK(BM_ReadTableRecords)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(3));
BENCHMARK(BM_ReadTableDecoded)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(3));
BENCHMARK(BM_PlainFileRead)->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(3));

}  // namespace

BENCHMARK_MAIN();
