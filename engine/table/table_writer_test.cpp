// Writing tables: engine-written families read back by the engine and by
// pxlib, pxlib-written tables read by the engine, new empty tables, and a
// rewrite of a real table that keeps its header bytes and records.
#include "engine/table/table_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/format/coding.h"
#include "engine/format/crypt.h"
#include "engine/io/executor.h"
#include "engine/io/file_system.h"
#include "engine/io/file_system_wrapper.h"
#include "engine/io/overlay_file_system.h"
#include "engine/table/primary_index.h"
#include "engine/table/table.h"
#include "gtest/gtest.h"
#include "testing/pxlib_oracle.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing_support::CopyFixture;
using testing_support::Numbered;
using testing_support::ReadBytes;
using testing_support::TempDir;

FileSystem& Fs() { return DefaultFileSystem(); }

std::vector<FieldDesc> EveryType() {
  return {
      {"Id", FieldType::kLong, 4},      {"Name", FieldType::kAlpha, 20},
      {"Num", FieldType::kNumber, 8},   {"Cash", FieldType::kMoney, 8},
      {"Day", FieldType::kDate, 4},     {"Small", FieldType::kShort, 2},
      {"When", FieldType::kTime, 4},    {"Stamp", FieldType::kTimestamp, 8},
      {"Flag", FieldType::kLogical, 1}, {"Price", FieldType::kBcd, 2},
      {"Raw", FieldType::kBytes, 6},    {"Notes", FieldType::kMemo, 30},
      {"Bin", FieldType::kBlob, 10},    {"Fmt", FieldType::kFmtMemo, 15},
      {"Ole", FieldType::kOle, 10},     {"Pic", FieldType::kGraphic, 12},
      {"Auto", FieldType::kAutoInc, 4},
  };
}

// The value of field `f` in record `i` of the model table; every seventh
// record leaves most fields blank.
Value ModelValue(const FieldDesc& f, int i, int field_index) {
  Value v;
  v.type = f.type;
  v.is_null = field_index > 0 && i % 7 == 3 && f.type != FieldType::kAutoInc;
  if (v.is_null) return v;
  switch (f.type) {
    case FieldType::kAlpha:
      v.text = "name " + std::to_string(i) + (i % 2 ? " \xE7\xE3" : "");
      break;
    case FieldType::kLong:
      v.integer = field_index == 0 ? i * 3 - 600 : i;  // the key, negatives first
      break;
    case FieldType::kAutoInc:
      v.integer = i + 1;
      break;
    case FieldType::kShort:
      v.integer = (i % 2 ? -1 : 1) * (i % 30000);
      break;
    case FieldType::kNumber:
      v.number = (i - 100) * 1.25;
      break;
    case FieldType::kMoney:
      v.number = i * 0.01;
      break;
    case FieldType::kDate:
      v.integer = DaysFromCivil(1990 + i % 40, 1 + i % 12, 1 + i % 28);
      break;
    case FieldType::kTime:
      v.integer = (i * 7919) % kMsPerDay;
      break;
    case FieldType::kTimestamp:
      v.number = static_cast<double>(DaysFromCivil(2020, 2, 1)) * kMsPerDay + i * 1000.0;
      break;
    case FieldType::kLogical:
      v.integer = i % 2;
      break;
    case FieldType::kBcd:
      v.text = (i % 2 ? "-" : "") + std::to_string(i) + "." + std::to_string(10 + i % 90);
      break;
    case FieldType::kBytes:
      v.text = std::string("\x01\x00\x02", 3) + std::to_string(i % 1000);
      v.text.resize(6, '\0');
      break;
    case FieldType::kMemo:
    case FieldType::kBlob:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic: {
      // Sizes that land in the leader, in a shared block and in a block of
      // their own.
      const std::size_t sizes[] = {0, 5, 100, 2048, 3000, 9000};
      std::size_t n = sizes[static_cast<std::size_t>(i + field_index) % 6];
      if (n == 0) {
        v.is_null = true;
        break;
      }
      v.text.resize(n);
      for (std::size_t k = 0; k < n; ++k)
        v.text[k] = static_cast<char>('a' + (k * 31 + static_cast<std::size_t>(i)) % 26);
      break;
    }
  }
  return v;
}

