#include "engine/sql/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::sql {
namespace {

using ::testing::HasSubstr;

CreateTableStatement ParseCreate(const std::string& text) {
  Statement statement;
  const Result r = ParseStatement(text, &statement);
  EXPECT_TRUE(r.ok()) << r.message();
  const auto* create = std::get_if<CreateTableStatement>(&statement);
  EXPECT_NE(create, nullptr);
  return create != nullptr ? *create : CreateTableStatement{};
}

struct TypeCase {
  const char* sql_type;
  std::uint8_t type;
  std::uint8_t size;
};

TEST(ParseStatement, MapsEveryColumnType) {
  const TypeCase cases[] = {
      {"CHAR(40)", 0x01, 40},     {"character(1)", 0x01, 1},    {"VarChar(255)", 0x01, 255},
      {"SMALLINT", 0x03, 2},      {"INTEGER", 0x04, 4},         {"int", 0x04, 4},
      {"DECIMAL(15,2)", 0x17, 2}, {"DECIMAL(32,32)", 0x17, 32}, {"DECIMAL(10)", 0x17, 0},
      {"NUMERIC", 0x06, 8},       {"NUMERIC(10,2)", 0x06, 8},   {"FLOAT", 0x06, 8},
      {"FLOAT(8,3)", 0x06, 8},    {"MONEY", 0x05, 8},           {"DATE", 0x02, 4},
      {"TIME", 0x14, 4},          {"TIMESTAMP", 0x15, 8},       {"BOOLEAN", 0x09, 1},
      {"BLOB(20,1)", 0x0C, 30},   {"BLOB(240)", 0x0C, 250},     {"BLOB(0,2)", 0x0D, 10},
      {"BLOB(10,3)", 0x0E, 20},   {"BLOB(0,4)", 0x0F, 10},      {"BLOB(240,5)", 0x10, 250},
      {"BYTES(16)", 0x18, 16},    {"AUTOINC", 0x16, 4},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.sql_type);
    const CreateTableStatement create =
        ParseCreate(std::string("CREATE TABLE T (F ") + c.sql_type + ")");
    ASSERT_EQ(create.columns.size(), 1u);
    EXPECT_EQ(create.columns[0].type, c.type);
    EXPECT_EQ(create.columns[0].size, c.size);
  }
}

TEST(ParseStatement, ReadsNamesKeysCommentsAndCase) {
  const CreateTableStatement create = ParseCreate(
      "/* clients */\r\ncreate table \"Lista de precos.db\" (\r\n"
      "  Codigo integer, -- the key\r\n"
      "  \"Nome do cliente\" char(40),\r\n"
      "  primary key (CODIGO, \"nome do CLIENTE\")\r\n);");
  EXPECT_EQ(create.table.text, "Lista de precos.db");
  ASSERT_EQ(create.columns.size(), 2u);
  EXPECT_EQ(create.columns[1].name.text, "Nome do cliente");
  EXPECT_EQ(create.key_fields, 2);

  EXPECT_EQ(ParseCreate("CREATE TABLE clientes.db (A CHAR(1))").table.text, "clientes.db");
  EXPECT_EQ(ParseCreate("CREATE TABLE 'x.DB' (A CHAR(1))").table.text, "x.DB");
  EXPECT_EQ(ParseCreate("CREATE TABLE T (A CHAR(1), PRIMARY KEY (a))").key_fields, 1);
}

