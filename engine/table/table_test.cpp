// Reading real Paradox tables: every fixture against pxlib, known blob
// contents, passwords, locks between processes and damaged files.
#include "engine/table/table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "engine/format/coding.h"
#include "engine/io/file_system.h"
#include "engine/table/primary_index.h"
#include "engine/table/table_writer.h"
#include "engine/tools/dump.h"
#include "gtest/gtest.h"
#include "testing/pxlib_oracle.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing_support::CopyFixture;
using testing_support::FixturesDir;
using testing_support::PatchByte;
using testing_support::ReadBytes;
using testing_support::TempDir;

constexpr const char* kFixturePassword = "123";

Result OpenTable(const TempDir& dir, const std::string& name, std::unique_ptr<Table>* t,
                 bool exclusive = false, const std::string& password = {}) {
  return Table::Open(DefaultFileSystem(), dir.folder(), name, exclusive, password, t);
}

// Every record of `t` decoded by the engine.
std::vector<std::vector<Value>> ReadValues(Table& t) {
  std::vector<std::vector<Value>> rows;
  std::unique_ptr<RecordCursor> c;
  EXPECT_TRUE(t.NewCursor(&c).ok());
  bool has = false;
  while (true) {
    Result r = c->Next(&has);
    EXPECT_TRUE(r.ok()) << r.message();
    if (!r.ok() || !has) break;
    std::vector<Value> row;
    for (int i = 0; i < static_cast<int>(t.fields().size()); ++i) {
      Value v;
      Result rv = t.ReadValue(c->record(), i, &v);
      EXPECT_TRUE(rv.ok()) << rv.message();
      row.push_back(v);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string StripDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Compares one engine value with pxlib's, allowing for pxlib's known faults
// (blank integers as INT_MIN, blank doubles as 0, blobs without the .MB).
void ExpectSameValue(const FieldDesc& f, const Value& v, const testing_support::PxCell& c) {
  SCOPED_TRACE("field " + f.name);
  switch (f.type) {
    case FieldType::kAlpha:
      EXPECT_EQ(v.is_null ? std::string() : v.text, c.null ? std::string() : c.s);
      break;
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kDate:
    case FieldType::kTime:
    case FieldType::kLogical:
      if (v.is_null) {
        EXPECT_TRUE(c.null || c.l == -2147483648L || c.l == -32768) << c.l;
      } else {
        EXPECT_FALSE(c.null);
        EXPECT_EQ(v.integer, c.l);
      }
      break;
    case FieldType::kNumber:
    case FieldType::kMoney:
    case FieldType::kTimestamp:
      if (v.is_null) {
        EXPECT_TRUE(c.null || c.d == 0);
      } else {
        EXPECT_EQ(v.number, c.d);
      }
      break;
    case FieldType::kBcd:
      if (!v.valid) break;  // pxlib shows invalid digits as garbage
      EXPECT_EQ(v.is_null, c.null);
      if (!v.is_null) {
        EXPECT_EQ(StripDot(v.text), StripDot(c.s));
      }
      break;
    case FieldType::kBytes:
      if (!v.is_null) {
        EXPECT_EQ(v.text, c.s);
      }
      break;
    case FieldType::kMemo:
    case FieldType::kBlob:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic:
      // Without its .MB pxlib only sees blobs held in the record.
      if (!c.s.empty()) {
        EXPECT_EQ(v.text, c.s);
      }
      break;
  }
}

std::vector<std::string> FixtureTables() {
  std::vector<std::string> tables;
  for (const auto& e : fs::recursive_directory_iterator(FixturesDir())) {
    std::string ext = e.path().extension().string();
    if (ext == ".db" || ext == ".DB")
      tables.push_back(fs::relative(e.path(), FixturesDir()).string());
  }
  std::sort(tables.begin(), tables.end());
  return tables;
}

TEST(Table, EveryFixtureReadsLikePxlib) {
  AM_REQUIRE_FIXTURES();
  std::vector<std::string> tables = FixtureTables();
  ASSERT_GE(tables.size(), 40u);
  for (const std::string& rel : tables) {
    SCOPED_TRACE(rel);
    TempDir dir;
    fs::path db = CopyFixture(rel, dir.path());
    std::unique_ptr<Table> t;
    Result r = OpenTable(dir, db.stem().string(), &t, false, kFixturePassword);
    ASSERT_TRUE(r.ok()) << r.message();
    std::vector<std::vector<Value>> rows = ReadValues(*t);
    EXPECT_EQ(rows.size(), t->record_count());
    t->Close();
    // pxlib must not see the .MB (it aborts on blob files).
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".mb" || e.path().extension() == ".MB") fs::remove(e.path());
    testing_support::PxTable px = testing_support::PxRead(db.string());
    ASSERT_TRUE(px.ok);
    ASSERT_EQ(px.rows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t k = 0; k < rows[i].size(); ++k)
        ExpectSameValue(t->fields()[k], rows[i][k], px.rows[i][k]);
  }
}

TEST(PrimaryIndex, EveryFixtureIndexMatchesItsTable) {
  AM_REQUIRE_FIXTURES();
  int checked = 0;
  for (const std::string& rel : FixtureTables()) {
    TempDir dir;
    fs::path db = CopyFixture(rel, dir.path());
    std::unique_ptr<Table> t;
    ASSERT_TRUE(OpenTable(dir, db.stem().string(), &t, false, kFixturePassword).ok());
    if (t->files().px.empty()) continue;
    SCOPED_TRACE(rel);
    Result r = CheckPrimaryIndex(DefaultFileSystem(), t->files().px, t->header(),
                                 testing_support::DataBlocks(*t));
    EXPECT_TRUE(r.ok()) << r.message();
    ++checked;
  }
  EXPECT_GE(checked, 20);
  // An index whose entry no longer matches its block is out of date.
  TempDir dir;
  CopyFixture("db/ORDERS.DB", dir.path());
  std::unique_ptr<Table> t;
  ASSERT_TRUE(OpenTable(dir, "ORDERS", &t).ok());
  std::vector<BlockSummary> blocks = testing_support::DataBlocks(*t);
  ASSERT_GT(blocks.size(), 1u);
  blocks[1].records = static_cast<std::uint16_t>(blocks[1].records - 1);
  EXPECT_EQ(CheckPrimaryIndex(DefaultFileSystem(), t->files().px, t->header(), blocks).code(),
            Code::kIndexOutOfDate);
}

TEST(Table, DumpsEveryFixture) {
  AM_REQUIRE_FIXTURES();
  for (const std::string& rel : FixtureTables()) {
    SCOPED_TRACE(rel);
    TempDir dir;
    fs::path db = CopyFixture(rel, dir.path());
    std::ostringstream out;
    Result r =
        DumpTable(DefaultFileSystem(), dir.folder(), db.stem().string(), kFixturePassword, out);
    ASSERT_TRUE(r.ok()) << r.message();
  }
}

struct BlobCase {
  const char* table;
  int field;
  std::vector<std::size_t> lengths;
};

TEST(Table, ReadsBlobsOfEveryKind) {
  AM_REQUIRE_FIXTURES();
  const BlobCase cases[] = {
      {"fields/memo.db", 1, {555, 12}},
      {"fields/fmemo.db", 1, {169, 726}},
  };
  for (const BlobCase& bc : cases) {
    SCOPED_TRACE(bc.table);
    TempDir dir;
    fs::path db = CopyFixture(bc.table, dir.path());
    std::unique_ptr<Table> t;
    ASSERT_TRUE(OpenTable(dir, db.stem().string(), &t).ok());
    auto rows = ReadValues(*t);
    ASSERT_EQ(rows.size(), bc.lengths.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(rows[i][static_cast<std::size_t>(bc.field)].text.size(), bc.lengths[i]);
  }
  // The short memo lives in the record; its text is known.
  TempDir dir;
  CopyFixture("fields/memo.db", dir.path());
  std::unique_ptr<Table> t;
  ASSERT_TRUE(OpenTable(dir, "memo", &t).ok());
  EXPECT_EQ(ReadValues(*t)[1][1].text, "01234567890\n");
  // Graphic blobs carry their 8-byte prefix, then a bitmap.
  TempDir gdir;
  CopyFixture("fields/graphic.db", gdir.path());
  ASSERT_TRUE(OpenTable(gdir, "graphic", &t).ok());
  for (const auto& row : ReadValues(*t)) {
    const std::string& g = row[1].text;
    ASSERT_GT(g.size(), 10u);
    EXPECT_EQ(g.substr(0, 4), std::string("\x01\x00\x00\x01", 4));
    EXPECT_EQ(Le32(reinterpret_cast<const std::uint8_t*>(g.data()) + 4), g.size() - 8);
    EXPECT_EQ(g.substr(8, 2), "BM");
  }
}

TEST(Table, EncryptedTablesNeedTheirPassword) {
  AM_REQUIRE_FIXTURES();
  for (const char* rel :
       {"encrypt/encrypted.db", "encrypt/encrypted35.db", "encrypt/encryptedmemo.db"}) {
    SCOPED_TRACE(rel);
    TempDir dir;
    fs::path db = CopyFixture(rel, dir.path());
    std::unique_ptr<Table> t;
    Result r = OpenTable(dir, db.stem().string(), &t);
    EXPECT_EQ(r.code(), Code::kPasswordRequired);
    EXPECT_NE(r.message().find("Password required."), std::string::npos);
    r = OpenTable(dir, db.stem().string(), &t, false, "wrong");
    EXPECT_EQ(r.code(), Code::kInvalidPassword);
    EXPECT_NE(r.message().find("Invalid password given."), std::string::npos);
    ASSERT_TRUE(OpenTable(dir, db.stem().string(), &t, false, kFixturePassword).ok());
    EXPECT_EQ(ReadValues(*t).size(), t->record_count());
  }
  TempDir dir;
  CopyFixture("encrypt/encrypted35.db", dir.path());
  std::unique_ptr<Table> t;
  ASSERT_TRUE(OpenTable(dir, "encrypted35", &t, false, kFixturePassword).ok());
  auto rows = ReadValues(*t);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].text, "Test 1");
}

TEST(Table, FindsFilesWhateverTheirCase) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("fields/memo.db", dir.path());
  fs::rename(dir.path() / "memo.db", dir.path() / "MeMo.Db");
  fs::rename(dir.path() / "memo.mb", dir.path() / "MEMO.MB");
  std::unique_ptr<Table> t;
  Result r = OpenTable(dir, "MEMO", &t);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(ReadValues(*t).size(), 2u);
  t->Close();
  // A second .MB differing only in case is refused, not guessed.
  fs::copy_file(dir.path() / "MEMO.MB", dir.path() / "memo.mb");
  r = OpenTable(dir, "memo", &t);
  EXPECT_EQ(r.code(), Code::kNameNotUnique);
  EXPECT_NE(r.message().find("memo.mb"), std::string::npos);
}

