// Secondary indexes in the order Paradox software gives them: the table's
// sort order, case-insensitive values upper-cased; checked on tables made
// here against orders the Firebird oracle gives for the same words, and on
// the real indexes of the fixtures, which a rebuild must give back as they
// were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/block.h"
#include "engine/format/code_page.h"
#include "engine/format/collation.h"
#include "engine/format/header.h"
#include "engine/index/index_internal.h"
#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/tools/verify.h"
#include "testing/restructure_request.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"

namespace engine {
namespace {

using testing_support::TempDir;

// The X keys (indexed fields and primary key) of X file `path`, in chain
// order.
std::vector<std::string> XKeys(const std::string& path) {
  TableHeader x;
  {
    std::unique_ptr<File> file;
    EXPECT_TRUE(DefaultFileSystem().Open(path, OpenMode::kRead, &file).ok()) << path;
    if (file == nullptr || !ReadHeader(*file, &x).ok()) return {};
  }
  const std::size_t key_width = x.record_size - 2;  // all but "Blk Num"
  std::vector<std::string> keys;
  const Result r = index_internal::WalkXFile(
      DefaultFileSystem(), path, &x, key_width,
      [&](const std::uint8_t* record, std::uint16_t) {
        keys.emplace_back(reinterpret_cast<const char*>(record), key_width);
        return Result::Ok();
      },
      nullptr);
  EXPECT_TRUE(r.ok()) << r.message();
  return keys;
}

// The first `width` bytes of each key, up to their NUL, as UTF-8.
std::vector<std::string> Values(const std::vector<std::string>& keys, std::size_t width,
                                std::uint16_t code_page) {
  std::vector<std::string> values;
  for (const std::string& key : keys) {
    const std::string value = key.substr(0, width);
    values.push_back(CodePageToUtf8(code_page, value.substr(0, value.find('\0'))));
  }
  return values;
}

std::vector<std::string> Upper(std::vector<std::string> words) {
  for (std::string& w : words) {
    std::string upper;
    for (std::size_t i = 0; i < w.size(); ++i) {
      // The accented letters of these words are two UTF-8 bytes, C3 xx;
      // their capitals are C3 (xx - 0x20).
      const unsigned char c = static_cast<unsigned char>(w[i]);
      if (c >= 'a' && c <= 'z') {
        upper += static_cast<char>(c - 32);
      } else if (c == 0xC3 && i + 1 < w.size()) {
        upper += w[i];
        const unsigned char next = static_cast<unsigned char>(w[++i]);
        upper += static_cast<char>(next >= 0xA0 ? next - 0x20 : next);
      } else {
        upper += w[i];
      }
    }
    w = upper;
  }
  return words;
}

// Words of the fact sheet's reproduction, and the order Firebird's
// PXW_INTL and PXW_INTL850 give them (the same for these words).
const std::vector<std::string> kWords = {
    "abade", "Abade",           "ábaco", "Zebra", "zebu",  "Éden",
    "eden",  "Ânsia",           "ação",  "Acre",  "Bahia", "São Paulo",
    "Ótimo", "Caracteristicas", "CEP",   "óleo"};
const std::vector<std::string> kDictionaryOrder = {
    "ábaco", "abade", "Abade", "ação", "Acre",  "Ânsia",     "Bahia", "Caracteristicas",
    "CEP",   "eden",  "Éden",  "óleo", "Ótimo", "São Paulo", "Zebra", "zebu"};

TEST(IndexOrder, NewIndexesFollowTheTableSortOrder) {
  struct Case {
    const char* sort_order;
    std::uint8_t id;
    std::uint16_t code_page;
    bool dictionary;
  };
  for (const Case& c : {Case{"ANSIINTL", 0x62, 1252, true}, Case{"intl850", 0x54, 850, true},
                        Case{"ascii", 0x00, 850, false}}) {
    SCOPED_TRACE(c.sort_order);
    TempDir dir;
    testing_support::TableSpec spec;
    spec.name = "T";
    spec.fields = {{"ID", FieldType::kLong, 4}, {"NOME", FieldType::kAlpha, 20}};
    spec.key_fields = 1;
    spec.code_page = c.code_page;
    spec.sort_order = c.id;
    spec.sort_order_name = c.sort_order;
    for (std::size_t i = 0; i < kWords.size(); ++i) {
      std::string text;
      ASSERT_TRUE(Utf8ToCodePage(c.code_page, kWords[i], &text));
      spec.rows.push_back({std::to_string(i + 1), text});
    }
    ASSERT_TRUE(testing_support::WriteTable(dir.folder(), spec).ok());
    IndexDefinition sensitive{"NOME", {2}, false, false, false};
    IndexDefinition insensitive{"NomeSemCaixa", {2}, false, false, true};
    for (const IndexDefinition& d : {sensitive, insensitive}) {
      const Result r = CreateSecondaryIndex(DefaultFileSystem(), dir.folder(), "T", d);
      ASSERT_TRUE(r.ok()) << r.message();
    }
    std::vector<std::string> wanted = kDictionaryOrder;
    if (!c.dictionary) {
      wanted = kWords;
      std::vector<std::string> bytes;
      std::sort(wanted.begin(), wanted.end(), [&](const std::string& a, const std::string& b) {
        std::string x, y;
        Utf8ToCodePage(c.code_page, a, &x);
        Utf8ToCodePage(c.code_page, b, &y);
        return x < y;
      });
    }
    const auto check = [&]() {
      EXPECT_EQ(Values(XKeys(dir.folder() + "T.X02"), 20, c.code_page), wanted);
      const std::vector<std::string> folded =
          Values(XKeys(dir.folder() + "T.XG0"), 20, c.code_page);
      if (std::string(c.sort_order) == "ANSIINTL") {
        // Its fold, as Firebird's UPPER() under PXW_INTL gives it, drops
        // the accent of some letters (a acute, e acute, o acute).
        EXPECT_EQ(folded,
                  (std::vector<std::string>{"ABACO", "ABADE", "ABADE", "AÇÃO", "ACRE", "ÂNSIA",
                                            "BAHIA", "CARACTERISTICAS", "CEP", "EDEN", "ÉDEN",
                                            "OLEO", "ÓTIMO", "SÃO PAULO", "ZEBRA", "ZEBU"}));
      } else if (c.dictionary) {
        EXPECT_EQ(folded, Upper(wanted));
      } else {
        // Byte order of the upper-cased values (a to z folded only).
        std::vector<std::string> sorted = folded;
        std::sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
          std::string x, y;
          Utf8ToCodePage(c.code_page, a, &x);
          Utf8ToCodePage(c.code_page, b, &y);
          return x < y;
        });
        EXPECT_EQ(folded, sorted);
        EXPECT_NE(std::find(folded.begin(), folded.end(), "áBACO"), folded.end());
      }
      std::vector<std::string> problems, notes;
      ASSERT_TRUE(VerifyTable(DefaultFileSystem(), dir.folder(), "T", "", &problems, &notes).ok());
      EXPECT_EQ(problems, std::vector<std::string>{});
    };
    check();
    // A rewrite rebuilds both in the same order.
    const auto request = testing_support::AddingAlpha(
        std::vector<FieldDesc>(spec.fields.begin(), spec.fields.end()), "OBS", 10);
    const Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "T", request);
    ASSERT_TRUE(r.ok()) << r.message();
    check();
  }
}