std::string ModelRecord(TableWriter& w, const std::vector<FieldDesc>& fields, int i) {
  std::string rec(static_cast<std::size_t>(RecordWidth(fields)), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(rec.data());
  int offset = 0;
  for (int k = 0; k < static_cast<int>(fields.size()); ++k) {
    const FieldDesc& f = fields[static_cast<std::size_t>(k)];
    Value v = ModelValue(f, i, k);
    if (IsBlob(f.type)) {
      EXPECT_TRUE(w.PutBlob(k, v.text, p).ok());
    } else {
      EXPECT_TRUE(EncodeValue(f, v, p + offset));
    }
    offset += FieldWidth(f);
  }
  return rec;
}

void ExpectModel(const FieldDesc& f, const Value& got, int i, int k) {
  Value want = ModelValue(f, i, k);
  SCOPED_TRACE("record " + std::to_string(i) + " field " + f.name);
  ASSERT_EQ(got.is_null, want.is_null);
  EXPECT_EQ(got.integer, want.integer);
  EXPECT_EQ(got.number, want.number);
  EXPECT_EQ(got.text, want.text);
}

struct WriteCase {
  const char* name;
  int key_fields;
  std::uint8_t level;
  std::uint8_t block_kb;
  bool encrypted;
};

TEST(TableWriter, EngineWrittenTablesReadBackAndPxlibAgrees) {
  const WriteCase cases[] = {
      {"keyed", 1, kLevel7, 2, false},
      {"unkeyed", 0, kLevel5, 4, false},
      {"encrypted keyed", 1, kLevel5, 2, true},
  };
  const int kRecords = 400;
  for (const WriteCase& wc : cases) {
    SCOPED_TRACE(wc.name);
    TempDir dir;
    std::vector<FieldDesc> fields = EveryType();
    TableHeader h = NewHeader(wc.key_fields ? FileType::kKeyedTable : FileType::kTable, wc.level,
                              wc.block_kb, fields, wc.key_fields, "T.DB");
    if (wc.encrypted) h.encryption2 = PasswordChecksum("secret");
    TablePaths paths{dir.folder() + "T.DB", dir.folder() + "T.PX", dir.folder() + "T.MB"};
    std::unique_ptr<TableWriter> w;
    ASSERT_TRUE(TableWriter::Create(Fs(), h, nullptr, paths, &w).ok());
    for (int i = 0; i < kRecords; ++i) {
      std::string rec = ModelRecord(*w, fields, i);
      Result r = w->Append(reinterpret_cast<const std::uint8_t*>(rec.data()));
      ASSERT_TRUE(r.ok()) << r.message();
    }
    ASSERT_TRUE(w->Finish().ok());
    EXPECT_EQ(w->final_header().auto_inc, static_cast<std::uint32_t>(kRecords));

    std::unique_ptr<Table> t;
    Result r = Table::Open(Fs(), dir.folder(), "t", false, wc.encrypted ? "secret" : "", &t);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(t->record_count(), static_cast<std::uint32_t>(kRecords));
    ASSERT_GT(t->header().used_blocks, 10);
    std::unique_ptr<RecordCursor> c;
    ASSERT_TRUE(t->NewCursor(&c).ok());
    bool has = false;
    std::vector<BlockSummary> blocks;
    std::vector<std::vector<Value>> rows;
    for (int i = 0; c->Next(&has).ok() && has; ++i) {
      if (c->slot() == 0) {
        BlockSummary b;
        b.block = c->block();
        b.first_key.assign(reinterpret_cast<const char*>(c->record()), 4);
        blocks.push_back(b);
      }
      ++blocks.back().records;
      std::vector<Value> row;
      for (int k = 0; k < static_cast<int>(fields.size()); ++k) {
        Value v;
        ASSERT_TRUE(t->ReadValue(c->record(), k, &v).ok());
        ExpectModel(fields[static_cast<std::size_t>(k)], v, i, k);
        row.push_back(v);
      }
      rows.push_back(std::move(row));
    }
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRecords));
    if (wc.key_fields) {
      Result pr = CheckPrimaryIndex(Fs(), paths.px, t->header(), blocks);
      EXPECT_TRUE(pr.ok()) << pr.message();
    }
    t->Close();

    // pxlib reads the .DB alone (never the .MB).
    TempDir alone;
    fs::copy_file(paths.db, alone.path() / "T.DB");
    testing_support::PxTable px = testing_support::PxRead((alone.path() / "T.DB").string());
    ASSERT_TRUE(px.ok);
    ASSERT_EQ(px.rows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        const FieldDesc& f = fields[k];
        const testing_support::PxCell& cell = px.rows[i][k];
        const Value& v = rows[i][k];
        SCOPED_TRACE("pxlib record " + std::to_string(i) + " field " + f.name);
        if (IsBlob(f.type)) {
          if (!v.is_null && v.text.size() <= static_cast<std::size_t>(f.size - 10)) {
            EXPECT_EQ(cell.s, v.text);
          }
        } else if (f.type == FieldType::kAlpha || f.type == FieldType::kBytes) {
          EXPECT_EQ(cell.s, v.text);
        } else if (f.type == FieldType::kBcd) {
          EXPECT_EQ(cell.null, v.is_null);
          if (!v.is_null) {
            EXPECT_EQ(cell.s, v.text);
          }
        } else if (f.type == FieldType::kNumber || f.type == FieldType::kMoney ||
                   f.type == FieldType::kTimestamp) {
          EXPECT_EQ(cell.d, v.is_null ? 0.0 : v.number);
        } else if (!v.is_null) {
          EXPECT_FALSE(cell.null);
          EXPECT_EQ(cell.l, v.integer);
        }
      }
    }
    if (wc.key_fields) {
      // pxlib accepts the primary index too.
      pxdoc_t* pindex = PX_new3(testing_support::QuietPxError, nullptr, nullptr, nullptr, nullptr);
      ASSERT_GE(PX_open_file(pindex, paths.px.c_str()), 0);
      EXPECT_EQ(PX_get_num_records(pindex), static_cast<int>(blocks.size()));
      PX_close(pindex);
      PX_delete(pindex);
    }
  }
}