TEST(Table, RefusesBadNamesAndMissingTables) {
  TempDir dir;
  std::unique_ptr<Table> t;
  for (const char* name : {"a/b", "..\\x", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OpenTable(dir, name, &t).code(), Code::kInvalidParameter);
  }
  Result r = OpenTable(dir, "nothere", &t);
  EXPECT_EQ(r.code(), Code::kNoSuchTable);
  EXPECT_NE(r.message().find("Table does not exist."), std::string::npos);
}

TEST(Table, MissingBlobFileIsReported) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("fields/memo.db", dir.path());
  fs::remove(dir.path() / "memo.mb");
  std::unique_ptr<Table> t;
  EXPECT_EQ(OpenTable(dir, "memo", &t).code(), Code::kBlobFileMissing);
}

// Runs `fn` in a child process and returns its exit status.
template <typename Fn>
int InChild(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Table, ExclusiveOpenIsRefusedToASecondProcess) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("fields/long.db", dir.path());
  std::unique_ptr<Table> mine;
  ASSERT_TRUE(OpenTable(dir, "long", &mine, true).ok());
  auto open_in_child = [&](bool exclusive) {
    return InChild([&] {
      std::unique_ptr<Table> t;
      Result r = OpenTable(dir, "long", &t, exclusive);
      if (r.ok()) return 0;
      if (r.code() == Code::kFileBusy && r.message().rfind("Table is busy.", 0) == 0) return 2;
      return 1;
    });
  };
  EXPECT_EQ(open_in_child(true), 2);
  EXPECT_EQ(open_in_child(false), 2);
  mine->Close();
  EXPECT_EQ(open_in_child(true), 0);
  // Shared opens coexist, and keep an exclusive one out.
  ASSERT_TRUE(OpenTable(dir, "long", &mine, false).ok());
  EXPECT_EQ(open_in_child(false), 0);
  EXPECT_EQ(open_in_child(true), 2);
  // Within one process a second open conflicts too.
  std::unique_ptr<Table> other;
  EXPECT_EQ(OpenTable(dir, "long", &other, true).code(), Code::kFileBusy);
}

