// The terminal program timed as a user runs it: `atualiza` started as a
// child process over a generated database folder, its start and its exit
// (with whatever it waits for then) inside the time. Each case is timed in
// turns with its floors, run after run: the floor is `cp` of the table's
// family and fsync of every copy and of the folder; the replacement floor
// adds removing that copy and syncing the folder, as a rewrite also frees
// the family it replaces. Both are taken from the same state as the run (a
// fresh synced copy of the table, the disk settled).
//
// Cases: adding a field to a keyed narrow table with two secondary indexes
// and without any; widening an Alpha field; a key change that re-sorts
// every record (Long integer to Alpha); the no-change run of 5,000 lines
// over 300 tables, grouped by table and round-robin; `verify` of the table
// with two secondary indexes beside one read of its files; `plan` of adding
// a field, with and without the indexes, beside the same read.
//
// 1M records; AM_BENCH_LARGE=1 adds 10M. Counters: run_s and the floors'
// medians, ratio (run over floor), ratio_rm (over the replacement floor),
// min_s / max_s of the runs, and peak_rss_MiB, the child's largest resident
// memory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/program_tables.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Child {
  bool ok = false;
  int status = -1;  // the exit status
  double seconds = 0;
  double peak_rss_mib = 0;
};

// Runs `atualiza` with `args`, its output thrown away.
Child RunProgram(const std::vector<std::string>& args) {
  std::vector<std::string> all = {AM_ATUALIZA_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Child child;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  child.seconds = bench::Seconds(std::chrono::steady_clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  child.ok = child.status == 0;
  child.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return child;
}

// Reads every file of `dir` once, as the cheapest look at a table can.
double ReadFloor(const fs::path& dir) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 20);
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::FILE* f = std::fopen(e.path().c_str(), "rb");
    if (!f) continue;
    while (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
    }
    std::fclose(f);
  }
  return bench::Seconds(std::chrono::steady_clock::now() - start);
}

