#include "app/cp1252.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(Cp1252, EveryByteConvertsAndBack) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::string back;
  ASSERT_TRUE(Utf8ToCp1252(Cp1252ToUtf8(all), &back));
  EXPECT_EQ(back, all);
}

TEST(Cp1252, PortugueseAndHighControls) {
  EXPECT_EQ(Cp1252ToUtf8("Atualiza\xE7\xE3o"), "Atualiza\xC3\xA7\xC3\xA3o");
  EXPECT_EQ(Cp1252ToCodePoint(0x80), U'\u20AC');
  EXPECT_EQ(Cp1252ToCodePoint(0x9F), U'\u0178');
  EXPECT_EQ(Cp1252ToCodePoint(0x81), U'\u0081');
  EXPECT_EQ(Cp1252ToUtf8("\x80"), "\xE2\x82\xAC");
}

TEST(Cp1252, Utf8ThatDoesNotFit) {
  std::string out = "unchanged";
  for (const char* utf8 : {"\xE4\xB8\xAD", "a\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
    EXPECT_FALSE(Utf8ToCp1252(utf8, &out)) << utf8;
    EXPECT_EQ(out, "unchanged");
  }
}

}  // namespace
}  // namespace app