TEST(Table, ExclusiveOpenRespectsLocksInParadoxLockFiles) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("fields/long.db", dir.path());
  testing_support::WriteBytes(dir.path() / "PDOXUSRS.LCK", std::vector<std::uint8_t>(128, 0));
  std::unique_ptr<Table> t;
  // A stale lock file that nobody holds changes nothing.
  ASSERT_TRUE(OpenTable(dir, "long", &t, true).ok());
  t->Close();
  std::unique_ptr<File> holder;
  ASSERT_TRUE(
      DefaultFileSystem().Open(dir.folder() + "PDOXUSRS.LCK", OpenMode::kReadWrite, &holder).ok());
  ASSERT_TRUE(holder->Lock(LockKind::kExclusive).ok());
  Result r = OpenTable(dir, "long", &t, true);
  EXPECT_EQ(r.code(), Code::kFileBusy) << r.message();
  EXPECT_TRUE(OpenTable(dir, "long", &t, false).ok());  // readers may share the folder
  EXPECT_EQ(ReadBytes(dir.path() / "PDOXUSRS.LCK"), std::vector<std::uint8_t>(128, 0));
}

// An exclusive open holds the lock files it found until it is closed; two
// tables of one folder open exclusively at once share the hold.
TEST(Table, ExclusiveOpenHoldsTheParadoxLockFilesUntilClosed) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("fields/long.db", dir.path());
  std::filesystem::copy_file(dir.path() / "long.db", dir.path() / "other.db");
  testing_support::WriteBytes(dir.path() / "pdoxusrs.lck", std::vector<std::uint8_t>(16, 7));
  const auto range_free = [&] {
    std::unique_ptr<File> program;
    EXPECT_TRUE(DefaultFileSystem()
                    .Open(dir.folder() + "pdoxusrs.lck", OpenMode::kReadWrite, &program)
                    .ok());
    const Result r = program->LockRange(4, 2, LockKind::kShared);
    EXPECT_TRUE(r.ok() || r.code() == Code::kFileBusy) << r.message();
    return r.ok();
  };
  std::unique_ptr<Table> first, second;
  ASSERT_TRUE(OpenTable(dir, "long", &first, true).ok());
  ASSERT_TRUE(OpenTable(dir, "other", &second, true).ok());
  EXPECT_FALSE(range_free());
  first->Close();
  EXPECT_FALSE(range_free());
  second->Close();
  EXPECT_TRUE(range_free());
  ASSERT_TRUE(OpenTable(dir, "long", &first, false).ok());
  EXPECT_TRUE(range_free()) << "a shared open held a lock file";
  EXPECT_EQ(ReadBytes(dir.path() / "pdoxusrs.lck"), std::vector<std::uint8_t>(16, 7));
}