// Under a sort order whose order is not known an index is made only where
// byte order and every known order agree on its values; else nothing is
// made and the error names the sort order.
TEST(IndexOrder, UnknownSortOrderTakesOnlyValuesEveryOrderAgreesOn) {
  struct Case {
    const char* what;
    std::vector<std::string> values;
    bool made;
  };
  const Case cases[] = {
      {"capitals and digits", {"A1", "B2", "B20", "C"}, true},
      {"case", {"Zebra", "abade"}, false},
      {"Spanish ch", {"CH", "CZ"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testing_support::TableSpec spec;
    spec.name = "T";
    spec.fields = {{"ID", FieldType::kLong, 4}, {"NOME", FieldType::kAlpha, 10}};
    spec.key_fields = 1;
    spec.sort_order = 0x40;
    spec.sort_order_name = "DBWINWE0";
    for (std::size_t i = 0; i < c.values.size(); ++i)
      spec.rows.push_back({std::to_string(i + 1), c.values[i]});
    ASSERT_TRUE(testing_support::WriteTable(dir.folder(), spec).ok());
    const Result r = CreateSecondaryIndex(DefaultFileSystem(), dir.folder(), "T",
                                          IndexDefinition{"NOME", {2}, false, false, false});
    if (c.made) {
      EXPECT_TRUE(r.ok()) << r.message();
      continue;
    }
    EXPECT_EQ(r.code(), Code::kNotSupported) << r.message();
    EXPECT_NE(r.message().find("'DBWINWE0'"), std::string::npos) << r.message();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "T.X02"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "T.Y02"));
  }
}

