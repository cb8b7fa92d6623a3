#include "app/window/qt_text.h"

#include <gtest/gtest.h>

#include "app/cp1252.h"

namespace app {
namespace {

TEST(QtText, EveryByteConvertsAndBack) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const QString unicode = Cp1252ToQString(all);
  EXPECT_EQ(unicode.size(), 255);
  EXPECT_EQ(QStringToCp1252(unicode), all);
  EXPECT_EQ(QString::fromUtf8(Cp1252ToUtf8(all)), unicode);
  EXPECT_EQ(QStringToCp1252(QStringLiteral("\u20AC \u4E2D")), "\x80 ?");
}

}  // namespace
}  // namespace app