// A chain that jumps back and forth reads in chain order: the runs of
// consecutive blocks read together never hand out a block out of turn.
TEST(Table, ReadsAScatteredBlockChainInChainOrder) {
  TempDir dir;
  const std::vector<FieldDesc> fields = {{"ID", FieldType::kLong, 4},
                                         {"NOME", FieldType::kAlpha, 96}};
  TableHeader header = NewHeader(FileType::kTable, kLevel7, 1, fields, 0, "T.DB");
  TablePaths paths{dir.folder() + "T.DB", "", ""};
  std::unique_ptr<TableWriter> writer;
  ASSERT_TRUE(TableWriter::Create(DefaultFileSystem(), header, nullptr, paths, &writer).ok());
  std::vector<std::uint8_t> record(100, 0);
  constexpr int kBlocks = 60, kPerBlock = 10;  // 100-byte records in 1 KiB blocks
  for (int i = 0; i < kBlocks * kPerBlock; ++i) {
    EncodeLong(i, record.data());
    ASSERT_TRUE(writer->Append(record.data()).ok());
  }
  ASSERT_TRUE(writer->Finish().ok());
  // Chain 1, 3, 2, 4, 5, ..., 40, 60, 59, ..., 41: links rewritten in place.
  std::vector<int> chain = {1, 3, 2};
  for (int b = 4; b <= 40; ++b) chain.push_back(b);
  for (int b = kBlocks; b > 40; --b) chain.push_back(b);
  const fs::path db = dir.path() / "T.DB";
  const auto bytes = ReadBytes(db);
  const std::size_t header_size = bytes[2] | (bytes[3] << 8);
  auto put16 = [&](std::size_t at, int v) {
    PatchByte(db, at, static_cast<std::uint8_t>(v & 0xFF));
    PatchByte(db, at + 1, static_cast<std::uint8_t>(v >> 8));
  };
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const std::size_t at = header_size + static_cast<std::size_t>(chain[k] - 1) * 1024;
    put16(at, k + 1 < chain.size() ? chain[k + 1] : 0);
    put16(at + 2, k > 0 ? chain[k - 1] : 0);
  }
  put16(0x10, chain.back());  // last block
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "T", false, "", &t).ok());
  std::unique_ptr<RecordCursor> cursor;
  ASSERT_TRUE(t->NewCursor(&cursor).ok());
  std::vector<int> expected, seen;
  for (int b : chain)
    for (int k = 0; k < kPerBlock; ++k) expected.push_back((b - 1) * kPerBlock + k);
  bool has = false;
  while (cursor->Next(&has).ok() && has) {
    std::int32_t id = 0;
    ASSERT_TRUE(DecodeLong(cursor->record(), &id));
    seen.push_back(id);
  }
  EXPECT_EQ(seen, expected);
}

