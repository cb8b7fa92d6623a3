// The Windows-1252 text of the Windows build against the system's own
// conversion of code page 1252 (under Wine in CI).
#include "engine/io/windows_text.h"

#include <gtest/gtest.h>

#include <string>

namespace engine {
namespace {

std::wstring SystemWide(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  const int n = MultiByteToWideChar(1252, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                    static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST(WindowsText, EveryByteGoesOutAsTheSystemHasItAndComesBack) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  const std::wstring wide = Wide(all);
  ASSERT_EQ(wide.size(), all.size());
  EXPECT_EQ(wide, SystemWide(all));
  // The undefined bytes are the C1 controls of their value; the defined
  // ones in 0x80-0x9F are not.
  EXPECT_EQ(wide[0x81], L'\u0081');
  EXPECT_EQ(wide[0x9D], L'\u009D');
  EXPECT_EQ(wide[0x80], L'\u20AC');
  EXPECT_EQ(wide[0xC7], L'\u00C7');
  EXPECT_EQ(Narrow(wide), all);
}

TEST(WindowsText, WhatTheCodePageCannotHoldIsAQuestionMark) {
  struct Case {
    std::wstring wide;
    std::string narrow;
  };
  const Case cases[] = {
      {L"\u0100", "?"},                  // a letter outside the code page
      {L"A\u4E2DB", "A?B"},              // among others
      {L"\u0080", "?"},                  // a C1 control whose byte is the euro sign
      {L"\u0092", "?"},                  // likewise the right quotation mark
      {L"\u008D\u2019", "\x8D\x92"},     // the undefined byte's control, the quotation mark
      {std::wstring(1, L'\xD800'), "?"}  // half a surrogate pair
  };
  for (const Case& c : cases) EXPECT_EQ(Narrow(c.wide), c.narrow);
}

TEST(WindowsText, PathsTakeTheSystemsSeparator) {
  EXPECT_EQ(WidePath("C:/db/A\xC7\xC3O.DB"), L"C:\\db\\A\u00C7\u00C3O.DB");
  EXPECT_EQ(Wide("C:/db"), L"C:/db");
}

TEST(WindowsText, SystemTextIsTheSystemsMessageWithoutItsLineBreak) {
  const std::string text = SystemText(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_NE(text.back(), ' ');
  EXPECT_EQ(SystemText(0xE0FFFFFF), "Windows error 3774873599");
}

}  // namespace
}  // namespace engine