// The POSIX file system, with a say on whether its files work in parallel
// and where its jobs run, failing the n-th data write (0: none) with a full
// disk. The writes of a file that works in parallel arrive on the threads of
// `jobs` when it has any.
class WriteFailingFileSystem : public FileSystemWrapper {
 public:
  WriteFailingFileSystem(bool parallel, int fail_at, Executor& jobs = ThreadExecutor())
      : FileSystemWrapper(PosixFileSystem()), parallel_(parallel), fail_at_(fail_at), jobs_(jobs) {}

  Result Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    std::unique_ptr<File> file;
    ENGINE_RETURN_IF_ERROR(base().Open(path, mode, &file));
    *out = std::make_unique<Failing>(std::move(file), this);
    return Result::Ok();
  }
  bool FilesWorkInParallel() override { return parallel_; }
  bool Schedule(std::function<void()> job) override { return jobs_.Schedule(std::move(job)); }

  int writes() const { return writes_; }
  bool wrote_on_another_thread() const { return other_thread_; }

 private:
  class Failing : public FileWrapper {
   public:
    Failing(std::unique_ptr<File> base, WriteFailingFileSystem* owner)
        : FileWrapper(std::move(base)), owner_(owner) {}
    Result WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
      if (std::this_thread::get_id() != owner_->main_) owner_->other_thread_ = true;
      if (++owner_->writes_ == owner_->fail_at_)
        return Result::Error(Code::kNoDiskSpace, "File: " + path());
      return FileWrapper::WriteAt(offset, buf, n);
    }

   private:
    WriteFailingFileSystem* owner_;
  };

  const bool parallel_;
  const int fail_at_;
  Executor& jobs_;
  const std::thread::id main_ = std::this_thread::get_id();
  std::atomic<int> writes_{0};
  std::atomic<bool> other_thread_{false};
};

// Writes `records` numbered records of 100 bytes into dir/T.DB through `fs`;
// the first failure, or ok.
Result WriteNumbered(FileSystem& fs, const std::string& dir, int records) {
  const std::vector<FieldDesc> fields = {{"N", FieldType::kLong, 4}, {"T", FieldType::kAlpha, 96}};
  const TableHeader h = NewHeader(FileType::kTable, kLevel7, 4, fields, 0, "T.DB");
  std::unique_ptr<BlockFileWriter> w;
  ENGINE_RETURN_IF_ERROR(BlockFileWriter::Create(fs, dir + "T.DB", h, 0, &w));
  std::string rec(100, '\0');
  for (int i = 0; i < records; ++i) {
    EncodeLong(i, reinterpret_cast<std::uint8_t*>(rec.data()));
    std::snprintf(rec.data() + 4, 96, "record %d", i);
    ENGINE_RETURN_IF_ERROR(w->Append(reinterpret_cast<const std::uint8_t*>(rec.data())));
  }
  return w->Finish(nullptr, nullptr);
}

// The writes behind go to the file system's jobs: on threads, run at once
// in the caller's thread, or refused (the writer then writes itself). Each
// way the file holds the same bytes as written in line, and whichever write
// fails, the writer fails.
TEST(BlockFileWriter, WritesBehindWithTheSameBytesAndReportsEveryFailedWrite) {
  // 80,000 records of 100 bytes: eight batches and a part, more than the
  // background writer takes at a time.
  constexpr int kRecords = 80'000;
  TempDir in_line;
  WriteFailingFileSystem sequential(false, 0);
  ASSERT_TRUE(WriteNumbered(sequential, in_line.folder(), kRecords).ok());
  EXPECT_FALSE(sequential.wrote_on_another_thread());
  const std::vector<std::uint8_t> a = ReadBytes(in_line.path() / "T.DB");
  const std::size_t header = Le16(&a[2]);
  struct Case {
    const char* jobs;
    Executor& executor;
    bool threads;
  };
  const Case cases[] = {{"on threads", ThreadExecutor(), true},
                        {"inline", InlineExecutor(), false},
                        {"refused", RefusingExecutor(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    TempDir behind;
    WriteFailingFileSystem parallel(true, 0, c.executor);
    ASSERT_TRUE(WriteNumbered(parallel, behind.folder(), kRecords).ok());
    EXPECT_EQ(parallel.wrote_on_another_thread(), c.threads);
    const std::vector<std::uint8_t> b = ReadBytes(behind.path() / "T.DB");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin() + static_cast<std::ptrdiff_t>(header), a.end(),
                           b.begin() + static_cast<std::ptrdiff_t>(header)));
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Open(Fs(), behind.folder(), "t", false, "", &t).ok());
    EXPECT_EQ(t->record_count(), static_cast<std::uint32_t>(kRecords));
    t->Close();

    const int writes = parallel.writes();
    ASSERT_GE(writes, 4);
    for (int n = 1; n <= writes; ++n) {
      SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
      TempDir dir;
      WriteFailingFileSystem failing(true, n, c.executor);
      Result r = WriteNumbered(failing, dir.folder(), kRecords);
      EXPECT_EQ(r.code(), Code::kNoDiskSpace) << r.message();
    }
  }
}

