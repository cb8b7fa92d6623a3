#include "engine/tools/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/header.h"
#include "engine/index/index_internal.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace stdfs = std::filesystem;
using testing_support::TempDir;

std::vector<std::string> Verify(const TempDir& dir, const std::string& table,
                                const std::string& password = {}) {
  std::vector<std::string> problems;
  const Result r = VerifyTable(DefaultFileSystem(), dir.folder(), table, password, &problems);
  EXPECT_TRUE(r.ok()) << r.message();
  return problems;
}

std::map<std::string, std::vector<std::uint8_t>> Snapshot(const stdfs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : stdfs::directory_iterator(dir))
    files[entry.path().filename().string()] = testing_support::ReadBytes(entry.path());
  return files;
}

TableHeader HeaderOf(const stdfs::path& path) {
  std::unique_ptr<File> file;
  TableHeader header;
  EXPECT_TRUE(DefaultFileSystem().Open(path.string(), OpenMode::kRead, &file).ok());
  if (file) {
    EXPECT_TRUE(ReadHeader(*file, &header).ok());
  }
  return header;
}

void AddToByte(const stdfs::path& path, std::uint64_t offset, int delta) {
  const std::vector<std::uint8_t> bytes = testing_support::ReadBytes(path);
  ASSERT_LT(offset, bytes.size());
  testing_support::PatchByte(path, offset, static_cast<std::uint8_t>(bytes[offset] + delta));
}

// Every table of the fixtures is ok but the two whose maintained index
// Paradox software left stale; out-of-date non-maintained indexes are
// notes. The fixtures hold what verify must not take for damage: indexes
// in a national sort order (CUSTOMER.X06, C.X02), case-insensitive indexes
// with upper-cased values (customer.xg0, AREACODES.XG0), a stale
// non-maintained index (case.x01).
TEST(VerifyTable, EverySoundFixtureIsOk) {
  AM_REQUIRE_FIXTURES();
  const std::map<std::string, std::string> damaged = {
      {"events", "events.xg0"},  // stale as shipped
      {"fk4", "fk4.XG0"},        // its structure stamp lags behind the table's
  };
  int checked = 0, noted = 0;
  for (const char* folder : {"db", "fields", "v30", "joins", "bde"}) {
    for (const auto& entry : stdfs::directory_iterator(testing_support::FixturesDir() / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".db" && ext != ".DB") continue;
      SCOPED_TRACE(entry.path().string());
      TempDir dir;
      testing_support::CopyFixture(std::string(folder) + "/" + entry.path().filename().string(),
                                   dir.path());
      const auto before = Snapshot(dir.path());
      const std::string table = entry.path().stem().string();
      std::vector<std::string> problems, notes;
      const std::uint64_t sorted = index_internal::SortedChecks();
      ASSERT_TRUE(
          VerifyTable(DefaultFileSystem(), dir.folder(), table, "", &problems, &notes).ok());
      const auto known = damaged.find(table);
      if (known == damaged.end()) {
        EXPECT_EQ(problems, std::vector<std::string>{});
        // A sound index is found so by its digest, without sorting.
        if (notes.empty()) {
          EXPECT_EQ(index_internal::SortedChecks(), sorted);
        }
      } else {
        ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
        EXPECT_NE(problems[0].find(known->second), std::string::npos) << problems[0];
      }
      for (const std::string& note : notes)
        EXPECT_NE(note.find("it is not maintained"), std::string::npos) << note;
      noted += static_cast<int>(notes.size());
      EXPECT_EQ(Snapshot(dir.path()), before);
      ++checked;
    }
  }
  EXPECT_GE(checked, 40);
  EXPECT_GE(noted, 1);  // case.x01
}