// The keyed table T of `records` narrow records (program_tables.h), with
// or without its two secondary indexes; written once per shape and size
// into a pristine folder.
const fs::path& Pristine(std::uint32_t records, bool indexes) {
  static std::vector<std::pair<std::string, fs::path>> made;
  const std::string key = "program_" + std::to_string(records) + (indexes ? "_indexed" : "_plain");
  for (const auto& [name, path] : made)
    if (name == key) return path;
  for (const auto& entry : made) fs::remove_all(entry.second);
  made.clear();
  const fs::path dir = bench::ScratchFolder(key);
  const engine::Result r = bench::WriteNarrowTable(dir.string() + "/", records, indexes);
  if (!r.ok()) std::fprintf(stderr, "setup failed: %s\n", r.message().c_str());
  made.emplace_back(key, dir);
  return made.back().second;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `atualiza run` with definition line `line` over fresh synced copies
// of the pristine table, in turns with the floors of the same family.
void BM_Run(benchmark::State& state, bool indexes, std::string line) {
  const fs::path& src = Pristine(static_cast<std::uint32_t>(state.range(0)), indexes);
  const fs::path work = src.string() + "_work";
  const fs::path log = src.string() + "_log.txt";
  std::vector<double> runs, floors, floors_rm;
  double peak = 0;
  for (auto _ : state) {
    bench::CopyFolderSynced(src, work);
    std::ofstream(work / "_CamposAtualizacaoMerkalo.csv", std::ios::binary)
        << "Tabela;Campo;Tipo;Tamanho\r\n"
        << line << "\r\n";
    bench::Settle();
    const Child child = RunProgram({"run", "--database", work.string(), "--log", log.string()});
    if (!child.ok) {
      state.SkipWithError("atualiza run failed");
      break;
    }
    state.SetIterationTime(child.seconds);
    runs.push_back(child.seconds);
    peak = std::max(peak, child.peak_rss_mib);
    fs::remove_all(work);
    bench::CopyFolderSynced(src, work);
    bench::Settle();
    const bench::Floor floor = bench::CopyFloor(work);
    floors.push_back(floor.copy);
    floors_rm.push_back(floor.copy + floor.remove);
    fs::remove_all(work);
  }
  fs::remove(log);
  const double run = Median(runs), f = Median(floors), f_rm = Median(floors_rm);
  state.counters["run_s"] = run;
  state.counters["floor_s"] = f;
  state.counters["floor_rm_s"] = f_rm;
  state.counters["ratio"] = f > 0 ? run / f : 0;
  state.counters["ratio_rm"] = f_rm > 0 ? run / f_rm : 0;
  if (!runs.empty()) {
    state.counters["min_s"] = *std::min_element(runs.begin(), runs.end());
    state.counters["max_s"] = *std::max_element(runs.begin(), runs.end());
  }
  state.counters["peak_rss_MiB"] = peak;
}

// `atualiza verify T` over the table with two secondary indexes, in turns
// with one read of its files (the cache warm for both).
void BM_Verify(benchmark::State& state) {
  const fs::path& src = Pristine(static_cast<std::uint32_t>(state.range(0)), true);
  std::vector<double> runs, reads;
  for (auto _ : state) {
    reads.push_back(ReadFloor(src));
    const Child child = RunProgram({"verify", "--database", src.string(), "T"});
    if (!child.ok) {
      state.SkipWithError("atualiza verify failed");
      break;
    }
    state.SetIterationTime(child.seconds);
    runs.push_back(child.seconds);
  }
  const double run = Median(runs), read = Median(reads);
  state.counters["run_s"] = run;
  state.counters["read_s"] = read;
  state.counters["ratio"] = read > 0 ? run / read : 0;
}

// `atualiza plan` of the line that adds NOVO to T, in turns with one read
// of the table's files (the cache warm for both).
void BM_Plan(benchmark::State& state, bool indexes) {
  const fs::path& src = Pristine(static_cast<std::uint32_t>(state.range(0)), indexes);
  std::ofstream(src / "_CamposAtualizacaoMerkalo.csv", std::ios::binary)
      << "Tabela;Campo;Tipo;Tamanho\r\ntbT;NOVO;A;10\r\n";
  std::vector<double> runs, reads;
  double peak = 0;
  for (auto _ : state) {
    reads.push_back(ReadFloor(src));
    const Child child = RunProgram({"plan", "--database", src.string()});
    if (child.status != 3) {
      state.SkipWithError("atualiza plan did not foresee the change");
      break;
    }
    state.SetIterationTime(child.seconds);
    runs.push_back(child.seconds);
    peak = std::max(peak, child.peak_rss_mib);
  }
  fs::remove(src / "_CamposAtualizacaoMerkalo.csv");
  const double run = Median(runs), read = Median(reads);
  state.counters["run_s"] = run;
  state.counters["read_s"] = read;
  state.counters["ratio"] = read > 0 ? run / read : 0;
  state.counters["peak_rss_MiB"] = peak;
}

// A folder of 300 keyed tables and 5,000 definition lines, all already
// true, each table's lines together or dealt round-robin (T001, T002, ...).
const fs::path& NoChangeFolder(bool round_robin) {
  static fs::path dirs[2];
  fs::path& dir = dirs[round_robin ? 1 : 0];
  if (!dir.empty()) return dir;
  dir = bench::ScratchFolder(round_robin ? "program_roundrobin" : "program_grouped");
  const engine::Result r = bench::WriteNoChangeFolder(dir.string() + "/", round_robin, 300, 5000);
  if (!r.ok()) std::fprintf(stderr, "setup failed: %s\n", r.message().c_str());
  return dir;
}

void BM_NoChange(benchmark::State& state, bool round_robin) {
  const fs::path& dir = NoChangeFolder(round_robin);
  const fs::path log = dir.string() + "_log.txt";
  std::vector<double> runs;
  for (auto _ : state) {
    const Child child = RunProgram({"run", "--database", dir.string(), "--log", log.string()});
    if (!child.ok) {
      state.SkipWithError("atualiza run failed");
      break;
    }
    state.SetIterationTime(child.seconds);
    runs.push_back(child.seconds);
  }
  fs::remove(log);
  state.counters["run_s"] = Median(runs);
  if (!runs.empty()) {
    state.counters["min_s"] = *std::min_element(runs.begin(), runs.end());
    state.counters["max_s"] = *std::max_element(runs.begin(), runs.end());
  }
}

void Register() {
  std::vector<int> sizes = {bench::Size(1'000'000)};
  if (bench::LargeCases()) sizes.push_back(10'000'000);
  struct Case {
    const char* name;
    bool indexes;
    const char* line;
  };
  const Case cases[] = {{"BM_AddField/two_indexes", true, "tbT;NOVO;A;10"},
                        {"BM_AddField/no_index", false, "tbT;NOVO;A;10"},
                        {"BM_WidenAlpha", false, "tbT;NOME;A;50"},
                        {"BM_KeyToAlpha", false, "tbT;ID;A;12"}};
  for (int size : sizes)
    for (const Case& c : cases)
      benchmark::RegisterBenchmark(c.name, BM_Run, c.indexes, std::string(c.line))
          ->Arg(size)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(bench::Iterations(size > 1'000'000 ? 3 : 5));
  for (int size : sizes)
    benchmark::RegisterBenchmark("BM_Verify/two_indexes", BM_Verify)
        ->Arg(size)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(bench::Iterations(5));
  for (int size : sizes)
    for (bool indexes : {true, false})
      benchmark::RegisterBenchmark(indexes ? "BM_Plan/two_indexes" : "BM_Plan/no_index", BM_Plan,
                                   indexes)
          ->Arg(size)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(bench::Iterations(5));
  for (bool round_robin : {false, true})
    benchmark::RegisterBenchmark(round_robin ? "BM_NoChange/round_robin" : "BM_NoChange/grouped",
                                 BM_NoChange, round_robin)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(bench::Iterations(7));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::RemoveScratchFolders({"program_"});
  return 0;
}