// The header bytes `path` begins with in `fs`, the update time (0x60)
// zeroed, and the file's size.
std::vector<std::uint8_t> WrittenHead(FileSystem& fs, const std::string& path, std::size_t n,
                                      std::uint64_t* size) {
  std::unique_ptr<File> file;
  std::vector<std::uint8_t> head(n);
  EXPECT_TRUE(fs.Open(path, OpenMode::kRead, &file).ok());
  EXPECT_TRUE(file->Size(size).ok());
  EXPECT_TRUE(file->ReadAt(0, head.data(), n).ok());
  for (std::size_t at = 0x60; at < 0x64 && at < n; ++at) head[at] = 0;
  return head;
}

std::vector<std::uint8_t> WithoutUpdateTime(std::vector<std::uint8_t> raw) {
  for (std::size_t at = 0x60; at < 0x64 && at < raw.size(); ++at) raw[at] = 0;
  return raw;
}

// FinishedHeader and IndexFileHeader give beforehand the header and size
// the writers then write, and refuse what they refuse, at the format's
// limits: a record or key too wide for a block, and 65535 blocks. The
// files go to an overlay that holds only their first 4 KiB, so that 64 MiB
// of blocks cost only their writes' calls.
TEST(BlockFileWriter, FinishedHeaderForetellsWhatTheWritersWrite) {
  TempDir dir;
  const auto alpha = [](const char* name, std::uint8_t size) {
    return FieldDesc{name, FieldType::kAlpha, size};
  };
  // 1 KiB blocks: one record of 965 bytes each; 1020 bytes leave no room.
  struct DataCase {
    std::vector<FieldDesc> fields;
    std::uint32_t records;
  };
  const std::vector<FieldDesc> one_a_block = {alpha("A", 255), alpha("B", 255), alpha("C", 255),
                                              alpha("D", 200)};
  const std::vector<FieldDesc> too_wide = {alpha("A", 255), alpha("B", 255), alpha("C", 255),
                                           alpha("D", 255)};
  const DataCase data_cases[] = {{one_a_block, 0},
                                 {one_a_block, 1},
                                 {one_a_block, 65535},
                                 {one_a_block, 65536},
                                 {too_wide, 1}};
  for (const DataCase& c : data_cases) {
    SCOPED_TRACE(std::to_string(c.fields.back().size) + " " + std::to_string(c.records));
    OverlayFileSystem overlay(Fs());
    overlay.HoldOnly(4096, {});
    const TableHeader h = NewHeader(FileType::kTable, kLevel7, 1, c.fields, 0, "W.DB");
    TableHeader foretold;
    const Result told = BlockFileWriter::FinishedHeader(h, c.records, &foretold);
    std::unique_ptr<BlockFileWriter> w;
    Result r = BlockFileWriter::Create(overlay, dir.folder() + "W.DB", h, 0, &w);
    const std::vector<std::uint8_t> record(static_cast<std::size_t>(RecordWidth(c.fields)), 'r');
    for (std::uint32_t i = 0; r.ok() && i < c.records; ++i) r = w->Append(record.data());
    if (r.ok()) r = w->Finish(nullptr, nullptr);
    EXPECT_EQ(told.ok(), r.ok()) << r.message();
    if (!r.ok()) continue;
    std::uint64_t size = 0;
    EXPECT_EQ(WrittenHead(overlay, dir.folder() + "W.DB", foretold.raw.size(), &size),
              WithoutUpdateTime(foretold.raw));
    EXPECT_EQ(size, foretold.raw.size() + std::uint64_t{foretold.used_blocks} * 1024);
  }

  // Index entries of 300 bytes: two a block (one left free); 361 bytes
  // leave a tree no room.
  const std::vector<FieldDesc> two_a_block = {alpha("", 255), alpha("", 39)};
  const std::vector<FieldDesc> wide_key = {alpha("", 255), alpha("", 100)};
  const TableHeader y = NewHeader(FileType::kPrimaryIndex, kLevel7, 1, two_a_block, 0, "W.PX");
  std::size_t most = 0;
  TableHeader ignored;
  for (std::size_t n = 60000; n < 70000; ++n)
    if (IndexFileHeader(y, n, "W.PX", &ignored).ok()) most = n;
  ASSERT_GT(most, 60000u);
  ASSERT_LT(most, 69999u) << "the limit lies in the range searched";
  struct IndexCase {
    TableHeader header;
    std::size_t leaves;
  };
  const IndexCase index_cases[] = {
      {y, 0},        {y, 2},
      {y, 3},        {y, most},
      {y, most + 1}, {NewHeader(FileType::kPrimaryIndex, kLevel7, 1, wide_key, 0, "W.PX"), 1}};
  for (const IndexCase& c : index_cases) {
    SCOPED_TRACE(std::to_string(c.header.fields.back().size) + " " + std::to_string(c.leaves));
    OverlayFileSystem overlay(Fs());
    overlay.HoldOnly(4096, {});
    const std::vector<IndexEntry> leaves(
        c.leaves,
        IndexEntry{std::string(static_cast<std::size_t>(RecordWidth(c.header.fields)), 'k'), 1, 1});
    TableHeader foretold;
    const Result told = IndexFileHeader(c.header, c.leaves, "W.PX", &foretold);
    const Result r = WriteIndexFile(overlay, dir.folder() + "W.PX", c.header, leaves);
    EXPECT_EQ(told.ok(), r.ok()) << r.message();
    if (!r.ok()) continue;
    std::uint64_t size = 0;
    EXPECT_EQ(WrittenHead(overlay, dir.folder() + "W.PX", foretold.raw.size(), &size),
              WithoutUpdateTime(foretold.raw));
    EXPECT_EQ(size, foretold.raw.size() + std::uint64_t{foretold.used_blocks} * 1024);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TableWriter, KeyedRecordsMustComeInKeyOrder) {
  TempDir dir;
  std::vector<FieldDesc> fields = {{"K", FieldType::kShort, 2}, {"V", FieldType::kAlpha, 4}};
  TableHeader h = NewHeader(FileType::kKeyedTable, kLevel4, 2, fields, 1, "K.DB");
  TablePaths paths{dir.folder() + "K.DB", dir.folder() + "K.PX", ""};
  std::unique_ptr<TableWriter> w;
  ASSERT_TRUE(TableWriter::Create(Fs(), h, nullptr, paths, &w).ok());
  std::uint8_t rec[6] = {};
  EncodeShort(5, rec);
  ASSERT_TRUE(w->Append(rec).ok());
  EXPECT_EQ(w->Append(rec).code(), Code::kKeyViolation);
  EncodeShort(4, rec);
  EXPECT_EQ(w->Append(rec).code(), Code::kInvalidParameter);
  w.reset();  // never finished: nothing is left behind
  EXPECT_FALSE(fs::exists(paths.db));
  EXPECT_FALSE(fs::exists(paths.px));
}

// Records built in place, committed in pieces of every size up to a whole
// block, make the same files as records appended one by one (the header's
// update time aside): autoincrement values raise the header's, the .PX
// holds the same first keys, and the key order is checked as Append checks
// it. Read back a block of records at a time, they come in their order.
TEST(TableWriter, RecordsBuiltInPlaceMatchAppendedOnes) {
  constexpr int kRecords = 5'000;  // 1 KiB blocks of 14 records
  const std::vector<FieldDesc> fields = {
      {"K", FieldType::kLong, 4}, {"A", FieldType::kAutoInc, 4}, {"T", FieldType::kAlpha, 60}};
  const TableHeader h = NewHeader(FileType::kKeyedTable, kLevel7, 1, fields, 1, "T.DB");
  auto record = [](int i, std::uint8_t* out) {
    std::memset(out, 0, 68);
    EncodeLong(i + 1, out);
    EncodeLong(2 * i + 1, out + 4);
    std::snprintf(reinterpret_cast<char*>(out) + 8, 60, "record %d", i);
  };
  TempDir dir;
  auto write = [&](const std::string& stem, bool in_place) {
    TablePaths paths{dir.folder() + stem + ".DB", dir.folder() + stem + ".PX", ""};
    std::unique_ptr<TableWriter> w;
    ASSERT_TRUE(TableWriter::Create(Fs(), h, nullptr, paths, &w).ok());
    for (int i = 0, piece = 1; i < kRecords;) {
      if (!in_place) {
        std::uint8_t rec[68];
        record(i++, rec);
        ASSERT_TRUE(w->Append(rec).ok());
        continue;
      }
      std::uint8_t* room = nullptr;
      std::size_t fit = 0;
      ASSERT_TRUE(w->Room(&room, &fit).ok());
      ASSERT_GE(fit, 1u);
      const std::size_t n =
          std::min<std::size_t>({fit, std::size_t(piece), std::size_t(kRecords - i)});
      for (std::size_t k = 0; k < n; ++k) record(i + static_cast<int>(k), room + k * 68);
      ASSERT_TRUE(w->Commit(n).ok());
      i += static_cast<int>(n);
      piece = piece % 16 + 1;
    }
    ASSERT_TRUE(w->Finish().ok());
    EXPECT_EQ(w->final_header().auto_inc, static_cast<std::uint32_t>(2 * kRecords - 1));
  };
  write("APPENDED", false);
  write("BUILT", true);
  std::vector<std::uint8_t> a = ReadBytes(dir.path() / "APPENDED.DB");
  std::vector<std::uint8_t> b = ReadBytes(dir.path() / "BUILT.DB");
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t at = 0x60; at < 0x64; ++at) a[at] = b[at] = 0;  // update time
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(ReadBytes(dir.path() / "APPENDED.PX") == ReadBytes(dir.path() / "BUILT.PX"));

  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::Open(Fs(), dir.folder(), "BUILT", false, "", &t).ok());
  std::unique_ptr<RecordCursor> c;
  ASSERT_TRUE(t->NewCursor(&c).ok());
  bool has = false;
  ASSERT_TRUE(c->Next(&has).ok() && has);  // the rest of the first block comes next
  int seen = 1;
  for (;;) {
    const std::uint8_t* records = nullptr;
    int count = 0;
    ASSERT_TRUE(c->NextRecords(&records, &count).ok());
    if (count == 0) break;
    for (int k = 0; k < count; ++k) {
      std::uint8_t expected[68];
      record(seen + k, expected);
      ASSERT_EQ(std::memcmp(records + k * 68, expected, 68), 0) << "record " << seen + k;
    }
    seen += count;
  }
  EXPECT_EQ(seen, kRecords);
  t->Close();

  TablePaths paths{dir.folder() + "K.DB", dir.folder() + "K.PX", ""};
  std::unique_ptr<TableWriter> w;
  ASSERT_TRUE(TableWriter::Create(Fs(), h, nullptr, paths, &w).ok());
  std::uint8_t* room = nullptr;
  std::size_t fit = 0;
  ASSERT_TRUE(w->Room(&room, &fit).ok() && fit >= 2);
  record(7, room);
  record(7, room + 68);
  EXPECT_EQ(w->Commit(2).code(), Code::kKeyViolation);
}

