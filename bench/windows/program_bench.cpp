// The Windows terminal program timed as a user runs it, the counterpart of
// bench/program_bench.cpp for the Windows build: atualiza.exe started as a
// child process over a generated database folder, its start and its exit
// inside the time. Run under Wine (as CI does) its figures are Wine's on
// this machine, not those of Windows: Wine turns every file call into
// several Linux calls and starts a process far more slowly.
//
// Cases, as on Linux: adding a field to a 1M-record keyed narrow table with
// two secondary indexes and without any, each timed in turns with its copy
// floor (the family copied file by file into a fresh folder and every copy
// flushed with FlushFileBuffers), and the no-change run of 5,000 lines over
// 300 tables, grouped by table and round-robin.
//
// Debian ships Google Benchmark for Linux only, so this program times its
// cases itself: `--filter=TEXT` keeps the cases whose names hold TEXT, and
// each case prints its median (run_s), min_s / max_s, the floor's median
// (floor_s), ratio (run over floor) and peak_MiB, the child's largest
// working set (where the system says). AM_BENCH_SMOKE=1 runs every case once at a thousandth of its
// size (the no-change folder a tenth), as the test suite does so that a
// benchmark that no longer works fails it; its figures then mean nothing.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/program_tables.h"

namespace {

namespace fs = std::filesystem;

bool SmokeRun() {
  const char* v = std::getenv("AM_BENCH_SMOKE");
  return v != nullptr && std::string(v) == "1";
}

int Size(int records) { return SmokeRun() ? std::max(records / 1000, 1000) : records; }
int Iterations(int n) { return SmokeRun() ? 1 : n; }

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A fresh, empty folder `name` under the temporary folder, named by this
// process so that two runs never share one.
fs::path ScratchFolder(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() /
                       ("am_bench_" + std::to_string(GetCurrentProcessId()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct Child {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

// Runs the build's atualiza.exe with `args`, its output thrown away.
Child RunProgram(const std::wstring& args) {
  std::wstring line = L"\"" + fs::path(AM_ATUALIZA_PATH).wstring() + L"\" " + args;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = start.hStdOutput = start.hStdError = nul;
  PROCESS_INFORMATION process{};
  Child child;
  // Wine on a loaded machine now and then loses a new process before it is
  // set up (CreateProcessW fails, the program never ran): such a start is
  // made again, at most three times, and timed from the start that ran.
  auto begin = std::chrono::steady_clock::now();
  bool started = false;
  for (int attempt = 1; !started && attempt <= 3; ++attempt) {
    std::wstring command = line;  // CreateProcessW may write into it
    begin = std::chrono::steady_clock::now();
    started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &start, &process) != 0;
    if (!started)
      std::fprintf(stderr, "note: atualiza.exe did not start (error %lu)\n", GetLastError());
  }
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    child.seconds = Seconds(std::chrono::steady_clock::now() - begin);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    child.ok = code == 0;
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory))
      child.peak_mib = static_cast<double>(memory.PeakWorkingSetSize) / (1024.0 * 1024.0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(nul);
  return child;
}

// Copies every file of `from` into the fresh folder `to`, each copy
// flushed; false when a file cannot be copied.
bool CopyFlushed(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  std::vector<char> buffer(1 << 20);
  for (const auto& e : fs::directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    HANDLE in = CreateFileW(e.path().wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    HANDLE out = CreateFileW((to / e.path().filename()).wstring().c_str(), GENERIC_WRITE, 0,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE;
    for (DWORD got = 0; ok;) {
      ok = ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) != 0;
      if (!ok || got == 0) break;
      DWORD put = 0;
      ok = WriteFile(out, buffer.data(), got, &put, nullptr) != 0 && put == got;
    }
    ok = ok && FlushFileBuffers(out) != 0;
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (!ok) return false;
  }
  return true;
}

// Lets the disk finish what the step before left it.
void Settle() {
  if (!SmokeRun()) Sleep(3000);
}

// The keyed table T of `records` narrow records, with or without its two
// secondary indexes (program_tables.h): the table bench/program_bench.cpp
// times on Linux.
fs::path Pristine(std::uint32_t records, bool indexes) {
  const fs::path dir =
      ScratchFolder("program_" + std::to_string(records) + (indexes ? "_indexed" : "_plain"));
  const engine::Result r = bench::WriteNarrowTable(dir.string() + "/", records, indexes);
  if (!r.ok()) std::fprintf(stderr, "setup failed: %s\n", r.message().c_str());
  return dir;
}

// A folder of `tables` keyed tables and `lines` definition lines, all
// already true, each table's lines together or dealt round-robin.
fs::path NoChangeFolder(bool round_robin, int tables, int lines) {
  const fs::path dir = ScratchFolder(round_robin ? "program_roundrobin" : "program_grouped");
  const engine::Result r =
      bench::WriteNoChangeFolder(dir.string() + "/", round_robin, tables, lines);
  if (!r.ok()) std::fprintf(stderr, "setup failed: %s\n", r.message().c_str());
  return dir;
}

struct Figures {
  std::vector<double> runs, floors;
  double peak_mib = 0;
};

void Print(const std::string& name, const Figures& f) {
  const double run = Median(f.runs), floor = Median(f.floors);
  std::printf("%-28s %5zu  run_s=%.3f min_s=%.3f max_s=%.3f", name.c_str(), f.runs.size(), run,
              *std::min_element(f.runs.begin(), f.runs.end()),
              *std::max_element(f.runs.begin(), f.runs.end()));
  if (!f.floors.empty())
    std::printf(" floor_s=%.3f ratio=%.2f", floor, floor > 0 ? run / floor : 0.0);
  // Wine does not always say, once the child has ended.
  if (f.peak_mib > 0) std::printf(" peak_MiB=%.1f", f.peak_mib);
  std::printf("\n");
  std::fflush(stdout);
}

// Adds a field to fresh flushed copies of the table, in turns with its
// copy floor; false when a run fails.
bool AddField(const std::string& name, bool indexes) {
  const fs::path src = Pristine(static_cast<std::uint32_t>(Size(1'000'000)), indexes);
  const fs::path work = src.string() + "_work", log = src.string() + "_log.txt";
  Figures f;
  bool ok = true;
  for (int i = 0; ok && i < Iterations(5); ++i) {
    ok = CopyFlushed(src, work);
    std::ofstream(work / "_CamposAtualizacaoMerkalo.csv", std::ios::binary)
        << "Tabela;Campo;Tipo;Tamanho\r\ntbT;NOVO;A;10\r\n";
    Settle();
    const Child child =
        RunProgram(L"run --database \"" + work.wstring() + L"\" --log \"" + log.wstring() + L"\"");
    ok = ok && child.ok;
    f.runs.push_back(child.seconds);
    f.peak_mib = std::max(f.peak_mib, child.peak_mib);
    fs::remove_all(work);
    ok = ok && CopyFlushed(src, work);
    Settle();
    const auto begin = std::chrono::steady_clock::now();
    ok = ok && CopyFlushed(work, work.string() + "_floor");
    f.floors.push_back(Seconds(std::chrono::steady_clock::now() - begin));
    fs::remove_all(work.string() + "_floor");
    fs::remove_all(work);
  }
  fs::remove(log);
  fs::remove_all(src);
  if (ok) Print(name, f);
  return ok;
}

bool NoChange(const std::string& name, bool round_robin) {
  const fs::path dir =
      SmokeRun() ? NoChangeFolder(round_robin, 30, 500) : NoChangeFolder(round_robin, 300, 5000);
  const fs::path log = dir.string() + "_log.txt";
  Figures f;
  bool ok = true;
  for (int i = 0; ok && i < Iterations(7); ++i) {
    const Child child =
        RunProgram(L"run --database \"" + dir.wstring() + L"\" --log \"" + log.wstring() + L"\"");
    ok = child.ok;
    f.runs.push_back(child.seconds);
    f.peak_mib = std::max(f.peak_mib, child.peak_mib);
  }
  fs::remove(log);
  fs::remove_all(dir);
  if (ok) Print(name, f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--filter=", 0) == 0) {
      filter = arg.substr(9);
    } else {
      std::fprintf(stderr, "usage: program_bench [--filter=TEXT]\n");
      return 2;
    }
  }
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> run;
  };
  const Case cases[] = {
      {"BM_AddField/two_indexes", [](const std::string& n) { return AddField(n, true); }},
      {"BM_AddField/no_index", [](const std::string& n) { return AddField(n, false); }},
      {"BM_NoChange/grouped", [](const std::string& n) { return NoChange(n, false); }},
      {"BM_NoChange/round_robin", [](const std::string& n) { return NoChange(n, true); }},
  };
  std::printf("%-28s %5s  (seconds under %s)\n", "case", "runs",
              GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr
                  ? "Wine, not Windows"
                  : "Windows");
  int failed = 0;
  for (const Case& c : cases) {
    if (!filter.empty() && std::string(c.name).find(filter) == std::string::npos) continue;
    std::string name = c.name;
    if (name.rfind("BM_AddField", 0) == 0) name += "/" + std::to_string(Size(1'000'000));
    if (!c.run(name)) {
      std::fprintf(stderr, "%s: atualiza.exe failed\n", name.c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
