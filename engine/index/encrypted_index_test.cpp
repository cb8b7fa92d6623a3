// Index files of encrypted tables: written encrypted with the table's
// checksum, and read in either form, each file by its own header value.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/crypt.h"
#include "engine/format/header.h"
#include "engine/index/index_internal.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/table/primary_index.h"
#include "engine/table/table.h"
#include "testing/pxlib_oracle.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

FileSystem& Fs() { return DefaultFileSystem(); }

constexpr char kPassword[] = "segredo";

// A keyed level-7 table T of 300 records with a secondary index on NOME,
// encrypted with `password` unless it is empty.
void MakeIndexedTable(const TempDir& dir, const std::string& password) {
  testing_support::TableSpec spec{
      "T", {{"ID", FieldType::kLong, 4}, {"NOME", FieldType::kAlpha, 12}}, 1, {}};
  for (int i = 1; i <= 300; ++i)
    spec.rows.push_back({std::to_string(i), "Nome " + std::to_string(1000 - i)});
  spec.password = password;
  ASSERT_TRUE(testing_support::WriteTable(dir.folder(), spec).ok());
  std::unique_ptr<Table> table;
  ASSERT_TRUE(Table::Open(Fs(), dir.folder(), "T", true, password, &table).ok());
  IndexDefinition nome;
  nome.name = "NOME";
  nome.fields = {2};
  const Result r = CreateSecondaryIndex(Fs(), *table, nome);
  ASSERT_TRUE(r.ok()) << r.message();
}

struct IndexView {
  TableHeader px, x, y;
  std::vector<IndexEntry> px_leaves, y_leaves;
  std::vector<std::string> x_records;
  std::vector<std::uint8_t> px_block1, x_block1;  // as stored
};

IndexView Read(const TempDir& dir) {
  IndexView v;
  const std::string px = dir.folder() + "T.PX";
  EXPECT_TRUE(ReadIndexFile(Fs(), px, &v.px, &v.px_leaves).ok());
  std::vector<SecondaryIndexFiles> indexes;
  EXPECT_TRUE(FindSecondaryIndexes(Fs(), dir.folder(), "T", &indexes).ok());
  EXPECT_EQ(indexes.size(), 1u);
  if (indexes.empty()) return v;
  const Result walked = index_internal::WalkXFile(
      Fs(), indexes[0].x_path, &v.x, 0,
      [&](const std::uint8_t* record, std::uint16_t) {
        v.x_records.emplace_back(reinterpret_cast<const char*>(record), v.x.record_size);
        return Result::Ok();
      },
      nullptr);
  EXPECT_TRUE(walked.ok()) << walked.message();
  EXPECT_TRUE(ReadIndexFile(Fs(), indexes[0].y_path, &v.y, &v.y_leaves).ok());
  const auto block1 = [](const std::string& path, const TableHeader& h) {
    const std::vector<std::uint8_t> bytes = testing_support::ReadBytes(path);
    return std::vector<std::uint8_t>(bytes.begin() + h.header_size,
                                     bytes.begin() + h.header_size + h.block_size());
  };
  v.px_block1 = block1(px, v.px);
  v.x_block1 = block1(indexes[0].x_path, v.x);
  return v;
}

bool SameEntries(const std::vector<IndexEntry>& a, const std::vector<IndexEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].child != b[i].child || a[i].count != b[i].count) return false;
  return true;
}

