#include "definitions/definition_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "definitions/errors.h"

namespace definitions {
namespace {

using Lines = std::vector<std::string>;

struct SplitCase {
  std::string text;
  Lines lines;
};

TEST(SplitLines, LineEndsAndNul) {
  const SplitCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r\nc\n", {"a", "b", "c"}},
      {"a\n\nb", {"a", "", "b"}},  // empty line in the middle
      {"a\r\n\r\n", {"a", ""}},    // empty last line from two line ends
      {"\n", {""}},
      {"a\n\rb", {"a", "", "b"}},  // LF CR is two line ends
      {"a\r\r\nb", {"a", "", "b"}},
      {std::string("ab\0cd\nef", 8), {"ab"}},  // NUL ends the text
      {std::string("\0a", 2), {}},
      {"\xEF\xBB\xBFtbA;B;A;1", {"\xEF\xBB\xBFtbA;B;A;1"}},  // byte-order mark kept
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(SplitLines(c.text), c.lines);
  }
}

TEST(IsDefinitionLine, OnlyLowerCaseTFirst) {
  EXPECT_TRUE(IsDefinitionLine("tbCLIENTES;NOME;A;40"));
  EXPECT_TRUE(IsDefinitionLine("tabela;campo;tipo;tamanho"));
  EXPECT_TRUE(IsDefinitionLine("t"));
  EXPECT_FALSE(IsDefinitionLine("Tabela;Campo;Tipo;Tamanho"));
  EXPECT_FALSE(IsDefinitionLine(""));
  EXPECT_FALSE(IsDefinitionLine(" tbA;B;A;1"));
  EXPECT_FALSE(IsDefinitionLine("\ttbA;B;A;1"));
  EXPECT_FALSE(IsDefinitionLine("\xEF\xBB\xBFtbA;B;A;1"));
}

struct ParseCase {
  std::string line, table, field, type, size;
};

TEST(ParseDefinition, ThreeSemicolonSplit) {
  const ParseCase cases[] = {
      {"tbCLIENTES;NOME;A;40", "CLIENTES", "NOME", "A", "40"},
      {"tbCLIENTES; NOME ;A;40", "CLIENTES", " NOME ", "A", "40"},
      {"tbCLIENTES;OBS;M;10;x", "CLIENTES", "OBS", "M", "10;x"},
      {"tbA;X", "A", "", "", "X"},
      {"tbA", "", "", "", "tbA"},
      {"tbA;B;C", "A", "B", "", "C"},
      {"tbA;B;C;", "A", "B", "C", ""},
      {";;;", "", "", "", ""},
      {"tbtbX;F;A;1", "tbX", "F", "A", "1"},
      {"xtbY;F;A;1", "xY", "F", "A", "1"},
      {"tabela;campo;tipo;tamanho", "tabela", "campo", "tipo", "tamanho"},
      {"TbX;F;A;1", "TbX", "F", "A", "1"},
      {"TBX;F;A;1", "TBX", "F", "A", "1"},
      {"tbPEDIDOS;;0;", "PEDIDOS", "", "0", ""},
      {"tbA;Descri\xE7\xE3o;A; 40 ", "A", "Descri\xE7\xE3o", "A", " 40 "},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    const FieldDefinition d = ParseDefinition(c.line);
    EXPECT_EQ(d.table_name, c.table);
    EXPECT_EQ(d.field_name, c.field);
    EXPECT_EQ(d.type_text, c.type);
    EXPECT_EQ(d.size_text, c.size);
  }
}

TEST(TypeCodeOf, ExactLettersOnly) {
  EXPECT_EQ(TypeCodeOf("A"), 0x101);
  EXPECT_EQ(TypeCodeOf("N"), 0x102);
  EXPECT_EQ(TypeCodeOf("I"), 0x10B);
  EXPECT_EQ(TypeCodeOf("$"), 0x103);
  EXPECT_EQ(TypeCodeOf("D"), 0x104);
  EXPECT_EQ(TypeCodeOf("M"), 0x106);
  for (const char* text : {"a", " A", "A ", "AA", "", "0", "S", "B"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TypeCodeOf(text), std::nullopt);
  }
}

TEST(IsTableOnlyType, ZeroAfterTrimmingControlsAndSpaces) {
  EXPECT_TRUE(IsTableOnlyType("0"));
  EXPECT_TRUE(IsTableOnlyType(" 0\t"));
  EXPECT_TRUE(IsTableOnlyType("\x01\x20\x30\x1F"));
  EXPECT_FALSE(IsTableOnlyType("00"));
  EXPECT_FALSE(IsTableOnlyType("0 0"));
  EXPECT_FALSE(IsTableOnlyType("\xA0\x30"));  // a no-break space is not a blank
  EXPECT_FALSE(IsTableOnlyType(""));
}

struct SizeCase {
  std::string text;
  std::int32_t value;
};

TEST(SizeValue, ValidTexts) {
  const SizeCase cases[] = {
      {"40", 40},
      {"0", 0},
      {"007", 7},
      {"   12", 12},
      {"+5", 5},
      {"-5", -5},
      {" -0", 0},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"000000000002147483647", INT_MAX},
      {"$10", 16},
      {"x1f", 31},
      {"X1F", 31},
      {"0x10", 16},
      {"0XaB", 171},
      {"-$10", -16},
      {"+0x10", 16},
      {"$7FFFFFFF", INT_MAX},
      {"$80000000", INT_MIN},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"-$80000000", INT_MIN},
      {"$000000000FFFFFFFF", -1},
      {"$10000", 65536},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SizeValue(c.text), c.value);
  }
}

TEST(SizeValue, InvalidTextsNameTheText) {
  const char* const cases[] = {
      // clang-format off
      "", " ", "+", "-", "$", "x", "0x", "-$", "12 ", "1 2", "\t12", "- 5", "+-5", "10;x", "abc",
      "1e3", "2147483648", "-2147483649", "99999999999999999999", "$100000000", "0x1g", "$-1",
      "0$1", "\xB9", "\xEF\xBB\xBF\x31",
      // clang-format on
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      SizeValue(text);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace definitions
