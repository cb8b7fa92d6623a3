#include "engine/restructure/integrity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/io/file_system.h"
#include "engine/restructure/restructure.h"
#include "engine/table/table.h"
#include "engine/table/table_writer.h"
#include "testing/restructure_request.h"
#include "testing/test_support.h"

namespace engine::restructure {
namespace {

using ::testing::HasSubstr;
using testing_support::CopyFixture;
using testing_support::ReadBytes;
using testing_support::TempDir;

std::vector<IntegrityLink> LinksOf(const std::string& fixture) {
  const std::filesystem::path path = testing_support::FixturesDir() / fixture;
  std::vector<IntegrityLink> links;
  const Result r = ReadIntegrityLinks(path.string(), ReadBytes(path), &links);
  EXPECT_TRUE(r.ok()) << r.message();
  return links;
}

std::string Show(const std::vector<IntegrityLink>& links) {
  std::string text;
  for (const IntegrityLink& link : links) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
    // about " " + std::to_string(...).
    text += link.name;
    text += " -> ";
    text += link.master;
    text += ":";
    for (std::size_t i = 0; i < link.fields.size(); ++i) {
      text += ' ';
      text += std::to_string(link.fields[i]);
      text += '=';
      text += std::to_string(link.master_fields[i]);
    }
    text += ";";
  }
  return text;
}

// Details name their masters and the linked fields on both sides; a
// master's own file (count 0) and files without the section give none.
TEST(IntegrityLinks, ReadsTheLinksOfRealFiles) {
  AM_REQUIRE_FIXTURES();
  EXPECT_EQ(Show(LinksOf("joins/C.VAL")), "Reference A -> A: 2=1;Reference B -> B: 3=1;");
  EXPECT_EQ(Show(LinksOf("bde/estoque.VAL")),
            "PK_EstoqueSETOR -> setor: 2=1;PK_EstoquePRODUTO -> produto: 1=1;");
  EXPECT_EQ(Show(LinksOf("joins/fk1.val")), "reference -> primary: 2=1;");
  EXPECT_EQ(Show(LinksOf("joins/A.VAL")), "");
  EXPECT_EQ(Show(LinksOf("bde/autenticacao.VAL")), "");
  EXPECT_EQ(Show(LinksOf("db/AREACODE.VAL")), "");
  EXPECT_EQ(Show(LinksOf("v30/CUSTOMER.VAL")), "");
  // A record past the footer is not guessed at.
  std::vector<std::uint8_t> bytes = ReadBytes(testing_support::FixturesDir() / "joins/C.VAL");
  bytes[0x6D] = 3;  // three records where two fit
  std::vector<IntegrityLink> links;
  EXPECT_EQ(ReadIntegrityLinks("C.VAL", bytes, &links).code(), Code::kValFileCorrupt);
}

std::map<std::string, std::vector<std::uint8_t>> Files(const TempDir& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files[e.path().filename().string()] = ReadBytes(e.path());
  return files;
}

// joins/C links its field 2 (A, Long Integer) to the key of A.db and its
// field 3 to the key of B.db.
Result ChangeToNumber(const TempDir& dir, const std::string& table, int field) {
  std::unique_ptr<Table> t;
  Result r = Table::Open(DefaultFileSystem(), dir.folder(), table, false, "", &t);
  if (!r.ok()) return r;
  auto request = testing_support::UnchangedRequest(t->fields());
  t.reset();
  request[static_cast<std::size_t>(field - 1)].op = FieldOp::kModify;
  request[static_cast<std::size_t>(field - 1)].physical_type = 0x102;  // Number
  return RestructureTable(DefaultFileSystem(), dir.folder(), table, request);
}

TEST(IntegrityLinks, AChangeThatMakesTheTwoSidesDifferIsRefused) {
  AM_REQUIRE_FIXTURES();
  struct Case {
    const char* what;
    std::vector<const char*> tables;  // copied from joins/
    const char* changed;
    int field;
    std::vector<const char*> named;  // in the message
  };
  const Case cases[] = {
      {"detail side", {"C.DB", "A.db", "B.db"}, "C", 2, {"Field: A", "Reference A", "A.db"}},
      {"master side", {"C.DB", "A.db", "B.db"}, "A", 1, {"Field: A", "Reference A", "C.DB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const char* table : c.tables) CopyFixture(std::string("joins/") + table, dir.path());
    const auto before = Files(dir);
    const Result r = ChangeToNumber(dir, c.changed, c.field);
    EXPECT_EQ(r.code(), Code::kInvalidRestructOp) << r.message();
    for (const char* text : c.named) EXPECT_THAT(r.message(), HasSubstr(text));
    EXPECT_EQ(Files(dir), before);
  }
}

TEST(IntegrityLinks, AChangeToTheOtherSidesTypeAndSizeGoesThrough) {
  AM_REQUIRE_FIXTURES();
  TempDir dir;
  CopyFixture("joins/A.db", dir.path());
  CopyFixture("joins/B.db", dir.path());
  // Without C in the folder nothing links A's key.
  Result r = ChangeToNumber(dir, "A", 1);
  ASSERT_TRUE(r.ok()) << r.message();
  CopyFixture("joins/C.DB", dir.path());
  r = ChangeToNumber(dir, "C", 2);  // A's key is a Number now
  ASSERT_TRUE(r.ok()) << r.message();
  // A field no link names changes freely.
  r = ChangeToNumber(dir, "C", 1);
  ASSERT_TRUE(r.ok()) << r.message();
  // C's field 3 still links B's Long Integer key.
  EXPECT_EQ(ChangeToNumber(dir, "C", 3).code(), Code::kInvalidRestructOp);
  // A link to a table that is not there has no other side to differ from.
  TempDir alone;
  CopyFixture("joins/C.DB", alone.path());
  r = ChangeToNumber(alone, "C", 3);
  EXPECT_TRUE(r.ok()) << r.message();
}

// The two sides must agree in size too: bde/estoque links its field 1
// (Alpha 6) to the key of produto.db.
TEST(IntegrityLinks, AnAlphaLinkKeepsItsLength) {
  AM_REQUIRE_FIXTURES();
  for (const int master_length : {6, 10}) {
    SCOPED_TRACE("produto.db key of " + std::to_string(master_length));
    TempDir dir;
    CopyFixture("bde/estoque.DB", dir.path());
    TableSchema produto;
    produto.fields = {{"Id_Produto", FieldType::kAlpha, static_cast<std::uint8_t>(master_length)}};
    produto.key_fields = 1;
    ASSERT_TRUE(CreateTable(DefaultFileSystem(), dir.folder(), "produto", produto).ok());
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Open(DefaultFileSystem(), dir.folder(), "estoque", false, "", &t).ok());
    auto request = testing_support::UnchangedRequest(t->fields());
    t.reset();
    request[0].op = FieldOp::kModify;
    request[0].units1 = 10;
    const Result r = RestructureTable(DefaultFileSystem(), dir.folder(), "estoque", request);
    if (master_length == 10) {
      EXPECT_TRUE(r.ok()) << r.message();
      continue;
    }
    EXPECT_EQ(r.code(), Code::kInvalidRestructOp) << r.message();
    EXPECT_THAT(r.message(), HasSubstr("PK_EstoquePRODUTO"));
    EXPECT_THAT(r.message(), HasSubstr("Id_Produto of table produto.DB (A6)"));
  }
}

}  // namespace
}  // namespace engine::restructure
