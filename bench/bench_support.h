// What the benchmark programs share: scratch folders under the temporary
// folder, the copy floor (the same files copied with `cp` and made durable),
// and the peak memory of one measured step.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/io/file_system.h"

namespace bench {

namespace fs = std::filesystem;

// What this process's scratch folders' names start with: two benchmark
// programs (or two smoke runs of the test suite) may run at once.
inline std::string ScratchPrefix() { return "am_bench_" + std::to_string(::getpid()) + "_"; }

// A fresh, empty folder `name` under the temporary folder.
inline fs::path ScratchFolder(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / (ScratchPrefix() + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Removes this process's scratch folders whose names start with one of
// `names`, as a benchmark program leaves them.
inline void RemoveScratchFolders(const std::vector<std::string>& names) {
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    for (const std::string& name : names)
      if (e.path().filename().string().rfind(ScratchPrefix() + name, 0) == 0) {
        fs::remove_all(e.path());
        break;
      }
}

// True when the large cases (10M records, the format's size limit) are asked
// for: AM_BENCH_LARGE=1. They need several GiB of free disk under /tmp.
inline bool LargeCases() {
  const char* v = std::getenv("AM_BENCH_LARGE");
  return v != nullptr && std::string(v) == "1";
}

// True for a smoke run (AM_BENCH_SMOKE=1), as the test suite runs every
// benchmark program: each case once, at a thousandth of its size, without
// the pauses between steps. It shows that a benchmark still works; its
// figures mean nothing.
inline bool SmokeRun() {
  const char* v = std::getenv("AM_BENCH_SMOKE");
  return v != nullptr && std::string(v) == "1";
}

// `records`, or a thousandth of it (at least 1,000) in a smoke run.
inline int Size(int records) { return SmokeRun() ? std::max(records / 1000, 1000) : records; }

// `n` iterations, or one in a smoke run.
inline int Iterations(int n) { return SmokeRun() ? 1 : n; }

inline void SyncPath(const fs::path& path, bool dir) {
  const int fd = ::open(path.c_str(), dir ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Every file of `dir` and the folder itself synced.
inline void SyncFolder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) SyncPath(e.path(), false);
  SyncPath(dir, true);
}

// Copies the regular files of `from` into a fresh folder `to` and syncs
// them, as a rewrite's setup: the copy is durable before timing starts.
inline void CopyFolderSynced(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename());
  SyncFolder(to);
}

// Lets the disk finish what earlier steps left it (writeback, the discards
// of removed files) before the next timed step, so that one step's cost
// does not land on the next.
inline void Settle() {
  ::sync();
  if (!SmokeRun()) ::usleep(3'000'000);
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Floor {
  double copy = 0;    // `cp` of every file of the family into a fresh folder, fsync of each
                      // copy and of the folder
  double remove = 0;  // removing the copy afterwards and syncing its folder: what replacing a
                      // family adds, as the replaced files are freed (with `discard`, the
                      // sync that follows a removal tells the disk)
};

// The copy floor of the family in `from`, in seconds; the copy is removed.
inline Floor CopyFloor(const fs::path& from) {
  const fs::path to = from.string() + "_floor";
  fs::remove_all(to);
  fs::create_directories(to);
  const auto start = std::chrono::steady_clock::now();
  const std::string command = "cp -p '" + from.string() + "'/* '" + to.string() + "'/";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cp failed: %s\n", command.c_str());
  SyncFolder(to);
  const auto copied = std::chrono::steady_clock::now();
  for (const auto& e : fs::directory_iterator(to)) fs::remove(e.path());
  SyncPath(to, true);
  fs::remove(to);
  return {Seconds(copied - start), Seconds(std::chrono::steady_clock::now() - copied)};
}

// The process's peak resident memory is reset here and read back by
// PeakRssMiB, so that each measured step reports its own peak.
inline void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

inline double PeakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// Reports a rewrite timed by hand beside its copy floor: floor_s is the
// median floor of the iterations, ratio the rewrite's median over it;
// ratio_rm compares with the floor plus removing the copy and syncing its
// folder (floor_rm_s), since a rewrite also frees the files it replaces.
class FloorReport {
 public:
  void Add(double rewrite_seconds, const Floor& floor) {
    rewrites_.push_back(rewrite_seconds);
    floors_.push_back(floor.copy);
    floors_rm_.push_back(floor.copy + floor.remove);
  }
  void Publish(benchmark::State& state) {
    if (rewrites_.empty()) return;
    const double r = Median(rewrites_);
    const double f = Median(floors_);
    const double f_rm = Median(floors_rm_);
    state.counters["floor_s"] = f;
    state.counters["floor_rm_s"] = f_rm;
    state.counters["rewrite_s"] = r;
    state.counters["ratio"] = f > 0 ? r / f : 0;
    state.counters["ratio_rm"] = f_rm > 0 ? r / f_rm : 0;
  }

 private:
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::vector<double> rewrites_;
  std::vector<double> floors_;
  std::vector<double> floors_rm_;
};

// Times `step`, which changes the folder it is given and returns an error
// text (empty when it succeeded), once per iteration on a fresh synced copy
// of `src`, and measures the copy floor of the same files beside it. Both
// start from the same state, a fresh synced copy in the page cache and the
// disk settled, since how much memory the step before freed and what the
// disk still owes it move either time by more than the difference being
// measured. peak_rss_MiB is the largest resident memory of one step.
template <typename Step>
void TimeBesideCopyFloor(benchmark::State& state, const fs::path& src, Step step) {
  const fs::path work = src.string() + "_work";
  FloorReport report;
  double peak = 0;
  for (auto _ : state) {
    CopyFolderSynced(src, work);
    Settle();
    ResetPeakRss();
    const auto start = std::chrono::steady_clock::now();
    const std::string error = step(work);
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    peak = std::max(peak, PeakRssMiB());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
    // The replaced files are freed in the background; that must not land
    // on the floor's time.
    engine::WaitForBackgroundCloses();
    fs::remove_all(work);
    CopyFolderSynced(src, work);
    Settle();
    report.Add(seconds, CopyFloor(work));
    fs::remove_all(work);
    Settle();
  }
  fs::remove_all(work);
  report.Publish(state);
  state.counters["peak_rss_MiB"] = peak;
}

}  // namespace bench