TEST(EncryptedIndexes, EveryIndexFileOfAnEncryptedTableIsEncryptedWithItsChecksum) {
  TempDir plain_dir, secret_dir;
  MakeIndexedTable(plain_dir, "");
  MakeIndexedTable(secret_dir, kPassword);
  const IndexView plain = Read(plain_dir);
  const IndexView secret = Read(secret_dir);
  const std::uint32_t checksum = PasswordChecksum(kPassword);

  // The same entries once decrypted ...
  ASSERT_GT(plain.px_leaves.size(), 1u);
  EXPECT_TRUE(SameEntries(secret.px_leaves, plain.px_leaves));
  ASSERT_EQ(plain.x_records.size(), 300u);
  EXPECT_EQ(secret.x_records, plain.x_records);
  EXPECT_TRUE(SameEntries(secret.y_leaves, plain.y_leaves));
  // ... stored encrypted, each file naming the checksum where its kind keeps it.
  EXPECT_EQ(plain.px.encryption1, 0u);
  EXPECT_EQ(plain.x.checksum(), 0u);
  EXPECT_EQ(plain.y.encryption1, 0u);
  EXPECT_EQ(secret.px.encryption1, checksum);
  EXPECT_EQ(secret.x.encryption1, 0xFF00FF00u);
  EXPECT_EQ(secret.x.encryption2, checksum);
  EXPECT_EQ(secret.y.encryption1, checksum);
  EXPECT_NE(secret.px_block1, plain.px_block1);
  EXPECT_NE(secret.x_block1, plain.x_block1);
  std::vector<std::uint8_t> decrypted = secret.px_block1;
  DecryptDbBlock(decrypted.data(), decrypted.size(), checksum, 1);
  EXPECT_EQ(decrypted, plain.px_block1);

  Result r = CheckSecondaryIndexes(Fs(), secret_dir.folder(), "T", kPassword);
  EXPECT_TRUE(r.ok()) << r.message();
  // pxlib decrypts each index file by its own header and reads the same keys.
  for (const char* file : {"T.PX", "T.X02"}) {
    SCOPED_TRACE(file);
    const testing_support::PxTable a = testing_support::PxRead(plain_dir.folder() + file);
    const testing_support::PxTable b = testing_support::PxRead(secret_dir.folder() + file);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
      EXPECT_EQ(a.rows[i][0].l, b.rows[i][0].l);
      EXPECT_EQ(a.rows[i][0].s, b.rows[i][0].s);
    }
  }
}

TEST(EncryptedIndexes, UnencryptedIndexFilesOfAnEncryptedTableAreReadAndRewrittenEncrypted) {
  // Paradox software often leaves an encrypted table's index files
  // unencrypted: the same index files in plain form, beside the encrypted .DB.
  TempDir plain_dir, secret_dir;
  MakeIndexedTable(plain_dir, "");
  MakeIndexedTable(secret_dir, kPassword);
  for (const char* file : {"T.PX", "T.X02", "T.Y02"})
    fs::copy_file(plain_dir.path() / file, secret_dir.path() / file,
                  fs::copy_options::overwrite_existing);
  Result r = CheckSecondaryIndexes(Fs(), secret_dir.folder(), "T", kPassword);
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Read(secret_dir).px.encryption1, 0u);

  // A restructure keeps every record and writes the indexes encrypted.
  RestructureField id{FieldOp::kNoop, 1, "", 0, 0, 0, 0};
  RestructureField nome{FieldOp::kNoop, 2, "", 0, 0, 0, 0};
  RestructureField added{FieldOp::kAdd, 0, "OBS", 0x101, 0, 5, 0};
  r = RestructureTable(Fs(), secret_dir.folder(), "T", {id, nome, added}, kPassword);
  ASSERT_TRUE(r.ok()) << r.message();
  r = CheckSecondaryIndexes(Fs(), secret_dir.folder(), "T", kPassword);
  EXPECT_TRUE(r.ok()) << r.message();
  const IndexView after = Read(secret_dir);
  const std::uint32_t checksum = PasswordChecksum(kPassword);
  EXPECT_EQ(after.px.encryption1, checksum);
  EXPECT_EQ(after.x.encryption2, checksum);
  EXPECT_EQ(after.y.encryption1, checksum);
  EXPECT_EQ(after.x_records.size(), 300u);
  std::unique_ptr<Table> table;
  ASSERT_TRUE(Table::Open(Fs(), secret_dir.folder(), "T", false, kPassword, &table).ok());
  EXPECT_EQ(table->record_count(), 300u);
}

}  // namespace
}  // namespace engine
