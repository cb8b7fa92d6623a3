#include "engine/format/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/format/code_page.h"
#include "testing/test_support.h"

namespace engine {
namespace {

// `utf8` in the code page, NUL padded to `width`.
std::vector<std::uint8_t> Field(std::uint16_t code_page, const std::string& utf8,
                                std::size_t width = 24) {
  std::string bytes;
  EXPECT_TRUE(Utf8ToCodePage(code_page, utf8, &bytes)) << utf8;
  std::vector<std::uint8_t> field(width, 0);
  std::copy(bytes.begin(), bytes.end(), field.begin());
  return field;
}

// Whether the Collation puts `words` (UTF-8) in the order given, checked
// both through Compare and through memcmp of the sort keys.
void ExpectOrder(const std::string& sort_order, std::uint8_t id, std::uint16_t code_page,
                 const std::vector<std::string>& words) {
  const Collation c = Collation::Find(sort_order, id);
  ASSERT_EQ(c.kind(), Collation::Kind::kWeights) << sort_order;
  const std::size_t width = 24;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const auto a = Field(code_page, words[i]);
    const auto b = Field(code_page, words[i + 1]);
    EXPECT_LT(c.Compare(a.data(), b.data(), width), 0)
        << sort_order << ": " << words[i] << " < " << words[i + 1];
    std::vector<std::uint8_t> ka(c.KeyWidth(width), 0), kb(c.KeyWidth(width), 0);
    c.MakeKey(a.data(), width, ka.data());
    c.MakeKey(b.data(), width, kb.data());
    EXPECT_LT(std::memcmp(ka.data(), kb.data(), ka.size()), 0) << sort_order << ": " << words[i];
  }
}

// Orders seen in real indexes written by Paradox software, and the rules
// the language drivers are known for.
TEST(Collation, OrdersWordsAsTheLanguageDriversDo) {
  ExpectOrder("ANSIINTL", 0x62, 1252, {"Caracteristicas", "CEP"});
  ExpectOrder("ANSIINTL", 0x62, 1252, {"ab", "aB", "Ab", "AB", "abadea"});
  ExpectOrder("ANSIINTL", 0x62, 1252, {"ae", "aé", "AE", "ä", "Ä", "af"});
  ExpectOrder("ANSIINTL", 0x62, 1252, {"cote", "coté", "côte", "côté"});
  ExpectOrder("ANSIINTL", 0x62, 1252, {"ábaco", "abade", "Abade", "ação", "Acre", "Ânsia"});
  ExpectOrder("ANSII850", 0x11, 1252, {"AÇUCAR", "ARROZ", "MIOJO", "ÓLEO", "PÃO"});
  ExpectOrder("ANSII850", 0x11, 1252, {"ä", "Ä", "ae"});
  ExpectOrder("intl850", 0x54, 850, {"AÇUCAR", "ARROZ", "MIOJO", "ÓLEO", "PÃO"});
  ExpectOrder("nordan40", 0xE6, 865, {"AB", "Ab", "aB", "ab"});
  ExpectOrder("ANSISPAN", 0x5D, 1252, {"CUBA", "CZAR", "CHILE", "DINAMARCA"});
  ExpectOrder("ANSISPAN", 0x5D, 1252, {"LUGO", "LLAMA", "MADRID"});
  ExpectOrder("anczech", 0xDC, 1250, {"HUSA", "CHLEB", "IGLU"});
  ExpectOrder("anhundc", 0xE1, 1250, {"SE", "SZA", "SZE", "SZZ", "TA"});
  ExpectOrder("intl", 0xB7, 437, {"strasse", "straße", "strassf"});
  // A level 3 table names its sort order by byte only.
  ExpectOrder("", 0x54, 850, {"ábaco", "Abade", "Éden", "zebu"});
}

TEST(Collation, KnowsWhichSortOrdersAreByteOrder) {
  EXPECT_EQ(Collation::Find("ascii", 0x00).kind(), Collation::Kind::kBytes);
  EXPECT_EQ(Collation::Find("DBWINUS0", 0x4C).kind(), Collation::Kind::kBytes);
  EXPECT_EQ(Collation::Find("", 0x00).kind(), Collation::Kind::kBytes);
  EXPECT_EQ(Collation::Find("", 0xC0).kind(), Collation::Kind::kWeights);  // cyrr
  // ANHEBREW shares DBWINUS0's byte; the name decides.
  for (const char* name : {"nordan", "turk", "SPANISH", "DBWINWE0", "ANHEBREW", "BLLT1US0"}) {
    const Collation c = Collation::Find(name, 0x4C);
    EXPECT_EQ(c.kind(), Collation::Kind::kUnknown) << name;
    EXPECT_EQ(c.name(), name);
  }
  EXPECT_EQ(Collation::Find("", 0x82).name(), "0x82");
}

TEST(Collation, FoldsAsTheDriverDoes) {
  const auto upper = [](const char* name, std::uint8_t id, std::uint16_t cp, const char* text) {
    auto field = Field(cp, text, 12);
    Collation::Find(name, id).Upper(field.data(), field.size());
    return CodePageToUtf8(cp, std::string(field.begin(), field.begin() + 12).c_str());
  };
  EXPECT_EQ(upper("ascii", 0, 850, "ação Ótimo"), "AçãO ÓTIMO");
  EXPECT_EQ(upper("DBWINUS0", 0x4C, 1252, "ação"), "AçãO");
  EXPECT_EQ(upper("intl850", 0x54, 850, "ação ótimo"), "AÇÃO ÓTIMO");
  EXPECT_EQ(upper("ANSII850", 0x11, 1252, "ação ótimo"), "AÇÃO ÓTIMO");
  const Collation intl = Collation::Find("ANSIINTL", 0x62);
  std::string a, b;
  ASSERT_TRUE(Utf8ToCodePage(1252, "OBSERVAÇÃO", &a));
  ASSERT_TRUE(Utf8ToCodePage(1252, "Observação", &b));
  EXPECT_TRUE(intl.SameIgnoringCase(a, b));
  EXPECT_FALSE(Collation::Find("ascii", 0).SameIgnoringCase(a, b));
}

TEST(Collation, TellsValuesWhoseOrderEverySortOrderShares) {
  const auto same = [](const char* a, const char* b) {
    const auto fa = Field(1252, a, 8), fb = Field(1252, b, 8);
    return Collation::SameOrderEverywhere(fa.data(), fb.data(), 8);
  };
  EXPECT_TRUE(same("A1", "B2"));
  EXPECT_TRUE(same("AB", "ABC"));
  EXPECT_FALSE(same("CZ", "CH"));  // Spanish and Czech "ch"
  EXPECT_FALSE(same("Zb", "ab"));  // case
  EXPECT_FALSE(same("ab", "áa"));  // accent
}

// The committed tables against Firebird itself: random strings of the
// letters that make the orders differ (case, accents, the letters of the
// expansions and contractions, signs), sorted by the oracle and by the
// engine.
std::string OraclePath() {
  if (const char* p = std::getenv("AM_COLLATION_ORACLE")) return p;
  const char* fixtures = std::getenv("AM_FIXTURES_DIR");
  return std::string(fixtures != nullptr ? fixtures : "../shared/fixtures/paradox") +
         "/../../tools/collation/oracle.py";
}

TEST(Collation, AgreesWithFirebird) {
  if (std::system("command -v isql-fb >/dev/null 2>&1") != 0 ||
      !std::filesystem::exists(OraclePath())) {
    if (std::getenv("AM_SKIP_MISSING_ORACLE") != nullptr) GTEST_SKIP() << "no Firebird oracle";
    FAIL() << "Firebird's isql-fb (bash scripts/setup.sh) or the oracle " << OraclePath()
           << " is missing; AM_SKIP_MISSING_ORACLE=1 skips this test";
  }
  testing_support::TempDir dir;
  struct Case {
    const char* sort_order;
    const char* firebird;
    std::uint16_t code_page;
  };
  const Case cases[] = {{"ANSIINTL", "PXW_INTL", 1252},
                        {"ANSISPAN", "PXW_SPAN", 1252},
                        {"anhundc", "PXW_HUNDC", 1250},
                        {"cyrr", "PDOX_CYRL", 866},
                        {"nordan40", "PDOX_NORDAN4", 865}};
  std::mt19937 random(21);
  for (const Case& c : cases) {
    std::vector<std::vector<std::uint8_t>> values;
    const std::string letters = "aAcChHlLsSzZeEyY -1";
    for (int n = 0; n < 300; ++n) {
      std::vector<std::uint8_t> v(6, 0);
      int length = 1 + static_cast<int>(random() % 5);
      for (int i = 0; i < length; ++i)
        v[static_cast<std::size_t>(i)] =
            random() % 2 ? static_cast<std::uint8_t>(letters[random() % letters.size()])
                         : static_cast<std::uint8_t>(0x21 + random() % 0xDE);
      while (length > 0 && v[static_cast<std::size_t>(length - 1)] == ' ')
        v[static_cast<std::size_t>(--length)] = 0;
      if (length == 0 || std::find(values.begin(), values.end(), v) != values.end()) continue;
      values.push_back(v);
    }
    const std::string input = dir.folder() + "values.txt";
    {
      std::ofstream out(input);
      for (const auto& v : values) {
        out << "hex:";
        for (std::uint8_t b : v) {
          if (b == 0) break;
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", b);
          out << hex;
        }
        out << "\n";
      }
    }
    const std::string command = "python3 '" + OraclePath() + "' order " + c.firebird + " '" +
                                input + "' > '" + dir.folder() + "order.txt'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream order(dir.folder() + "order.txt");
    std::vector<std::vector<std::uint8_t>> firebird;
    std::string line;
    while (std::getline(order, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> columns;
      std::size_t at = 0;
      for (int k = 0; k < 3; ++k) {
        const std::size_t tab = line.find('\t', at);
        columns.push_back(line.substr(at, tab - at));
        at = tab + 1;
      }
      std::vector<std::uint8_t> v(6, 0);
      for (std::size_t i = 0; i + 1 < columns[2].size(); i += 2)
        v[i / 2] = static_cast<std::uint8_t>(std::stoi(columns[2].substr(i, 2), nullptr, 16));
      firebird.push_back(v);
    }
    ASSERT_EQ(firebird.size(), values.size()) << c.sort_order;
    const Collation collation = Collation::Find(c.sort_order, 0);
    std::vector<std::vector<std::uint8_t>> ours = values;
    std::sort(ours.begin(), ours.end(), [&](const auto& a, const auto& b) {
      return collation.Compare(a.data(), b.data(), 6) < 0;
    });
    int differ = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) differ += ours[i] != firebird[i];
    EXPECT_EQ(differ, 0) << c.sort_order << ": " << differ << " of " << ours.size()
                         << " places differ from Firebird's order";
  }
}

}  // namespace
}  // namespace engine