// Every real index of the fixtures that is current (case-insensitive ones
// among them) comes out of a rewrite that leaves its fields alone with the
// same keys in the same order as Paradox software wrote them.
TEST(IndexOrder, RealIndexesComeOutOfARewriteAsParadoxWroteThem) {
  AM_REQUIRE_FIXTURES();
  struct Case {
    const char* fixture;
    const char* table;
    const char* index;
  };
  const Case cases[] = {
      {"bde/customer.db", "customer", "customer.xg0"},    // ascii, case-insensitive
      {"db/AREACODES.DB", "AREACODES", "AREACODES.XG0"},  // DBWINUS0, case-insensitive
      {"db/CUSTOMER.DB", "CUSTOMER", "CUSTOMER.X06"},     // ANSII850
      {"joins/C.DB", "C", "C.X02"},                       // ANSII850
      {"joins/C.DB", "C", "C.X03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    TempDir dir;
    testing_support::CopyFixture(c.fixture, dir.path());
    const std::vector<std::string> before = XKeys(dir.folder() + c.index);
    ASSERT_FALSE(before.empty());
    std::vector<FieldDesc> fields;
    {
      std::unique_ptr<File> file;
      TableHeader db;
      ASSERT_TRUE(DefaultFileSystem()
                      .Open(dir.folder() +
                                std::string(c.fixture).substr(std::string(c.fixture).find('/') + 1),
                            OpenMode::kRead, &file)
                      .ok());
      ASSERT_TRUE(ReadHeader(*file, &db).ok());
      fields = db.fields;
    }
    const Result r = RestructureTable(DefaultFileSystem(), dir.folder(), c.table,
                                      testing_support::AddingAlpha(fields, "NOVO", 10));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(XKeys(dir.folder() + c.index), before);
  }
}

// The bytes of every file in `folder`, by name, with each header's update
// time (0x60-0x63) blanked: two writes of the same family differ there.
std::vector<std::pair<std::string, std::string>> FamilyBytes(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0x60; at < 0x64 && at < bytes.size(); ++at) bytes[at] = 0;
    files.emplace_back(entry.path().filename().string(), std::move(bytes));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Changes the primary-key part of one X record in the first block of X file
// `path` whose indexed values differ from both neighbours', so that the file
// stays in index order but no longer describes the table.
void DamageOneKey(const std::string& path, std::size_t key_width) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  TableHeader x;
  {
    std::unique_ptr<File> f;
    ASSERT_TRUE(DefaultFileSystem().Open(path, OpenMode::kRead, &f).ok());
    ASSERT_TRUE(ReadHeader(*f, &x).ok());
  }
  const std::size_t block = BlockOffset(x.header_size, x.block_size(), 1);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + block;
  const int n = RecordsInBlock(DecodeBlockHeader(data), x.record_size, x.block_size());
  const std::size_t indexed = x.record_size - 2 - key_width;
  const auto at = [&](int i) { return block + kBlockHeaderSize + i * std::size_t{x.record_size}; };
  for (int i = 1; i + 1 < n; ++i) {
    if (bytes.compare(at(i), indexed, bytes, at(i - 1), indexed) == 0 ||
        bytes.compare(at(i), indexed, bytes, at(i + 1), indexed) == 0)
      continue;
    bytes[at(i) + indexed + key_width - 1] ^= 0x01;
    file.seekp(0);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return;
  }
  FAIL() << "no record to change in " << path;
}

// Gives every X record of X file `path` a wrong block number (its place in
// the file, counted down from 65535): the order and the keys stay sound.
void MisplaceBlocks(const std::string& path) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  TableHeader x;
  {
    std::unique_ptr<File> f;
    ASSERT_TRUE(DefaultFileSystem().Open(path, OpenMode::kRead, &f).ok());
    ASSERT_TRUE(ReadHeader(*f, &x).ok());
  }
  std::uint16_t wrong = 0xFFFF;
  for (std::uint32_t b = 1; b <= x.file_blocks; ++b) {
    const std::size_t block = BlockOffset(x.header_size, x.block_size(), b);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + block;
    const int n = RecordsInBlock(DecodeBlockHeader(data), x.record_size, x.block_size());
    for (int i = 0; i < n; ++i, --wrong) {
      const std::size_t at = block + kBlockHeaderSize + (i + 1) * std::size_t{x.record_size} - 2;
      bytes[at] = static_cast<char>(wrong & 0xFF);
      bytes[at + 1] = static_cast<char>(wrong >> 8);
    }
  }
  file.seekp(0);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A rewrite that leaves the indexed fields and the key alone writes each
