#include "definitions/definition_file.h"

#include <limits>

#include "definitions/errors.h"

namespace definitions {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<std::string> lines;
  // As many as there are line ends, and one more: the vector is not grown
  // (and moved) step by step through a long file.
  std::size_t ends = 0;
  for (const char c : text) ends += c == '\n' || c == '\r' ? 1 : 0;
  lines.reserve(ends + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    // A plain scan: find_first_of looks each byte up in the set.
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    if (end == text.size()) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

bool IsDefinitionLine(std::string_view line) { return !line.empty() && line.front() == 't'; }

FieldDefinition ParseDefinition(std::string_view line) {
  std::string_view rest = line;
  std::string_view columns[3];
  for (std::string_view& column : columns) {
    const std::size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) continue;  // empty column, rest unchanged
    column = rest.substr(0, semicolon);
    rest.remove_prefix(semicolon + 1);
  }
  FieldDefinition definition;
  definition.table_name = std::string(columns[0]);
  const std::size_t marker = definition.table_name.find("tb");
  if (marker != std::string::npos) definition.table_name.erase(marker, 2);
  definition.field_name = std::string(columns[1]);
  definition.type_text = std::string(columns[2]);
  definition.size_text = std::string(rest);
  return definition;
}

std::optional<std::uint16_t> TypeCodeOf(std::string_view type_text) {
  if (type_text.size() != 1) return std::nullopt;
  switch (type_text.front()) {
    case 'A':
      return kTypeAlpha;
    case 'N':
      return kTypeNumber;
    case 'I':
      return kTypeLongInt;
    case '$':
      return kTypeMoney;
    case 'D':
      return kTypeDate;
    case 'M':
      return kTypeMemo;
    default:
      return std::nullopt;
  }
}

std::string_view TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsTableOnlyType(std::string_view type_text) { return TrimBlanks(type_text) == "0"; }

std::int32_t SizeValue(std::string_view size_text) {
  auto fail = [&]() -> EConvertError {
    // Built by appending: GCC 12 at -O3 misreads "'" + std::string as an
    // overlapping copy (-Wrestrict).
    std::string text = "'";
    text.append(size_text).append("' is not a valid integer value");
    return EConvertError(text);
  };
  std::string_view s = size_text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool hex = false;
  if (!s.empty() && (s.front() == '$' || s.front() == 'x' || s.front() == 'X')) {
    hex = true;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    s.remove_prefix(2);
  }
  if (s.empty()) throw fail();

  // Accumulated in 64 bits and checked after every digit, so long runs of
  // digits cannot overflow.
  std::uint64_t value = 0;
  const std::uint64_t base = hex ? 16 : 10;
  const std::uint64_t limit = hex        ? std::numeric_limits<std::uint32_t>::max()
                              : negative ? std::uint64_t{1} << 31
                                         : (std::uint64_t{1} << 31) - 1;
  for (char c : s) {
    const int digit = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) throw fail();
    value = value * base + static_cast<std::uint64_t>(digit);
    if (value > limit) throw fail();
  }
  // Unsigned arithmetic gives the 32-bit pattern; negating wraps as the
  // pattern does (-$80000000 stays -2147483648).
  std::uint32_t pattern = static_cast<std::uint32_t>(value);
  if (negative) pattern = 0u - pattern;
  return static_cast<std::int32_t>(pattern);
}

}  // namespace definitions
