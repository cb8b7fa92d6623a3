#include "testing/test_support.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pthread.h>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine/format/field_type.h"
#include "engine/io/executor.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"
#include "engine/tools/dump.h"

namespace fs = std::filesystem;

namespace testing_support {

#ifndef _WIN32
namespace {
// Tests fork (crash loops, second users, programs started): each fork()
// first waits for the engine's worker threads to finish what they were
// given, so that the child inherits no lock one of them was holding (the
// child would wait for it for ever; the sanitizer's allocator has no fork
// handling of its own).
[[maybe_unused]] const bool fork_waits_for_idle_threads =
    ::pthread_atfork(&engine::WaitUntilThreadsIdle, nullptr, nullptr) == 0;
}  // namespace
#endif

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("am-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path FixturesDir() {
  const char* env = std::getenv("AM_FIXTURES_DIR");
  fs::path dir = env && *env ? fs::path(env) : fs::path(AM_FIXTURES_DEFAULT);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  return fs::canonical(dir, ec);
}

bool MissingFixturesMaySkip() {
  const char* env = std::getenv("AM_SKIP_MISSING_FIXTURES");
  return env && *env && std::string(env) != "0";
}

void CopyOver(const fs::path& from, const fs::path& to) {
  std::error_code ignored;
  fs::remove(to, ignored);
  fs::copy_file(from, to);
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory())
      fs::create_directories(target);
    else
      CopyOver(entry.path(), target);
  }
}

static void CopyOne(const fs::path& from, const fs::path& to) {
  CopyOver(from, to);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

fs::path CopyFixture(const std::string& relative, const fs::path& dir, bool family) {
  fs::path source = FixturesDir() / relative;
  if (!fs::is_regular_file(source)) throw std::runtime_error("no fixture " + source.string());
  if (family) {
    std::string stem = source.stem().string();
    for (const auto& entry : fs::directory_iterator(source.parent_path())) {
      if (entry.is_regular_file() && entry.path().stem().string() == stem)
        CopyOne(entry.path(), dir / entry.path().filename());
    }
  } else {
    CopyOne(source, dir / source.filename());
  }
  return dir / source.filename();
}

std::string Numbered(std::string prefix, long long n) {
  prefix.append(std::to_string(n));
  return prefix;
}

std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void PatchByte(const fs::path& file, std::uint64_t offset, std::uint8_t value) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(value));
  if (!f) throw std::runtime_error("cannot patch " + file.string());
}

void Truncate(const fs::path& file, std::uint64_t size) { fs::resize_file(file, size); }

std::vector<std::string> DumpRecordLines(const std::string& folder, const std::string& table,
                                         const std::string& password, const std::string& extra) {
  std::ostringstream out;
  const engine::Result r =
      engine::DumpTable(engine::DefaultFileSystem(), folder, table, password, out);
  EXPECT_TRUE(r.ok()) << r.message();
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("record ", 0) == 0) lines.push_back(line + extra);
  return lines;
}

std::vector<engine::BlockSummary> DataBlocks(engine::Table& table) {
  std::size_t key_width = 0;
  for (int i = 0; i < table.key_fields(); ++i)
    key_width +=
        static_cast<std::size_t>(engine::FieldWidth(table.fields()[static_cast<std::size_t>(i)]));
  std::vector<engine::BlockSummary> blocks;
  std::unique_ptr<engine::RecordCursor> c;
  EXPECT_TRUE(table.NewCursor(&c).ok());
  if (c == nullptr) return blocks;
  bool has = false;
  while (c->Next(&has).ok() && has) {
    if (c->slot() == 0) {
      blocks.emplace_back();
      blocks.back().block = c->block();
      blocks.back().first_key.assign(reinterpret_cast<const char*>(c->record()), key_width);
    }
    ++blocks.back().records;
  }
  return blocks;
}

}  // namespace testing_support
