#include "fuzz/harnesses/scratch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace fuzz {

void Finding(const char* file, int line, std::string_view what) {
  std::fprintf(stderr, "FINDING at %s:%d: %.*s\n", file, line, static_cast<int>(what.size()),
               what.data());
  std::abort();
}

namespace {

struct Scratch {
  fs::path root;
  std::string folder;

  Scratch() {
    std::error_code ec;
    fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::random_device rd;
    root = base / ("am-fuzz-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root / "db");
    folder = (root / "db").string() + "/";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

}  // namespace

const std::string& ScratchFolder() { return TheScratch().folder; }

void ResetScratch() {
  Scratch& s = TheScratch();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(s.root, ec)) {
    if (entry.path().filename() != "db") {
      Finding(__FILE__, __LINE__,
              "a file appeared outside the database folder: " + entry.path().filename().string());
    }
  }
  for (const auto& entry : fs::directory_iterator(s.root / "db", ec)) {
    fs::remove_all(entry.path(), ec);
  }
}

std::vector<std::string> ScratchEntries() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(TheScratch().root / "db", ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void WriteScratchFile(const std::string& name, std::string_view bytes) {
  std::ofstream out(ScratchFolder() + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Finding(__FILE__, __LINE__, "cannot write scratch file " + name);
}

std::vector<Part> SplitParts(const std::uint8_t* data, std::size_t size, std::size_t count) {
  std::vector<Part> parts(count);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos <= size; ++i) {
    if (i + 1 == count) {
      parts[i] = {std::string_view(reinterpret_cast<const char*>(data) + pos, size - pos), true};
      break;
    }
    if (size - pos < 4) break;
    std::size_t n = data[pos] | (data[pos + 1] << 8) | (data[pos + 2] << 16) |
                    (static_cast<std::size_t>(data[pos + 3]) << 24);
    pos += 4;
    n = std::min(n, size - pos);
    parts[i] = {std::string_view(reinterpret_cast<const char*>(data) + pos, n), true};
    pos += n;
  }
  return parts;
}

}  // namespace fuzz