// Records committed from the writer's room are checked for key order as
// appended ones are, within one commit and across two: a key of two fields
// (12 bytes) that differs in its first eight bytes or only after them.
TEST(TableWriter, CommittedRecordsOutOfKeyOrderAreRefused) {
  const std::vector<FieldDesc> fields = {
      {"A", FieldType::kAlpha, 8}, {"B", FieldType::kLong, 4}, {"T", FieldType::kAlpha, 4}};
  const TableHeader h = NewHeader(FileType::kKeyedTable, kLevel7, 1, fields, 2, "T.DB");
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> first, second;  // commits of (A, B)
    Code code;
  };
  const Case cases[] = {
      {"ascending", {{"ab", 1}, {"ab", 2}, {"b", 0}}, {{"ba", 0}, {"ba", 9}}, Code::kOk},
      {"lower in the first bytes", {{"b", 1}, {"a", 2}}, {}, Code::kInvalidParameter},
      {"lower after eight bytes", {{"abcdefgh", 2}, {"abcdefgh", 1}}, {}, Code::kInvalidParameter},
      {"equal", {{"abcdefgh", 3}, {"abcdefgh", 3}}, {}, Code::kKeyViolation},
      {"lower than the commit before", {{"b", 1}}, {{"a", 5}}, Code::kInvalidParameter},
      {"equal to the commit before", {{"abcdefgh", 1}}, {{"abcdefgh", 1}}, Code::kKeyViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TablePaths paths{dir.folder() + "T.DB", dir.folder() + "T.PX", ""};
    std::unique_ptr<TableWriter> w;
    ASSERT_TRUE(TableWriter::Create(Fs(), h, nullptr, paths, &w).ok());
    Result r = Result::Ok();
    for (const auto* commit : {&c.first, &c.second}) {
      if (commit->empty() || !r.ok()) continue;
      std::uint8_t* room = nullptr;
      std::size_t fit = 0;
      ASSERT_TRUE(w->Room(&room, &fit).ok());
      ASSERT_GE(fit, commit->size());
      for (std::size_t i = 0; i < commit->size(); ++i) {
        std::uint8_t* record = room + 16 * i;
        std::memset(record, 0, 16);
        std::memcpy(record, (*commit)[i].first, std::strlen((*commit)[i].first));
        EncodeLong((*commit)[i].second, record + 8);
      }
      r = w->Commit(commit->size());
    }
    EXPECT_EQ(r.code(), c.code);
  }
}