TEST(ParseStatement, ReadsIndexAndDropStatements) {
  Statement statement;
  ASSERT_TRUE(
      ParseStatement("create unique desc index ByName on \"C.db\" (Nome, Cidade);", &statement)
          .ok());
  const auto& index = std::get<CreateIndexStatement>(statement);
  EXPECT_TRUE(index.unique);
  EXPECT_TRUE(index.descending);
  EXPECT_EQ(index.index.text, "ByName");
  EXPECT_EQ(index.table.text, "C.db");
  ASSERT_EQ(index.fields.size(), 2u);
  EXPECT_EQ(index.fields[1].text, "Cidade");

  ASSERT_TRUE(ParseStatement("CREATE ASC INDEX I ON T (A)", &statement).ok());
  EXPECT_FALSE(std::get<CreateIndexStatement>(statement).descending);

  ASSERT_TRUE(ParseStatement("DROP TABLE \"C.DB\"", &statement).ok());
  EXPECT_EQ(std::get<DropTableStatement>(statement).table.text, "C.DB");

  const struct {
    const char* text;
    const char* table;
    const char* index;
  } drops[] = {{"DROP INDEX C.ByName", "C", "ByName"},
               {"drop index C.DB.ByName", "C.DB", "ByName"},
               {"DROP INDEX 'C.DB'.PRIMARY", "C.DB", "PRIMARY"},
               {"DROP INDEX ByName ON C", "C", "ByName"}};
  for (const auto& d : drops) {
    SCOPED_TRACE(d.text);
    ASSERT_TRUE(ParseStatement(d.text, &statement).ok());
    EXPECT_EQ(std::get<DropIndexStatement>(statement).table.text, d.table);
    EXPECT_EQ(std::get<DropIndexStatement>(statement).index.text, d.index);
  }
}

struct ErrorCase {
  const char* text;
  Code code;
  const char* message;
};

