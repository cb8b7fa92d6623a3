// The listings decode names and values from each table's own code page,
// checked on real tables and on tables written here in code page 850, which
// pxlib (converting with iconv) must read the same way.
#include "engine/tools/dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "engine/io/file_system.h"
#include "testing/pxlib_oracle.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing_support::CopyFixture;
using testing_support::TempDir;

std::string Dump(const std::string& folder, const std::string& table) {
  std::ostringstream out;
  const Result r = DumpTable(DefaultFileSystem(), folder, table, "", out);
  EXPECT_TRUE(r.ok()) << r.message();
  return out.str();
}

TEST(Dump, RealTablesShowTheirTextInUtf8AndSizesInTheDefinitionUnit) {
  AM_REQUIRE_FIXTURES();
  struct Case {
    const char* fixture;
    const char* table;
    const char* line;  // a whole line of the listing
  };
  const Case cases[] = {
      // code page 1252
      {"db/AREACODES.DB", "AREACODES", "record 98: 408|CA|San José"},
      {"db/AREACODES.DB", "AREACODES", "record 107: 418|QC|Québec, Gaspé, southeastern"},
      // code page 0 (sort order BLROM800): the bytes as a Windows program wrote them
      {"db/ROMAN8.db", "ROMAN8", "record 1: ëø¾ô"},
      // code page 936 is not single-byte: ASCII only, nothing is guessed
      {"db/GENERAL.DB", "GENERAL", "record 1: 1|Mari|100"},
      // blob sizes as a definition line gives them: the bytes kept in the record
      {"db/CUSTOMER.DB", "CUSTOMER", "field 9 Comments M 100"},
      {"fields/memo.db", "memo", "field 2 MEMO M 240"},
      {"fields/memo.db", "memo", "record 2: 2|01234567890\\x0A"},
      {"fields/graphic.db", "graphic", "field 2 Graphic G 0"},
      {"fields/ole.db", "ole", "field 2 OLE O 0"},
      {"fields/fmemo.db", "fmemo", "field 2 FMEMO F 0"},
      {"fields/graphic240.db", "graphic240", "field 2 Graph G 240"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    CopyFixture(c.fixture, dir.path());
    const std::string dump = Dump(dir.folder(), c.table);
    std::string framed = "\n";
    framed += dump;
    std::string line = "\n";
    line += c.line;
    line += "\n";
    EXPECT_NE(framed.find(line), std::string::npos) << dump;
  }
}

TEST(Dump, TextOfACodePage850TableReadsAsPxlibReadsIt) {
  TempDir dir;
  testing_support::TableSpec spec;
  spec.name = "CIDADES";
  spec.code_page = 850;
  spec.sort_order = 0x54;
  spec.sort_order_name = "intl850";
  spec.fields = {{"C\xA2"
                  "digo",
                  FieldType::kAlpha, 6},
                 {"Munic\xA1pio", FieldType::kAlpha, 30},
                 {"Observa\x87\xC6o", FieldType::kMemo, 30}};
  spec.rows = {
      {"RS-01", "Ven\x83ncio Aires", "Col\x93nia alem\xC6"},
      {"SP-02", "S\xC6o Jo\xC6o da Boa Vista",
       "Caf\x82 e a\x87\xA3"
       "car"},
      {"PA-03", "Aca\xA1 | \\ \x01", ""},
      // Blank, however the bytes after the first NUL were left.
      {"XX-04", std::string("\0Velho", 6), ""},
  };
  ASSERT_TRUE(testing_support::WriteTable(dir.folder(), spec).ok());

  const std::string dump = Dump(dir.folder(), "CIDADES");
  EXPECT_EQ(dump,
            "table CIDADES version 7 keyed 0 records 4 blocksize 2048 codepage 850 sortorder "
            "intl850\n"
            "field 1 Código A 6\n"
            "field 2 Município A 30\n"
            "field 3 Observação M 20\n"
            "record 1: RS-01|Venâncio Aires|Colônia alemã\n"
            "record 2: SP-02|São João da Boa Vista|Café e açúcar\n"
            "record 3: PA-03|Acaí \\x7C \\x5C \\x01|<null>\n"
            "record 4: XX-04|<null>|<null>\n");

  // pxlib, converting from the code page the header records, agrees on
  // every Alpha value, the blank one included.
  fs::remove(dir.path() / "CIDADES.MB");
  const testing_support::PxTable px = testing_support::PxRead(dir.folder() + "CIDADES.DB", "UTF-8");
  ASSERT_TRUE(px.ok);
  ASSERT_EQ(px.rows.size(), 4u);
  EXPECT_EQ(px.rows[0][1].s, "Venâncio Aires");
  EXPECT_EQ(px.rows[1][1].s, "São João da Boa Vista");
  EXPECT_EQ(px.rows[2][1].s, "Acaí | \\ \x01");
  EXPECT_TRUE(px.rows[3][1].null);
}

// Field names are listed with their control bytes escaped, as values are:
// a line feed in a name does not split its line, an ESC does not reach the
// terminal.
TEST(Dump, ControlBytesInFieldNamesAreEscaped) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  const fs::path db = CopyFixture("db/CUSTOMER.DB", dir.path());
  std::vector<std::uint8_t> bytes = testing_support::ReadBytes(db);
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t first = text.find("FirstName");
  const std::size_t last = text.find("LastName");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  bytes[first + 4] = '\n';
  bytes[last] = 0x1B;
  testing_support::WriteBytes(db, bytes);
  for (bool dump : {false, true}) {
    std::ostringstream out;
    const Result r = dump ? DumpTable(DefaultFileSystem(), dir.folder(), "CUSTOMER", "", out)
                          : DescribeTable(DefaultFileSystem(), dir.folder(), "CUSTOMER", "", out);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_NE(out.str().find("\nfield 2 Firs\\x0AName A 51\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\nfield 3 \\x1BastName A 50\n"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find('\x1B'), std::string::npos);
  }
}

TEST(Dump, BytesAPageLeavesUndefinedAreShownNotGuessed) {
  TempDir dir;
  testing_support::TableSpec spec;
  spec.name = "RUSSIAN";
  spec.code_page = 866;
  spec.sort_order_name = "cyrr";
  spec.fields = {{"\x83\xAE\xE0\xAE\xA4", FieldType::kAlpha, 10}};
  spec.rows = {{"\x8C\xAE\xE1\xAA\xA2\xA0"}};
  ASSERT_TRUE(testing_support::WriteTable(dir.folder(), spec).ok());
  spec.name = "WESTERN";
  spec.code_page = 1252;
  spec.fields = {{"Name", FieldType::kAlpha, 10}};
  spec.rows = {
      {"a\x81"
       "b\x9D"
       "c\x80"}};
  ASSERT_TRUE(testing_support::WriteTable(dir.folder(), spec).ok());

  std::string dump = Dump(dir.folder(), "RUSSIAN");
  EXPECT_NE(dump.find("\nfield 1 Город A 10\nrecord 1: Москва\n"), std::string::npos) << dump;
  dump = Dump(dir.folder(), "WESTERN");
  EXPECT_NE(dump.find("\nrecord 1: a\\x81b\\x9Dc€\n"), std::string::npos) << dump;
}

}  // namespace
}  // namespace engine