// Writes a small table with pxlib and returns the path of its .DB.
std::string PxlibWrite(const TempDir& dir, int records) {
  // pxlib takes ownership of the field array and its names.
  auto* f = static_cast<pxfield_t*>(std::malloc(6 * sizeof(pxfield_t)));
  const char* names[6] = {"A", "N", "S", "I", "D", "L"};
  const char types[6] = {pxfAlpha, pxfNumber, pxfShort, pxfLong, pxfDate, pxfLogical};
  const int lens[6] = {12, 8, 2, 4, 4, 1};
  for (int i = 0; i < 6; ++i) {
    f[i].px_fname = strdup(names[i]);
    f[i].px_ftype = types[i];
    f[i].px_flen = lens[i];
    f[i].px_fdc = 0;
  }
  std::string path = dir.folder() + "pxw.db";
  pxdoc_t* doc = PX_new3(testing_support::QuietPxError, nullptr, nullptr, nullptr, nullptr);
  if (PX_create_file(doc, f, 6, path.c_str(), pxfFileTypNonIndexDB) < 0) return {};
  std::vector<char> rec(31);
  for (int i = 0; i < records; ++i) {
    std::fill(rec.begin(), rec.end(), 0);
    std::string a = "row" + std::to_string(i);
    PX_put_data_alpha(doc, rec.data(), 12, a.data());
    PX_put_data_double(doc, rec.data() + 12, 8, i * 0.5 - 3);
    PX_put_data_short(doc, rec.data() + 20, 2, static_cast<short>(i - 50));
    PX_put_data_long(doc, rec.data() + 22, 4, i * 1000);
    PX_put_data_long(doc, rec.data() + 26, 4, DaysFromCivil(2000, 1, 1) + i);
    PX_put_data_byte(doc, rec.data() + 30, 1, static_cast<char>(i % 2 ? 0x81 : 0x80));
    PX_put_record(doc, rec.data());
  }
  PX_close(doc);
  PX_delete(doc);
  return path;
}