TEST(ParseStatement, ReportsErrorsWithTheirPosition) {
  const ErrorCase cases[] = {
      {"CREATE TABEL T (A CHAR(1))", Code::kSqlSyntax,
       "Line 1, column 8: expected TABLE, INDEX, UNIQUE, ASC or DESC, found 'TABEL'."},
      {"CREATE TABLE T (A CHAR(1)", Code::kSqlSyntax,
       "Line 1, column 26: expected ')', found the end of the statement."},
      {"CREATE TABLE T\r\n(A CHAR(1),\r\n B)", Code::kSqlSyntax,
       "Line 3, column 3: expected a column type, found ')'."},
      {"CREATE TABLE T (A CHAR(1)) extra", Code::kSqlSyntax,
       "Line 1, column 28: expected the end of the statement, found 'extra'."},
      {"CREATE TABLE T (A CHAR(1));;", Code::kSqlSyntax, "column 28: expected the end"},
      {"SELECT * FROM T", Code::kSqlSyntax, "expected CREATE or DROP, found 'SELECT'."},
      {"", Code::kSqlSyntax, "expected CREATE or DROP, found the end of the statement."},
      {"CREATE TABLE T (A STRING(10))", Code::kInvalidFieldType,
       "Line 1, column 19: unknown column type 'STRING'."},
      {"CREATE TABLE T (A CHAR(0))", Code::kInvalidFieldDesc,
       "CHAR needs one length from 1 to 255"},
      {"CREATE TABLE T (A CHAR(256))", Code::kInvalidFieldDesc, "column 19: CHAR"},
      {"CREATE TABLE T (A CHAR)", Code::kInvalidFieldDesc, "CHAR needs one length"},
      {"CREATE TABLE T (A BYTES(0))", Code::kInvalidFieldDesc, "BYTES needs one length"},
      {"CREATE TABLE T (A DECIMAL)", Code::kInvalidFieldDesc, "DECIMAL needs a precision"},
      {"CREATE TABLE T (A DECIMAL(33,2))", Code::kInvalidFieldDesc, "precision p from 1 to 32"},
      {"CREATE TABLE T (A DECIMAL(5,6))", Code::kInvalidFieldDesc, "scale s from 0 to p"},
      {"CREATE TABLE T (A BLOB(0,1))", Code::kInvalidFieldDesc, "memo size n from 1 to 240"},
      {"CREATE TABLE T (A BLOB(241,2))", Code::kInvalidFieldDesc, "size n from 0 to 240"},
      {"CREATE TABLE T (A BLOB(10,6))", Code::kInvalidFieldDesc, "sub-type s from 1 to 5"},
      {"CREATE TABLE T (A CHAR(99999999999))", Code::kInvalidFieldDesc, "CHAR needs"},
      {"CREATE TABLE T (A CHAR(1) NOT NULL)", Code::kNotSupported,
       "column 27: column constraint 'NOT' is not supported"},
      {"CREATE TABLE T (A CHAR(1), a INTEGER)", Code::kNameNotUnique,
       "column 28: field \"a\" is named twice."},
      {"CREATE TABLE T (\"\" CHAR(1))", Code::kInvalidFieldName, "cannot be empty"},
      {"CREATE TABLE T (ABCDEFGHIJKLMNOPQRSTUVWXYZ CHAR(1))", Code::kInvalidFieldName,
       "longer than 25 characters"},
      {"CREATE TABLE T (\" A\" CHAR(1))", Code::kInvalidFieldName, "starts with a space"},
      {"CREATE TABLE T (A CHAR(1), B INTEGER, PRIMARY KEY (B))", Code::kNotSupported,
       "the primary key must be the first columns of the table"},
      {"CREATE TABLE T (A CHAR(1), PRIMARY KEY (Z))", Code::kFieldNotFound,
       "key field \"Z\" is not a column"},
      {"CREATE TABLE T (A CHAR(1), PRIMARY KEY (A), PRIMARY KEY (A))", Code::kSqlSyntax,
       "one PRIMARY KEY clause only"},
      {"CREATE TABLE T (PRIMARY KEY (A), A CHAR(1))", Code::kSqlSyntax,
       "expected ')' after the PRIMARY KEY clause"},
      {"CREATE TABLE T (A CHAR(1) /* open", Code::kSqlSyntax,
       "column 27: comment '/*' is not closed by '*/'."},
      {"CREATE TABLE \"T (A CHAR(1))", Code::kSqlSyntax,
       "column 14: quoted name is not closed by \" on its line."},
      {"CREATE TABLE C:\\dados\\T (A CHAR(1))", Code::kSqlSyntax,
       "column 15: a table name cannot name a folder or an alias (':')."},
      {"CREATE TABLE ../T (A CHAR(1))", Code::kSqlSyntax, "expected a table name, found '.'"},
      {"CREATE INDEX I ON T ()", Code::kSqlSyntax, "expected a column name, found ')'"},
      {"CREATE INDEX I ON T (A, a)", Code::kNameNotUnique, "field \"a\" is listed twice."},
      {"CREATE UNIQUE TABLE T (A CHAR(1))", Code::kSqlSyntax, "expected INDEX, found 'TABLE'"},
      {"DROP T", Code::kSqlSyntax, "expected TABLE or INDEX, found 'T'."},
      {"DROP INDEX ByName", Code::kSqlSyntax, "expected '.', found the end of the statement."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    Statement statement;
    const Result r = ParseStatement(c.text, &statement);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_THAT(r.message(), HasSubstr(c.message));
  }
}

TEST(ParseStatement, RefusesMoreThan255Fields) {
  std::string text = "CREATE TABLE T (";
  for (int i = 0; i < 256; ++i) text += (i ? ", F" : "F") + std::to_string(i) + " SMALLINT";
  text += ")";
  Statement statement;
  const Result r = ParseStatement(text, &statement);
  EXPECT_EQ(r.code(), Code::kFieldLimit);
  EXPECT_THAT(r.message(), HasSubstr("at most 255 fields"));
}

TEST(ScanParameterMarkers, FindsNamesOutsideQuotesAndComments) {
  EXPECT_THAT(ScanParameterMarkers("CREATE TABLE T (A CHAR(:LEN), B :Tipo_2)"),
              ::testing::ElementsAre("LEN", "Tipo_2"));
  EXPECT_THAT(ScanParameterMarkers("CREATE TABLE \":ALIAS:T.DB\" ('a:b' CHAR(1)) /* :x */ -- :y\n"),
              ::testing::IsEmpty());
  EXPECT_THAT(ScanParameterMarkers("A 'it''s :not' :yes :: : :9z"),
              ::testing::ElementsAre("yes", "9z"));
}

}  // namespace
}  // namespace engine::sql
