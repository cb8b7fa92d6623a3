#include "engine/sql/sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
extern "C" {
#include <paradox.h>
}

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/index/secondary_index.h"
#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/table/table.h"
#include "testing/table_builder.h"
#include "testing/test_support.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::TempDir;

struct Field {
  std::string name;
  int type;
  int size;
  bool operator==(const Field&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Field& f) {
  return os << f.name << ":" << f.type << "/" << f.size;
}

std::vector<std::string> FilesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Result Exec(const TempDir& dir, const std::string& text) {
  return ExecuteSql(DefaultFileSystem(), dir.folder(), text);
}

// The fields as pxlib reads them from the .DB alone (pxlib aborts on a
// .MB, so none is attached). BCD fields report their decimal places.
std::vector<Field> FieldsByPxlib(const std::filesystem::path& db) {
  std::vector<Field> fields;
  pxdoc_t* doc = PX_new();
  if (PX_open_file(doc, db.string().c_str()) < 0) {
    ADD_FAILURE() << "pxlib cannot open " << db;
    PX_delete(doc);
    return fields;
  }
  for (int i = 0; i < PX_get_num_fields(doc); ++i) {
    const pxfield_t* f = PX_get_field(doc, i);
    const int type = static_cast<unsigned char>(f->px_ftype);
    fields.push_back({f->px_fname, type, type == 0x17 ? f->px_fdc : f->px_flen});
  }
  PX_close(doc);
  PX_delete(doc);
  return fields;
}

std::vector<Field> FieldsByEngine(const TempDir& dir, const std::string& table, int* key_fields,
                                  std::uint8_t* level) {
  std::vector<Field> fields;
  std::unique_ptr<Table> t;
  const Result r = Table::Open(DefaultFileSystem(), dir.folder(), table, false, {}, &t);
  EXPECT_TRUE(r.ok()) << r.message();
  if (!r.ok()) return fields;
  for (const FieldDesc& f : t->fields())
    fields.push_back({f.name, static_cast<int>(f.type), f.size});
  *key_fields = t->key_fields();
  *level = t->file_version();
  return fields;
}

struct ScriptCase {
  const char* script;
  const char* table;               // name to open
  std::vector<std::string> files;  // files the statement makes
  std::vector<Field> fields;       // name, type byte, size byte
  int key_fields;
  std::uint8_t level;
};

TEST(ExecuteSql, CreatesTablesOfEveryColumnType) {
  const ScriptCase cases[] = {
      {"CREATE TABLE CLIENTES (CODIGO INTEGER, NOME CHAR(40), DESDE DATE, SALDO MONEY,\r\n"
       "  OBS BLOB(20,1), PRIMARY KEY (CODIGO))\r\n",
       "CLIENTES",
       {"CLIENTES.DB", "CLIENTES.MB", "CLIENTES.PX"},
       {{"CODIGO", 0x04, 4},
        {"NOME", 0x01, 40},
        {"DESDE", 0x02, 4},
        {"SALDO", 0x05, 8},
        {"OBS", 0x0C, 30}},
       1,
       0x0B},
      {"/* every other type */ create table \"Tipos.db\" (\r\n"
       "  a smallint, b numeric(10,2), c float, d decimal(20,4), e time, f timestamp,\r\n"
       "  g boolean, h autoinc, i bytes(12), j varchar(255), -- the rest are blobs\r\n"
       "  k blob(0,2), l blob(5,3), m blob(0,4), n blob(240,5));",
       "Tipos",
       {"Tipos.DB", "Tipos.MB"},
       {{"a", 0x03, 2},
        {"b", 0x06, 8},
        {"c", 0x06, 8},
        {"d", 0x17, 4},
        {"e", 0x14, 4},
        {"f", 0x15, 8},
        {"g", 0x09, 1},
        {"h", 0x16, 4},
        {"i", 0x18, 12},
        {"j", 0x01, 255},
        {"k", 0x0D, 10},
        {"l", 0x0E, 15},
        {"m", 0x0F, 10},
        {"n", 0x10, 250}},
       0,
       0x0B},
      {"CREATE TABLE 'Pedidos.DB' (Cliente CHAR(6), Numero SMALLINT, Valor MONEY,\r\n"
       "  PRIMARY KEY (cliente, NUMERO))",
       "pedidos",
       {"Pedidos.DB", "Pedidos.PX"},
       {{"Cliente", 0x01, 6}, {"Numero", 0x03, 2}, {"Valor", 0x05, 8}},
       2,
       0x09},
      {"CREATE TABLE itens.db (\"Nome do item\" CHAR(30), Preco NUMERIC)",
       "ITENS",
       {"itens.DB"},
       {{"Nome do item", 0x01, 30}, {"Preco", 0x06, 8}},
       0,
       0x09},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    const Result r = Exec(dir, c.script);
    ASSERT_TRUE(r.ok()) << r.message();
    std::vector<std::string> files = FilesIn(dir);
    std::vector<std::string> expected = c.files;
    const auto upper = [](std::string s) {
      for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return s;
    };
    for (auto& f : files) f = upper(f);
    for (auto& f : expected) f = upper(f);
    EXPECT_THAT(files, ElementsAreArray(expected));
    std::filesystem::path db;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (upper(entry.path().extension().string()) == ".DB") db = entry.path();
    EXPECT_THAT(FieldsByPxlib(db), ElementsAreArray(c.fields));
    int key_fields = -1;
    std::uint8_t level = 0;
    EXPECT_THAT(FieldsByEngine(dir, c.table, &key_fields, &level), ElementsAreArray(c.fields));
    EXPECT_EQ(key_fields, c.key_fields);
    EXPECT_EQ(level, c.level);
  }
}

// A table gets 2 KiB blocks, or the smallest of 4, 16 and 32 KiB that holds
// a record (never 8); 16 and 32 KiB blocks, and a key too wide for 4 KiB
// index blocks, make it a level 7 table.
TEST(ExecuteSql, ChoosesOnlyBlockSizesParadoxWrites) {
  const struct {
    int columns;  // CHAR(250) columns
    int keys;     // of them in the primary key
    int db_kb;
    int px_kb;  // 0: unkeyed
    std::uint8_t level;
  } cases[] = {{8, 0, 2, 0, 0x09},   {9, 0, 4, 0, 0x09},   {17, 0, 16, 0, 0x0C},
               {40, 1, 16, 4, 0x0C}, {70, 0, 32, 0, 0x0C}, {6, 6, 2, 16, 0x0C}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, " + std::to_string(c.keys) + " keys");
    TempDir dir;
    std::string text = "CREATE TABLE T (F0 CHAR(250)";
    for (int i = 1; i < c.columns; ++i) text += ", F" + std::to_string(i) + " CHAR(250)";
    if (c.keys > 0) {
      text += ", PRIMARY KEY (F0";
      for (int i = 1; i < c.keys; ++i) text += ", F" + std::to_string(i);
      text += ")";
    }
    const Result r = Exec(dir, text + ")");
    ASSERT_TRUE(r.ok()) << r.message();
    const auto db = testing_support::ReadBytes(dir.path() / "T.DB");
    EXPECT_EQ(db[0x05], c.db_kb);
    EXPECT_EQ(db[0x39], c.level);
    if (c.px_kb > 0) {
      EXPECT_EQ(testing_support::ReadBytes(dir.path() / "T.PX")[0x05], c.px_kb);
    }
    EXPECT_EQ(FieldsByPxlib(dir.path() / "T.DB").size(), static_cast<std::size_t>(c.columns));
  }
  // A secondary index with a key too wide for 2 KiB Y blocks gets 4 KiB ones.
  TempDir dir;
  ASSERT_TRUE(
      Exec(dir, "CREATE TABLE T (A CHAR(255), B CHAR(255), C CHAR(255), PRIMARY KEY (A, B))").ok());
  const Result r = Exec(dir, "CREATE INDEX C ON T (C)");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(testing_support::ReadBytes(dir.path() / "T.Y03")[0x05], 4);
  EXPECT_TRUE(CheckSecondaryIndexes(DefaultFileSystem(), dir.folder(), "T").ok());
}

struct FailingCase {
  const char* script;
  Code code;
  const char* message;
};

// 130 fields of 255 bytes: more than the largest block holds.
std::string TooWideTable() {
  std::string text = "CREATE TABLE T (F0 CHAR(255)";
  for (int i = 1; i < 130; ++i) text += ", F" + std::to_string(i) + " CHAR(255)";
  return text + ")";
}

TEST(ExecuteSql, FailsClearlyAndCreatesNothing) {
  static const std::string kTooWide = TooWideTable();
  const FailingCase cases[] = {
      {"CREATE TABLE T (A CHAR(10)\r\n  B INTEGER)", Code::kSqlSyntax,
       "Line 2, column 3: expected ')', found 'B'."},
      {"CREATE TABLE T (A TEXT)", Code::kInvalidFieldType, "unknown column type 'TEXT'"},
      {"CREATE TABLE T (A CHAR(300))", Code::kInvalidFieldDesc, "CHAR needs one length"},
      {"CREATE TABLE \"../T\" (A CHAR(1))", Code::kInvalidParameter,
       "column 14: table name \"../T\" holds a folder"},
      {"CREATE TABLE '/tmp/T.DB' (A CHAR(1))", Code::kInvalidParameter, "holds a folder"},
      {"CREATE TABLE 'C:\\dados\\T.DB' (A CHAR(1))", Code::kInvalidParameter, "holds a folder"},
      {"CREATE TABLE ':DADOS:T.DB' (A CHAR(1))", Code::kInvalidParameter,
       "names a drive or an alias"},
      {"CREATE TABLE 'T.DBF' (A CHAR(1))", Code::kNotSupported, "is not a Paradox table"},
      {"CREATE TABLE T (A BLOB(10,1), PRIMARY KEY (A))", Code::kInvalidFieldDesc, ""},
      {kTooWide.c_str(), Code::kRecordTooBig,
       "33150 bytes; a block of 32 KiB holds records of up to 32762 bytes"},
      {"CREATE INDEX I ON T (A)", Code::kNoSuchTable, ""},
      {"DROP TABLE T", Code::kNoSuchTable, ""},
  };
  for (const FailingCase& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    const Result r = Exec(dir, c.script);
    EXPECT_EQ(r.code(), c.code) << r.message();
    EXPECT_THAT(r.message(), HasSubstr(c.message));
    EXPECT_THAT(FilesIn(dir), ElementsAre());
  }
}

TEST(ExecuteSql, RefusesAnExistingTableInAnyCaseAndLeavesItAlone) {
  TempDir dir;
  ASSERT_TRUE(Exec(dir, "CREATE TABLE Clientes (A INTEGER, PRIMARY KEY (A))").ok());
  const auto before = testing_support::ReadBytes(dir.path() / "Clientes.DB");
  const Result r = Exec(dir, "CREATE TABLE CLIENTES (B CHAR(5))");
  EXPECT_EQ(r.code(), Code::kTableExists);
  EXPECT_THAT(r.message(), HasSubstr("Table already exists."));
  EXPECT_EQ(testing_support::ReadBytes(dir.path() / "Clientes.DB"), before);
  EXPECT_THAT(FilesIn(dir), ElementsAre("Clientes.DB", "Clientes.PX"));
}

TEST(ExecuteSql, RefusesATableOverFilesLeftFromAnEarlierOne) {
  TempDir dir;
  testing_support::WriteBytes(dir.path() / "T.X02", std::vector<std::uint8_t>(16, 0));
  const Result r = Exec(dir, "CREATE TABLE T (ID INTEGER, A CHAR(3), PRIMARY KEY (ID))");
  EXPECT_EQ(r.code(), Code::kTableExists);
  EXPECT_THAT(r.message(), HasSubstr("T.X02"));
  EXPECT_THAT(r.message(), HasSubstr("whose .DB is missing"));
  EXPECT_THAT(FilesIn(dir), ElementsAre("T.X02"));
}

TEST(ExecuteSql, RefusesSecondaryIndexesOnTablesWithoutKey) {
  TempDir dir;
  ASSERT_TRUE(Exec(dir, "CREATE TABLE T (A CHAR(3))").ok());
  const Result r = Exec(dir, "CREATE INDEX A ON T (A)");
  EXPECT_EQ(r.code(), Code::kNotIndexed);
  EXPECT_THAT(r.message(), HasSubstr("need a table with a primary key"));
  EXPECT_THAT(FilesIn(dir), ElementsAre("T.DB"));
}

TEST(ExecuteSql, CreatesAndDropsIndexesAndTables) {
  TempDir dir;
  ASSERT_TRUE(Exec(dir,
                   "CREATE TABLE C (ID INTEGER, NOME CHAR(20), CIDADE CHAR(20), "
                   "OBS BLOB(10,1), PRIMARY KEY (ID))")
                  .ok());
  Result r = Exec(dir, "CREATE INDEX NOME ON C (NOME)");
  ASSERT_TRUE(r.ok()) << r.message();
  r = Exec(dir, "create index PorCidade on c (cidade, nome);");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_THAT(FilesIn(dir),
              ElementsAre("C.DB", "C.MB", "C.PX", "C.X02", "C.XG0", "C.Y02", "C.YG0"));
  r = CheckSecondaryIndexes(DefaultFileSystem(), dir.folder(), "C");
  EXPECT_TRUE(r.ok()) << r.message();

  std::vector<SecondaryIndexFiles> indexes;
  ASSERT_TRUE(FindSecondaryIndexes(DefaultFileSystem(), dir.folder(), "C", &indexes).ok());
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(indexes[0].definition.name, "NOME");
  EXPECT_THAT(indexes[0].definition.fields, ElementsAre(2));
  EXPECT_EQ(indexes[1].definition.name, "PorCidade");
  EXPECT_THAT(indexes[1].definition.fields, ElementsAre(3, 2));

  const FailingCase errors[] = {
      {"CREATE INDEX PORCIDADE ON C (ID)", Code::kIndexExists, "Index: PORCIDADE"},
      {"CREATE INDEX X ON C (NADA)", Code::kFieldNotFound,
       "column 22: field \"NADA\" is not in table C."},
      {"CREATE INDEX X ON C (OBS)", Code::kInvalidFieldType, "blob fields cannot be indexed"},
      {"DROP INDEX C.NENHUM", Code::kNoSuchIndex, "Index: NENHUM"},
      {"DROP INDEX C.PRIMARY", Code::kNotSupported, "cannot be dropped"},
  };
  for (const FailingCase& c : errors) {
    SCOPED_TRACE(c.script);
    r = Exec(dir, c.script);
    EXPECT_EQ(r.code(), c.code) << r.message();
    EXPECT_THAT(r.message(), HasSubstr(c.message));
  }
  EXPECT_THAT(FilesIn(dir),
              ElementsAre("C.DB", "C.MB", "C.PX", "C.X02", "C.XG0", "C.Y02", "C.YG0"));

  ASSERT_TRUE(Exec(dir, "DROP INDEX C.porcidade").ok());
  EXPECT_THAT(FilesIn(dir), ElementsAre("C.DB", "C.MB", "C.PX", "C.X02", "C.Y02"));
  ASSERT_TRUE(Exec(dir, "DROP TABLE \"c.db\"").ok());
  EXPECT_THAT(FilesIn(dir), ElementsAre());
}

std::vector<std::string> DumpLines(const TempDir& dir, const std::string& table) {
  return testing_support::DumpRecordLines(dir.folder(), table);
}

// A descending or unique index on a table below level 7 raises the table to
// level 7 first, as Paradox's own tools do: a table a script has just made
// (level 5) and a real level-4 table with its records and validity checks
// (db/AREACODE). Index files, .PX and .VAL follow the new level, and the
// index checker finds every index in step with the records. A unique index
// over repeated values is refused first, leaving every file as it was.
TEST(ExecuteSql, DescendingAndUniqueIndexesRaiseTheTableToLevel7) {
  {
    TempDir dir;
    ASSERT_TRUE(Exec(dir, "CREATE TABLE P (ID INTEGER, NOME CHAR(20), PRIMARY KEY (ID))").ok());
    ASSERT_TRUE(Exec(dir, "CREATE INDEX NOME ON P (NOME)").ok());
    Result r = Exec(dir, "CREATE UNIQUE INDEX UNome ON P (NOME)");
    ASSERT_TRUE(r.ok()) << r.message();
    r = Exec(dir, "CREATE DESC INDEX DNome ON P (NOME)");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_THAT(FilesIn(dir),
                ElementsAre("P.DB", "P.PX", "P.X02", "P.XG0", "P.XG1", "P.Y02", "P.YG0", "P.YG1"));
    for (const char* file : {"P.DB", "P.PX", "P.X02", "P.Y02", "P.XG0", "P.YG1"})
      EXPECT_EQ(testing_support::ReadBytes(dir.path() / file)[0x39], kLevel7) << file;
    r = CheckSecondaryIndexes(DefaultFileSystem(), dir.folder(), "P");
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(FieldsByPxlib(dir.path() / "P.DB").size(), 2u);
  }
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  testing_support::CopyFixture("db/AREACODE.DB", dir.path());
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> before;
  for (const std::string& name : FilesIn(dir))
    before.emplace_back(name, testing_support::ReadBytes(dir.path() / name));
  const std::vector<std::string> records = DumpLines(dir, "AREACODE");
  ASSERT_EQ(records.size(), 135u);

  Result r = Exec(dir, "CREATE UNIQUE INDEX UState ON AREACODE (State)");
  EXPECT_EQ(r.code(), Code::kKeyViolation) << r.message();
  EXPECT_THAT(r.message(), HasSubstr("Index: UState"));
  EXPECT_THAT(r.message(), HasSubstr("repeat the indexed values"));
  EXPECT_THAT(r.message(), HasSubstr("first repeated value: '"));
  ASSERT_EQ(FilesIn(dir).size(), before.size());
  for (const auto& [name, bytes] : before)
    EXPECT_EQ(testing_support::ReadBytes(dir.path() / name), bytes) << name;

  r = Exec(dir, "CREATE UNIQUE INDEX Lugar ON AREACODE (\"Full State\", \"Area Code\")");
  ASSERT_TRUE(r.ok()) << r.message();
  r = Exec(dir, "CREATE DESC INDEX PorEstado ON AREACODE (State)");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(DumpLines(dir, "AREACODE"), records);
  const auto db = testing_support::ReadBytes(dir.path() / "AREACODE.DB");
  const auto val = testing_support::ReadBytes(dir.path() / "AREACODE.VAL");
  EXPECT_EQ(db[0x39], kLevel7);
  EXPECT_EQ(testing_support::ReadBytes(dir.path() / "AREACODE.PX")[0x39], kLevel7);
  EXPECT_EQ(val[0x01], kLevel7) << ".VAL version follows the level";
  EXPECT_EQ(val[0x00], db[0x2E]) << ".VAL byte 00 = .DB byte 2E";
  std::vector<SecondaryIndexFiles> indexes;
  ASSERT_TRUE(FindSecondaryIndexes(DefaultFileSystem(), dir.folder(), "AREACODE", &indexes).ok());
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_TRUE(indexes[0].definition.unique);
  EXPECT_FALSE(indexes[0].definition.descending);
  EXPECT_TRUE(indexes[1].definition.descending);
  EXPECT_FALSE(indexes[1].definition.unique);
  for (const SecondaryIndexFiles& index : indexes) {
    r = CheckSecondaryIndex(DefaultFileSystem(), dir.folder(), "AREACODE", index);
    EXPECT_TRUE(r.ok()) << index.x_path << ": " << r.message();
  }
  // A later restructure (Full State widened) rebuilds both, flags and all.
  std::vector<RestructureField> request;
  for (int i = 1; i <= 4; ++i) request.push_back({FieldOp::kNoop, i, "", 0, 0, 0, 0});
  request[2] = {FieldOp::kModify, 3, "Full State", 0x101, 0, 30, 0};
  r = RestructureTable(DefaultFileSystem(), dir.folder(), "AREACODE", request);
  ASSERT_TRUE(r.ok()) << r.message();
  std::vector<SecondaryIndexFiles> rebuilt;
  ASSERT_TRUE(FindSecondaryIndexes(DefaultFileSystem(), dir.folder(), "AREACODE", &rebuilt).ok());
  ASSERT_EQ(rebuilt.size(), 2u);
  for (std::size_t i = 0; i < rebuilt.size(); ++i) {
    EXPECT_EQ(rebuilt[i].definition.unique, indexes[i].definition.unique);
    EXPECT_EQ(rebuilt[i].definition.descending, indexes[i].definition.descending);
    r = CheckSecondaryIndex(DefaultFileSystem(), dir.folder(), "AREACODE", rebuilt[i]);
    EXPECT_TRUE(r.ok()) << rebuilt[i].x_path << ": " << r.message();
  }
  pxdoc_t* px = PX_new();
  ASSERT_EQ(PX_open_file(px, (dir.path() / "AREACODE.DB").c_str()), 0);
  EXPECT_EQ(PX_get_num_records(px), 135);
  PX_close(px);
  PX_delete(px);
}

TEST(ExecuteSql, KeepsTheFileNameCaseOfTheScript) {
  TempDir dir;
  ASSERT_TRUE(
      Exec(dir, "CREATE TABLE Produtos (ID SMALLINT, Nome CHAR(9), PRIMARY KEY (ID))").ok());
  ASSERT_TRUE(Exec(dir, "CREATE INDEX Nome ON produtos (NOME)").ok());
  EXPECT_THAT(FilesIn(dir),
              ElementsAre("Produtos.DB", "Produtos.PX", "Produtos.X02", "Produtos.Y02"));
}

// Scripts are Windows-1252; a table keeps its names in its own code page.
TEST(ExecuteSql, NamesAreWrittenAndMatchedInTheTableCodePage) {
  TempDir dir;
  ASSERT_TRUE(Exec(dir, "CREATE TABLE N (Observa\xE7\xE3o CHAR(10))").ok());
  int key_fields = 0;
  std::uint8_t level = 0;
  EXPECT_THAT(FieldsByEngine(dir, "N", &key_fields, &level),
              ElementsAre(Field{"Observa\xE7\xE3o", 0x01, 10}));  // code page 1252
  const Result undefined = Exec(dir, "CREATE TABLE M (\"A\x81\" CHAR(1))");
  EXPECT_EQ(undefined.code(), Code::kInvalidFieldName) << undefined.message();
  EXPECT_THAT(undefined.message(), HasSubstr("code page 1252 cannot hold"));
  EXPECT_THAT(FilesIn(dir), ElementsAre("N.DB"));

  testing_support::TableSpec cidades{"CIDADES",
                                     {{"C\xA2"
                                       "digo",
                                       FieldType::kAlpha, 5},
                                      {"Munic\xA1pio", FieldType::kAlpha, 30}},
                                     1,
                                     {{"RS-01", "Ven\x83ncio Aires"}, {"SP-02", "S\xC6o Paulo"}}};
  cidades.code_page = 850;
  cidades.sort_order = 0x00;
  cidades.sort_order_name = "ascii";
  ASSERT_TRUE(testing_support::WriteTable(dir.folder(), cidades).ok());
  Result r = Exec(dir, "CREATE INDEX Munic\xEDpio ON CIDADES (MUNIC\xEDPIO)");
  ASSERT_TRUE(r.ok()) << r.message();
  r = Exec(dir,
           "CREATE INDEX PorC\xF3"
           "digo ON CIDADES (Munic\xEDpio, c\xF3"
           "digo)");
  ASSERT_TRUE(r.ok()) << r.message();
  r = Exec(dir,
           "CREATE INDEX Pre\xE7o\x80 ON CIDADES (C\xF3"
           "DIGO)");
  EXPECT_EQ(r.code(), Code::kInvalidParameter) << r.message();
  EXPECT_THAT(r.message(), HasSubstr("code page 850 cannot hold"));
  // Accented letters are not folded: "MUNICÍPIO" is another name.
  r = Exec(dir, "CREATE INDEX X ON CIDADES (MUNIC\xCDPIO)");
  EXPECT_EQ(r.code(), Code::kFieldNotFound) << r.message();

  std::vector<SecondaryIndexFiles> indexes;
  ASSERT_TRUE(FindSecondaryIndexes(DefaultFileSystem(), dir.folder(), "CIDADES", &indexes).ok());
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(indexes[0].definition.name, "Munic\xA1pio");
  EXPECT_THAT(indexes[0].definition.fields, ElementsAre(2));
  EXPECT_EQ(indexes[1].definition.name,
            "PorC\xA2"
            "digo");
  EXPECT_THAT(indexes[1].definition.fields, ElementsAre(2, 1));
  r = CheckSecondaryIndexes(DefaultFileSystem(), dir.folder(), "CIDADES");
  EXPECT_TRUE(r.ok()) << r.message();
  r = Exec(dir,
           "DROP INDEX CIDADES.porc\xF3"
           "digo");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(FindSecondaryIndexes(DefaultFileSystem(), dir.folder(), "CIDADES", &indexes).ok());
  EXPECT_EQ(indexes.size(), 1u);
}

}  // namespace
}  // namespace engine