TEST(TableWriter, PxlibWrittenTablesReadIdentically) {
  TempDir dir;
  const int kRecords = 700;
  ASSERT_FALSE(PxlibWrite(dir, kRecords).empty());
  std::unique_ptr<Table> t;
  Result r = Table::Open(Fs(), dir.folder(), "pxw", false, "", &t);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(t->record_count(), static_cast<std::uint32_t>(kRecords));
  std::unique_ptr<RecordCursor> c;
  ASSERT_TRUE(t->NewCursor(&c).ok());
  bool has = false;
  int i = 0;
  for (; c->Next(&has).ok() && has; ++i) {
    Value v[6];
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(t->ReadValue(c->record(), k, &v[k]).ok());
    EXPECT_EQ(v[0].text, "row" + std::to_string(i));
    EXPECT_EQ(v[1].number, i * 0.5 - 3);
    EXPECT_EQ(v[2].integer, i - 50);
    EXPECT_EQ(v[3].integer, i * 1000);
    EXPECT_EQ(v[4].integer, DaysFromCivil(2000, 1, 1) + i);
    EXPECT_EQ(v[5].integer, i % 2);
  }
  EXPECT_EQ(i, kRecords);
}

TEST(CreateTable, MakesAnEmptyFamilyOthersOpen) {
  TempDir dir;
  TableSchema s;
  s.fields = {{"Codigo", FieldType::kLong, 4},
              {"Nome", FieldType::kAlpha, 40},
              {"Obs", FieldType::kMemo, 20}};
  s.key_fields = 1;
  ASSERT_TRUE(CreateTable(Fs(), dir.folder(), "CLIENTES", s).ok());
  EXPECT_TRUE(fs::exists(dir.path() / "CLIENTES.DB"));
  EXPECT_TRUE(fs::exists(dir.path() / "CLIENTES.PX"));
  EXPECT_TRUE(fs::exists(dir.path() / "CLIENTES.MB"));
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::Open(Fs(), dir.folder(), "clientes", true, "", &t).ok());
  EXPECT_EQ(t->record_count(), 0u);
  EXPECT_EQ(t->file_version(), kLevel5);  // Long needs level 5
  EXPECT_EQ(t->block_size(), 2048u);
  EXPECT_EQ(t->fields(), s.fields);
  t->Close();
  fs::remove(dir.path() / "CLIENTES.MB");
  testing_support::PxTable px = testing_support::PxRead(dir.folder() + "CLIENTES.DB");
  EXPECT_TRUE(px.ok);
  EXPECT_TRUE(px.rows.empty());
  EXPECT_EQ(CreateTable(Fs(), dir.folder(), "clientes", s).code(), Code::kTableExists);
}