// Files that appear after an earlier open of the same folder count at the
// next open: a rewrite's leftovers are recovered before the table is used,
// and a lock file held by another program keeps an exclusive open out.
TEST(Table, FilesThatAppearAfterAnEarlierOpenCount) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("fields/long.db", dir.path());
  std::unique_ptr<Table> t;
  ASSERT_TRUE(OpenTable(dir, "long", &t, true).ok());
  t->Close();
  testing_support::WriteBytes(dir.path() / "long.~DB", std::vector<std::uint8_t>(16, 1));
  ASSERT_TRUE(OpenTable(dir, "long", &t, false).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "long.~DB"));
  t->Close();
  testing_support::WriteBytes(dir.path() / "paradox.lck", std::vector<std::uint8_t>(16, 0));
  std::unique_ptr<File> holder;
  ASSERT_TRUE(
      DefaultFileSystem().Open(dir.folder() + "paradox.lck", OpenMode::kReadWrite, &holder).ok());
  ASSERT_TRUE(holder->Lock(LockKind::kExclusive).ok());
  EXPECT_EQ(OpenTable(dir, "long", &t, true).code(), Code::kFileBusy);
}

// An open handed a look at its family goes by that look: a leftover made
// after it is not seen until the next open looks again. A look at another
// folder's table of that name, or at another table, is not taken: going by
// it would open the wrong file.
TEST(Table, AnOpenGoesByALookOnlyAtItsOwnFamily) {
  AM_REQUIRE_FIXTURES();
  struct Case {
    const char* name;
    bool other_folder;
    const char* looked_at;
    bool taken;
  };
  const Case cases[] = {{"its own family", false, "long", true},
                        {"the same name in another folder", true, "long", false},
                        {"another table", false, "other", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir elsewhere;
    CopyFixture("fields/long.db", dir.path());
    CopyFixture("fields/long.db", elsewhere.path());
    fs::copy_file(dir.path() / "long.db", dir.path() / "other.db");
    FamilyLook look;
    ASSERT_TRUE(FindFamily(DefaultFileSystem(), (c.other_folder ? elsewhere : dir).folder(),
                           c.looked_at, &look.files, &look.listed)
                    .ok());
    testing_support::WriteBytes(dir.path() / "long.~DB", std::vector<std::uint8_t>(16, 1));
    std::unique_ptr<Table> t;
    const Result r = Table::Open(DefaultFileSystem(), dir.folder(), "long", true, {}, &t, &look);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(t->files().db, dir.folder() + "long.db");
    EXPECT_EQ(fs::exists(dir.path() / "long.~DB"), c.taken);
  }
}

// ---- Damaged files -------------------------------------------------------------

struct Damage {
  const char* name;
  const char* fixture;  // family copied
  const char* file;     // file damaged
  std::function<void(const fs::path&)> apply;
  Code open_code;  // kOk: open succeeds, reading fails with read_code
  Code read_code;
};

std::uint16_t HeaderWord(const fs::path& p, std::size_t at) {
  auto bytes = ReadBytes(p);
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

TEST(Table, DamagedFilesGiveClearErrors) {
  AM_REQUIRE_FIXTURES();
  const Damage cases[] = {
      {"truncated header", "fields/memo.db", "memo.db",
       [](const fs::path& p) { testing_support::Truncate(p, 0x40); }, Code::kHeaderCorrupt,
       Code::kOk},
      {"truncated inside the names", "db/ORDERS.DB", "ORDERS.DB",
       [](const fs::path& p) { testing_support::Truncate(p, 0x100); }, Code::kHeaderCorrupt,
       Code::kOk},
      {"truncated blocks", "db/ORDERS.DB", "ORDERS.DB",
       [](const fs::path& p) { testing_support::Truncate(p, HeaderWord(p, 2) + 2048 * 3 + 100); },
       Code::kHeaderCorrupt, Code::kOk},
      {"last block cut", "fields/long.db", "long.db",
       [](const fs::path& p) { testing_support::Truncate(p, HeaderWord(p, 2) + 10); }, Code::kOk,
       Code::kFileCorrupt},
      {"header size too large", "fields/long.db", "long.db",
       [](const fs::path& p) { PatchByte(p, 0x03, 0x7F); }, Code::kHeaderCorrupt, Code::kOk},
      {"header size too small", "fields/long.db", "long.db",
       [](const fs::path& p) {
         PatchByte(p, 0x03, 0x00);
         PatchByte(p, 0x02, 0x20);
       },
       Code::kHeaderCorrupt, Code::kOk},
      {"record size wrong", "fields/long.db", "long.db",
       [](const fs::path& p) { PatchByte(p, 0x00, 0x07); }, Code::kHeaderCorrupt, Code::kOk},
      {"unknown field type", "fields/long.db", "long.db",
       [](const fs::path& p) { PatchByte(p, 0x78, 0x33); }, Code::kHeaderCorrupt, Code::kOk},
      {"record count too large", "fields/long.db", "long.db",
       [](const fs::path& p) { PatchByte(p, 0x08, 0x01); }, Code::kHeaderCorrupt, Code::kOk},
      {"record count too small", "fields/long.db", "long.db",
       [](const fs::path& p) { PatchByte(p, 0x06, 0x01); }, Code::kOk, Code::kFileCorrupt},
      {"block count past the end", "fields/long.db", "long.db",
       [](const fs::path& p) { PatchByte(p, 0x0C, 0x09); }, Code::kHeaderCorrupt, Code::kOk},
      {"next block past the end", "db/ORDERS.DB", "ORDERS.DB",
       [](const fs::path& p) { PatchByte(p, HeaderWord(p, 2), 0xF0); }, Code::kOk,
       Code::kFileCorrupt},
      {"chain loops", "db/ORDERS.DB", "ORDERS.DB",
       [](const fs::path& p) {
         std::uint32_t bs = ReadBytes(p)[5] * 1024u;
         PatchByte(p, HeaderWord(p, 2) + bs, 0x01);  // block 2 points back at block 1
       },
       Code::kOk, Code::kFileCorrupt},
      {"bad records in block", "fields/long.db", "long.db",
       [](const fs::path& p) { PatchByte(p, HeaderWord(p, 2) + 4, 0x03); }, Code::kOk,
       Code::kFileCorrupt},
      {"blob pointer past the end", "fields/memo.db", "memo.mb", nullptr, Code::kOk,
       Code::kMemoCorrupt},
      {"blob file truncated", "fields/memo.db", "memo.mb",
       [](const fs::path& p) { testing_support::Truncate(p, 100); }, Code::kMemoCorrupt, Code::kOk},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    fs::path db = CopyFixture(d.fixture, dir.path());
    fs::path target = dir.path() / d.file;
    if (d.apply) {
      d.apply(target);
    } else {
      // Record 1 of memo.db: Id (4 bytes), then the memo: 240-byte leader and
      // its pointer, whose offset gets a high byte far past the file.
      PatchByte(db, HeaderWord(db, 2) + 6 + 4 + 240 + 3, 0x7F);
    }
    std::unique_ptr<Table> t;
    Result r = OpenTable(dir, db.stem().string(), &t);
    ASSERT_EQ(r.code(), d.open_code) << r.message();
    Result failure = r;
    if (r.ok()) {
      std::unique_ptr<RecordCursor> c;
      ASSERT_TRUE(t->NewCursor(&c).ok());
      bool has = false;
      Value v;
      while ((failure = c->Next(&has)).ok() && has) {
        bool stop = false;
        for (int i = 0; i < static_cast<int>(t->fields().size()) && !stop; ++i)
          if (!(failure = t->ReadValue(c->record(), i, &v)).ok()) stop = true;
        if (stop) break;
      }
      EXPECT_EQ(failure.code(), d.read_code) << failure.message();
    }
    EXPECT_NE(failure.message().find(d.file), std::string::npos) << failure.message();
  }
}

}  // namespace
}  // namespace engine
