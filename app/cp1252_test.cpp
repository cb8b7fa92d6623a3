#include "app/cp1252.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(Cp1252, EveryByteConvertsAndBack) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const QString unicode = Cp1252ToQString(all);
  EXPECT_EQ(unicode.size(), 255);
  EXPECT_EQ(QStringToCp1252(unicode), all);
  EXPECT_EQ(QString::fromUtf8(Cp1252ToUtf8(all)), unicode);
}

TEST(Cp1252, PortugueseAndHighControls) {
  EXPECT_EQ(Cp1252ToUtf8("Atualiza\xE7\xE3o"), "Atualiza\xC3\xA7\xC3\xA3o");
  EXPECT_EQ(Cp1252ToCodePoint(0x80), U'\u20AC');
  EXPECT_EQ(Cp1252ToCodePoint(0x9F), U'\u0178');
  EXPECT_EQ(Cp1252ToCodePoint(0x81), U'\u0081');
  EXPECT_EQ(Cp1252ToUtf8("\x80"), "\xE2\x82\xAC");
  EXPECT_EQ(QStringToCp1252(QStringLiteral("\u20AC \u4E2D")), "\x80 ?");
}

}  // namespace
}  // namespace app