TEST(CreateTable, RefusesSchemasTheFormatCannotHold) {
  struct Case {
    const char* name;
    std::vector<FieldDesc> fields;
    int key_fields;
    std::uint8_t level;
    Code code;
  };
  const Case cases[] = {
      {"no field", {}, 0, 0, Code::kFieldLimit},
      {"empty name", {{"", FieldType::kAlpha, 5}}, 0, 0, Code::kInvalidFieldName},
      {"same name",
       {{"a", FieldType::kAlpha, 5}, {"A", FieldType::kShort, 2}},
       0,
       0,
       Code::kNameNotUnique},
      {"alpha too long", {{"a", FieldType::kAlpha, 0}}, 0, 0, Code::kInvalidFieldDesc},
      {"memo without leader", {{"m", FieldType::kMemo, 10}}, 0, 0, Code::kInvalidFieldDesc},
      {"blob in key", {{"m", FieldType::kMemo, 20}}, 1, 0, Code::kInvalidFieldDesc},
      {"type above level", {{"i", FieldType::kLong, 4}}, 0, kLevel4, Code::kInvalidFieldType},
      {"record too big", {}, 0, 0, Code::kRecordTooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TableSchema s;
    s.fields = c.fields;
    if (c.code == Code::kRecordTooBig)
      for (int i = 0; i < 130; ++i) s.fields.push_back({Numbered("f", i), FieldType::kAlpha, 255});
    s.key_fields = c.key_fields;
    s.file_version = c.level;
    EXPECT_EQ(CreateTable(Fs(), dir.folder(), "T", s).code(), c.code);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // Wide records get a larger block (and the level that allows it).
  TempDir dir;
  TableSchema wide;
  for (int i = 0; i < 40; ++i) wide.fields.push_back({Numbered("f", i), FieldType::kAlpha, 255});
  ASSERT_TRUE(CreateTable(Fs(), dir.folder(), "W", wide).ok());
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::Open(Fs(), dir.folder(), "W", false, "", &t).ok());
  EXPECT_EQ(t->block_size(), 16384u);
  EXPECT_EQ(t->file_version(), kLevel7);
}

TEST(TableWriter, RewriteKeepsHeaderBytesAndRecords) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("db/CUSTOMER.DB", dir.path());
  std::unique_ptr<Table> old;
  ASSERT_TRUE(Table::Open(Fs(), dir.folder(), "CUSTOMER", true, "", &old).ok());
  std::vector<std::uint8_t> px_bytes = ReadBytes(dir.path() / "CUSTOMER.PX");
  TableHeader px_template;
  ASSERT_TRUE(
      DecodeHeader("CUSTOMER.PX", px_bytes.data(), px_bytes.size(), px_bytes.size(), &px_template)
          .ok());
  TablePaths paths{dir.folder() + "new.DB", dir.folder() + "new.PX", dir.folder() + "new.MB"};
  std::unique_ptr<TableWriter> w;
  ASSERT_TRUE(TableWriter::Create(Fs(), old->header(), &px_template, paths, &w).ok());
  std::unique_ptr<RecordCursor> c;
  ASSERT_TRUE(old->NewCursor(&c).ok());
  bool has = false;
  std::vector<std::vector<Value>> before;
  while (c->Next(&has).ok() && has) {
    std::string rec(reinterpret_cast<const char*>(c->record()), old->record_size());
    std::vector<Value> row;
    for (int k = 0; k < static_cast<int>(old->fields().size()); ++k) {
      Value v;
      ASSERT_TRUE(old->ReadValue(c->record(), k, &v).ok());
      if (IsBlob(old->fields()[static_cast<std::size_t>(k)].type)) {
        ASSERT_TRUE(w->PutBlob(k, v.text, reinterpret_cast<std::uint8_t*>(rec.data())).ok());
      }
      row.push_back(v);
    }
    before.push_back(row);
    ASSERT_TRUE(w->Append(reinterpret_cast<const std::uint8_t*>(rec.data())).ok());
  }
  ASSERT_TRUE(w->Finish().ok());
  std::vector<std::uint8_t> a = ReadBytes(dir.path() / "CUSTOMER.DB");
  std::vector<std::uint8_t> b = ReadBytes(paths.db);
  // Bytes the engine does not interpret, and the sort order name, survive.
  for (std::size_t at : {0x12u, 0x16u, 0x29u, 0x2Du, 0x2Eu, 0x38u, 0x3Eu, 0x3Fu, 0x49u, 0x55u,
                         0x56u, 0x5Cu, 0x64u, 0x6Au, 0x6Bu, 0x6Cu, 0x6Du, 0x70u, 0x72u})
    EXPECT_EQ(a[at], b[at]) << "offset " << at;
  std::size_t real = a[0x51] | (a[0x52] << 8);
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 0x78, a.begin() + 0x8C),
            std::vector<std::uint8_t>(b.begin() + 0x78, b.begin() + 0x8C));  // descriptors
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 0xB8, a.begin() + static_cast<long>(real)),
            std::vector<std::uint8_t>(b.begin() + 0xB8, b.begin() + static_cast<long>(real)));
  old->Close();
  // The copy reads back with the same values.
  fs::rename(paths.db, dir.path() / "COPY.DB");
  fs::rename(paths.px, dir.path() / "COPY.PX");
  fs::rename(paths.mb, dir.path() / "COPY.MB");
  std::unique_ptr<Table> copy;
  ASSERT_TRUE(Table::Open(Fs(), dir.folder(), "COPY", false, "", &copy).ok());
  ASSERT_TRUE(copy->NewCursor(&c).ok());
  std::size_t i = 0;
  for (; c->Next(&has).ok() && has; ++i) {
    for (int k = 0; k < static_cast<int>(copy->fields().size()); ++k) {
      Value v;
      ASSERT_TRUE(copy->ReadValue(c->record(), k, &v).ok());
      EXPECT_EQ(v.text, before[i][static_cast<std::size_t>(k)].text);
      EXPECT_EQ(v.integer, before[i][static_cast<std::size_t>(k)].integer);
      EXPECT_EQ(v.number, before[i][static_cast<std::size_t>(k)].number);
    }
  }
  EXPECT_EQ(i, before.size());
}

}  // namespace
}  // namespace engine