// Each damage, made to a copy, is found and named; verify changes nothing.
TEST(VerifyTable, FindsEachKindOfDamage) {
  AM_REQUIRE_FIXTURES();
  struct Case {
    const char* name;
    const char* fixture;
    const char* table;
    std::function<void(const stdfs::path& dir)> damage;
    const char* expected;  // a part of the one problem reported
  };
  const Case cases[] = {
      {"header cut short", "db/ORDERS.DB", "ORDERS",
       [](const stdfs::path& d) { testing_support::Truncate(d / "ORDERS.DB", 40); }, "ORDERS.DB"},
      {"block chain broken", "db/ORDERS.DB", "ORDERS",
       [](const stdfs::path& d) {
         const TableHeader h = HeaderOf(d / "ORDERS.DB");
         testing_support::PatchByte(d / "ORDERS.DB", h.header_size + 1, 0x7F);  // next block
       },
       "ORDERS.DB"},
      {"record count", "db/ORDERS.DB", "ORDERS",
       [](const stdfs::path& d) { AddToByte(d / "ORDERS.DB", 0x06, 1); }, "ORDERS.DB"},
      {"blob references", "fields/memo.db", "memo",
       [](const stdfs::path& d) { testing_support::Truncate(d / "memo.mb", 4096); },
       "blob reference(s) into memo.mb are bad"},
      {"no .PX for a keyed table", "db/ORDERS.DB", "ORDERS",
       [](const stdfs::path& d) { stdfs::remove(d / "ORDERS.PX"); }, "has no .PX"},
      {"primary index entry", "db/ORDERS.DB", "ORDERS",
       [](const stdfs::path& d) {
         const TableHeader h = HeaderOf(d / "ORDERS.PX");
         AddToByte(d / "ORDERS.PX", h.header_size + 6 + 3, 1);  // a key byte of entry 1
       },
       "ORDERS.PX"},
      {"secondary index records", "db/CUSTOMER.DB", "CUSTOMER",
       [](const stdfs::path& d) {
         const TableHeader h = HeaderOf(d / "CUSTOMER.X06");
         AddToByte(d / "CUSTOMER.X06", h.header_size + 6 + 1, 1);  // a value of X record 1
       },
       "CUSTOMER.X06"},
      {"secondary index record in another order", "db/CUSTOMER.DB", "CUSTOMER",
       [](const stdfs::path& d) {
         // Swap the first two X records.
         const TableHeader h = HeaderOf(d / "CUSTOMER.X06");
         std::vector<std::uint8_t> bytes = testing_support::ReadBytes(d / "CUSTOMER.X06");
         const std::size_t first = h.header_size + 6, size = h.record_size;
         std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                          bytes.begin() + static_cast<std::ptrdiff_t>(first + size),
                          bytes.begin() + static_cast<std::ptrdiff_t>(first + size));
         testing_support::WriteBytes(d / "CUSTOMER.X06", bytes);
       },
       "CUSTOMER.X06"},
      {"secondary index block number outside the table", "db/CUSTOMER.DB", "CUSTOMER",
       [](const stdfs::path& d) {
         const TableHeader h = HeaderOf(d / "CUSTOMER.X06");
         const std::uint64_t hint = h.header_size + 6 + h.record_size - 2;  // X record 1
         testing_support::PatchByte(d / "CUSTOMER.X06", hint, 0xFF);
         testing_support::PatchByte(d / "CUSTOMER.X06", hint + 1, 0xFF);
       },
       "which the table does not have"},
      {"secondary index stamp", "db/CUSTOMER.DB", "CUSTOMER",
       [](const stdfs::path& d) { AddToByte(d / "CUSTOMER.Y06", 0x2C, 1); }, "CUSTOMER.Y06"},
      {"Y file without its X", "db/CUSTOMER.DB", "CUSTOMER",
       [](const stdfs::path& d) { stdfs::remove(d / "CUSTOMER.X06"); },
       "CUSTOMER.Y06: an index file without its partner CUSTOMER.X06"},
      {"X file without its Y", "db/CUSTOMER.DB", "CUSTOMER",
       [](const stdfs::path& d) { stdfs::remove(d / "CUSTOMER.Y06"); }, "Its Y file is missing"},
      {".VAL stamp", "db/AREACODE.DB", "AREACODE",
       [](const stdfs::path& d) { AddToByte(d / "AREACODE.VAL", 0x00, 1); },
       "AREACODE.VAL: its stamp (byte 0x00)"},
      {".VAL unreadable", "db/AREACODE.DB", "AREACODE",
       [](const stdfs::path& d) { testing_support::Truncate(d / "AREACODE.VAL", 20); },
       "AREACODE.VAL"},
      {"encrypted without password", "encrypt/encrypted.db", "encrypted", [](const stdfs::path&) {},
       "Password required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing_support::CopyFixture(c.fixture, dir.path());
    c.damage(dir.path());
    const auto before = Snapshot(dir.path());
    const std::vector<std::string> problems = Verify(dir, c.table);
    ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
    EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].find('\n'), std::string::npos);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// A family whose .DB counter is ahead of its .PX's has a negative offset
// between them: sound when the index stamps follow it (they wrap at 255),
// and a stamp that does not is named even where the records cannot be read
// to check the index itself.
TEST(VerifyTable, ANegativeCounterOffsetStillChecksTheStamps) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  testing_support::CopyFixture("db/CUSTOMER.DB", dir.path());
  testing_support::PatchByte(dir.path() / "CUSTOMER.DB", 0x2D, 40);    // .PX 0x2C - 40 = -14
  testing_support::PatchByte(dir.path() / "CUSTOMER.Y06", 0x2C, 232);  // X 0x2D 246 - 14
  EXPECT_EQ(Verify(dir, "CUSTOMER"), std::vector<std::string>{});

  testing_support::PatchByte(dir.path() / "CUSTOMER.Y06", 0x2C, 233);
  const TableHeader h = HeaderOf(dir.path() / "CUSTOMER.DB");
  testing_support::PatchByte(dir.path() / "CUSTOMER.DB", h.header_size + 1, 0x7F);  // chain broken
  const std::vector<std::string> problems = Verify(dir, "CUSTOMER");
  EXPECT_NE(std::find(problems.begin(), problems.end(),
                      "CUSTOMER.Y06: its stamp (byte 0x2C) is 233; the family's counters want 232 "
                      "(its X file's byte 0x2D + 241)"),
            problems.end())
      << ::testing::PrintToString(problems);
}

TEST(VerifyTable, EncryptedTablesWithTheirPassword) {
  AM_REQUIRE_FIXTURES();
  for (const char* rel : {"encrypt/encrypted.db", "encrypt/encryptedmemo.db"}) {
    SCOPED_TRACE(rel);
    TempDir dir;
    const stdfs::path db = testing_support::CopyFixture(rel, dir.path());
    EXPECT_EQ(Verify(dir, db.stem().string(), "123"), std::vector<std::string>{});
  }
}

TEST(ListTables, StemsOfTheDataFilesInAnyCase) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows folder cannot hold two names that differ only in letter case";
#endif
  TempDir dir;
  for (const char* name : {"b.db", "A.DB", "a.db", "B.DB", "c.px", "notes.txt"})
    testing_support::WriteBytes(dir.path() / name, {});
  stdfs::create_directory(dir.path() / "folder.db");
  std::vector<std::string> names;
  ASSERT_TRUE(ListTables(DefaultFileSystem(), dir.folder(), &names).ok());
  // A name in two cases is one table, listed once.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace engine