// index from its old X file without sorting; the files must be exactly the
// ones a sort gives, which a damaged old X file (still in order) falls back
// to; old block numbers that are all wrong change nothing (they only speed
// up the search for the new ones). Both under a dictionary order, with a
// Long and with an Alpha key.
TEST(IndexOrder, ReusedOrderGivesTheFilesASortGives) {
  const Collation intl = Collation::Find("ANSIINTL", 0x62);
  const char* const names[] = {"ábaco", "abade", "Abade", "ação",  "Acre", "Ânsia", "Bahia",
                               "Éden",  "eden",  "óleo",  "Ótimo", "zebu", "Zebra"};
  for (bool alpha_key : {false, true}) {
    SCOPED_TRACE(alpha_key ? "Alpha key" : "Long key");
    testing_support::TableSpec spec;
    spec.name = "T";
    spec.fields = {{"ID", alpha_key ? FieldType::kAlpha : FieldType::kLong,
                    static_cast<std::uint8_t>(alpha_key ? 10 : 4)},
                   {"NOME", FieldType::kAlpha, 20},
                   {"CIDADE", FieldType::kAlpha, 12},
                   {"VALOR", FieldType::kLong, 4}};
    spec.key_fields = 1;
    spec.sort_order_keys = alpha_key;
    spec.sort_order = 0x62;
    spec.sort_order_name = "ANSIINTL";
    std::uint32_t seed = 12345;
    const auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (int i = 0; i < 3000; ++i) {
      std::string id = std::to_string(i + 1);
      if (alpha_key) {
        std::string word;
        ASSERT_TRUE(Utf8ToCodePage(1252, names[next() % 13], &word));
        id = word.substr(0, 5) + std::to_string(i);
      }
      std::string nome, cidade;
      ASSERT_TRUE(Utf8ToCodePage(1252, names[next() % 13], &nome));
      ASSERT_TRUE(Utf8ToCodePage(1252, names[next() % 13], &cidade));
      spec.rows.push_back({id, nome + " " + std::to_string(next() % 5000), cidade,
                           std::to_string(static_cast<int>(next() % 1000))});
    }
    if (alpha_key)
      std::sort(spec.rows.begin(), spec.rows.end(), [&](const auto& a, const auto& b) {
        std::string x = a[0], y = b[0];
        x.resize(10, '\0');
        y.resize(10, '\0');
        return intl.Compare(reinterpret_cast<const std::uint8_t*>(x.data()),
                            reinterpret_cast<const std::uint8_t*>(y.data()), 10) < 0;
      });
    const std::vector<IndexDefinition> indexes = {{"NOME", {2}, false, false, false},
                                                  {"PorCidade", {3, 4}, false, false, true}};
    TempDir sound, damaged, misplaced;
    for (const TempDir* dir : {&sound, &damaged, &misplaced}) {
      const Result written = testing_support::WriteTable(dir->folder(), spec);
      ASSERT_TRUE(written.ok()) << written.message();
      for (const IndexDefinition& d : indexes)
        ASSERT_TRUE(CreateSecondaryIndex(DefaultFileSystem(), dir->folder(), "T", d).ok());
    }
    const std::size_t key_width = alpha_key ? 10 : 4;
    DamageOneKey(damaged.folder() + "T.X02", key_width);
    DamageOneKey(damaged.folder() + "T.XG0", key_width);
    MisplaceBlocks(misplaced.folder() + "T.X02");
    MisplaceBlocks(misplaced.folder() + "T.XG0");
    const auto request = testing_support::AddingAlpha(
        std::vector<FieldDesc>(spec.fields.begin(), spec.fields.end()), "OBS", 10);
    const std::uint64_t before = index_internal::OrdersReused();
    Result r = RestructureTable(DefaultFileSystem(), sound.folder(), "T", request);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(index_internal::OrdersReused(), before + 2);
    r = RestructureTable(DefaultFileSystem(), damaged.folder(), "T", request);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(index_internal::OrdersReused(), before + 2);
    r = RestructureTable(DefaultFileSystem(), misplaced.folder(), "T", request);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(index_internal::OrdersReused(), before + 4);
    const auto expected = FamilyBytes(damaged.folder());
    EXPECT_EQ(expected.size(), 6u);  // .DB, .PX and two X/Y pairs
    EXPECT_TRUE(FamilyBytes(sound.folder()) == expected);
    EXPECT_TRUE(FamilyBytes(misplaced.folder()) == expected);
    for (const TempDir* dir : {&sound, &damaged, &misplaced}) {
      std::vector<std::string> problems, notes;
      ASSERT_TRUE(VerifyTable(DefaultFileSystem(), dir->folder(), "T", "", &problems, &notes).ok());
      EXPECT_EQ(problems, std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace engine
