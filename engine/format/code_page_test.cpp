// The code page tables and the conversions built on them.
#include "engine/format/code_page.h"

#include <iconv.h>

#include <set>
#include <string>

#include "engine/format/header.h"
#include "gtest/gtest.h"

namespace engine {
namespace {

TEST(CodePage, DecodesEachPageToItsCharacters) {
  struct Case {
    std::uint16_t code_page;
    const char* stored;
    const char* utf8;
  };
  const Case cases[] = {
      {850, "Ven\x83ncio Aires, Caf\x82, \xA0gua, Observa\x87\xC6o",
       "Venâncio Aires, Café, água, Observação"},
      {437, "Mari\x82 N\xF8 \xE1", "Marié N° ß"},
      {860, "\x84\x94\x8E", "ãõÃ"},
      {863, "\x84\x8D", "Â‗"},
      {865, "\x9B\x9D\xFF", "øØ\u00A0"},
      {852, "\xA5\xE4\xFD", "ąńř"},
      {866, "\x8C\xAE\xE1\xAA\xA2\xA0", "Москва"},
      {1250, "\xB9\xE6\x8A", "ąćŠ"},
      {1251, "\xCC\xEE\xF1\xEA\xE2\xE0", "Москва"},
      {1252, "S\xE3o Jos\xE9 \x80", "São José €"},
      {737, "\x80\x98", "Αα"},
      {857, "\x98\xA7", "İğ"},
      {861, "\x8B\x8C", "Ðð"},
      {869, "\xA4\xDD", "Αδ"},
      // Bytes a page leaves undefined, and every high byte of a page that
      // is not single-byte, stand for nothing.
      {1252, "A\x81\x8D\x8F\x90\x9D", "A\\x81\\x8D\\x8F\\x90\\x9D"},
      {857, "\xD5", "\\xD5"},
      {936, "Mari\xB0\xA1", "Mari\\xB0\\xA1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_page);
    EXPECT_EQ(CodePageToUtf8(c.code_page, c.stored), c.utf8);
    // Back from UTF-8 gives the stored bytes, for the defined ones.
    std::string back;
    if (std::string(c.utf8).find('\\') == std::string::npos) {
      ASSERT_TRUE(Utf8ToCodePage(c.code_page, c.utf8, &back));
      EXPECT_EQ(back, c.stored);
    }
  }
}

TEST(CodePage, EveryDefinedByteHasItsOwnCharacter) {
  for (std::uint16_t cp : {437, 737, 850, 852, 857, 860, 861, 863, 865, 866, 869, 1250, 1251, 1252,
                           1253, 1254, 1257}) {
    SCOPED_TRACE(cp);
    ASSERT_TRUE(IsKnownCodePage(cp));
    std::set<char32_t> seen;
    for (int b = 0; b < 256; ++b) {
      char32_t c = 0;
      if (!DecodeByte(cp, static_cast<unsigned char>(b), &c)) continue;
      EXPECT_TRUE(seen.insert(c).second) << "byte " << b;
      EXPECT_EQ(b < 0x80, c < 0x80) << "byte " << b;
      unsigned char back = 0;
      ASSERT_TRUE(EncodeChar(cp, c, &back));
      EXPECT_EQ(back, b);
    }
  }
  EXPECT_FALSE(IsKnownCodePage(0));
  EXPECT_FALSE(IsKnownCodePage(936));
}

// Every byte of every page against the system's own conversion tables
// (iconv): the same character, or none where iconv knows none.
TEST(CodePage, EveryByteDecodesAsIconvDecodesIt) {
  for (std::uint16_t cp : {437, 737, 850, 852, 857, 860, 861, 863, 865, 866, 869, 1250, 1251, 1252,
                           1253, 1254, 1257}) {
    SCOPED_TRACE(cp);
    const std::string name = "CP" + std::to_string(cp);
    iconv_t cd = ::iconv_open("UTF-32LE", name.c_str());
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << name;
    for (int b = 0x80; b < 256; ++b) {
      char in = static_cast<char>(b);
      char* in_at = &in;
      std::size_t in_left = 1;
      unsigned char out[8] = {};
      char* out_at = reinterpret_cast<char*>(out);
      std::size_t out_left = sizeof out;
      (void)::iconv(cd, nullptr, nullptr, nullptr, nullptr);
      const bool known =
          ::iconv(cd, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1) &&
          sizeof out - out_left == 4;
      const char32_t expected =
          out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
      char32_t c = 0;
      const bool decoded = DecodeByte(cp, static_cast<unsigned char>(b), &c);
      EXPECT_EQ(decoded, known) << "byte " << b;
      if (decoded && known) {
        EXPECT_EQ(c, expected) << "byte " << b;
      }
    }
    ::iconv_close(cd);
  }
}

TEST(CodePage, EncodingReportsWhatThePageCannotHold) {
  std::string out = "unchanged";
  std::size_t failed = 0;
  EXPECT_TRUE(Cp1252ToCodePage(850, "Observa\xE7\xE3o", &out));
  EXPECT_EQ(out, "Observa\x87\xC6o");
  EXPECT_TRUE(Cp1252ToCodePage(1252, "Observa\xE7\xE3o", &out));
  EXPECT_EQ(out, "Observa\xE7\xE3o");
  // The euro sign has no place in 850; 0x81 is no Windows-1252 character.
  out = "unchanged";
  EXPECT_FALSE(Cp1252ToCodePage(850, "Pre\xE7o \x80", &out, &failed));
  EXPECT_EQ(failed, 6u);
  EXPECT_FALSE(Cp1252ToCodePage(1252, "A\x81", &out, &failed));
  EXPECT_EQ(failed, 1u);
  EXPECT_FALSE(Cp1252ToCodePage(936, "\xE9", &out, &failed));
  EXPECT_EQ(out, "unchanged");

  char32_t unheld = 0;
  EXPECT_FALSE(Utf8ToCodePage(850, "Москва", &out, &unheld));
  EXPECT_EQ(unheld, U'М');
  EXPECT_FALSE(Utf8ToCodePage(1252, "a\xC3", &out, &unheld));  // cut short
  EXPECT_EQ(unheld, 0xFFFDu);
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xC0\xAF", &out, &unheld));  // overlong "/"
  EXPECT_EQ(out, "unchanged");

  EXPECT_EQ(CodePageToCp1252(850, "Observa\x87\xC6o \xB0"), "Observa\xE7\xE3o ?");
}

TEST(CodePage, NamesMatchAsCharactersIgnoringTheCaseOfAToZ) {
  // A cp437 table holding "Marié" (é = 0x82) and a definition spelling it
  // in Windows-1252 (é = 0xE9).
  EXPECT_TRUE(SameNameAsCp1252(437, "Mari\x82", "MARI\xE9"));
  EXPECT_TRUE(SameNameAsCp1252(850, "Observa\x87\xC6o", "observa\xE7\xE3o"));
  EXPECT_TRUE(SameNameAsCp1252(1252, "Observa\xE7\xE3o", "OBSERVA\xE7\xE3O"));
  // The same bytes are other characters in 437; accented letters do not fold.
  EXPECT_FALSE(SameNameAsCp1252(437, "Mari\xE9", "Mari\xE9"));
  EXPECT_FALSE(SameNameAsCp1252(1252, "Observa\xC7\xC3o", "Observa\xE7\xE3o"));
  EXPECT_FALSE(SameNameAsCp1252(850, "Pre\x87o", "Pre\xE7o\x80"));
}

TEST(CodePage, TextCodePageOfATable) {
  TableHeader level4;
  level4.file_type = FileType::kTable;
  level4.file_version = kLevel4;
  level4.code_page = 850;
  EXPECT_EQ(TextCodePage(level4), 850);
  level4.code_page = 0;  // no language driver code page (BLROM800)
  EXPECT_EQ(TextCodePage(level4), 1252);
  TableHeader level3 = level4;
  level3.file_version = kLevel30;
  for (auto [sort_order, code_page] : {std::pair<int, int>{0x00, 437},
                                       {0xB7, 437},
                                       {0x54, 850},
                                       {0x82, 865},
                                       {0xE6, 865},
                                       {0xC0, 866},
                                       {0x8F, 852},
                                       {0xD0, 861},
                                       {0xC6, 857},
                                       {0x4A, 737},
                                       {0x7D, 862}}) {
    level3.sort_order = static_cast<std::uint8_t>(sort_order);
    EXPECT_EQ(TextCodePage(level3), code_page) << sort_order;
  }
  // A byte of no DOS sort order (0x81 is a dBASE driver's, 0x62 'ANSIINTL'
  // a Windows one): the code page is not guessed.
  for (int sort_order : {0x81, 0x62, 0x4C}) {
    level3.sort_order = static_cast<std::uint8_t>(sort_order);
    EXPECT_EQ(TextCodePage(level3), 0) << sort_order;
    EXPECT_EQ(FindDosSortOrder(static_cast<std::uint8_t>(sort_order)), nullptr);
  }
  ASSERT_NE(FindDosSortOrder(0xC0), nullptr);
  EXPECT_STREQ(FindDosSortOrder(0xC0)->name, "cyrr");
  EXPECT_STREQ(FindDosSortOrder(0x8F)->name, "polish");
}

}  // namespace
}  // namespace engine
