// Definition file: loading, line splitting, column parsing and the size
// conversion, each checked against a plain model of the file's rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "definitions/definition_file.h"
#include "definitions/errors.h"
#include "fuzz/harnesses/harnesses.h"
#include "fuzz/harnesses/scratch.h"
#include "schema/text_file.h"

namespace fuzz {
namespace {

// Lines end at CR, LF or CR LF; a NUL ends the text.
std::vector<std::string> ModelLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool open = false;  // a line has started and not ended
  for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      open = false;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
      open = true;
    }
  }
  if (open) lines.push_back(current);
  return lines;
}

definitions::FieldDefinition ModelParse(std::string_view line) {
  std::string rest(line);
  std::string column[3];
  for (auto& c : column) {
    std::size_t p = rest.find(';');
    if (p == std::string::npos) continue;
    c = rest.substr(0, p);
    rest.erase(0, p + 1);
  }
  std::size_t tb = column[0].find("tb");
  if (tb != std::string::npos) column[0].erase(tb, 2);
  return {column[0], column[1], column[2], rest};
}

// nullopt where the conversion must fail.
std::optional<std::int32_t> ModelSize(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool hex = false;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == s.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (hex) {
    std::uint32_t pattern = static_cast<std::uint32_t>(value);
    if (negative) pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
  }
  if (negative) {
    if (value > 2147483648ull) return std::nullopt;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(value));
  }
  if (value > 2147483647ull) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void CheckSize(std::string_view text) {
  std::optional<std::int32_t> want = ModelSize(text);
  try {
    std::int32_t got = definitions::SizeValue(text);
    FUZZ_CHECK(want.has_value(), "SizeValue accepted a text that is not an integer");
    FUZZ_CHECK(got == *want, "SizeValue converted to another value than the rules give");
  } catch (const definitions::EConvertError& e) {
    FUZZ_CHECK(!want.has_value(), "SizeValue refused a valid integer text");
    // what() is a C string: a NUL in the text ends the message there.
    const std::string want_text = "'" + std::string(text) + "' is not a valid integer value";
    FUZZ_CHECK(std::string(e.what()) == want_text.substr(0, want_text.find('\0')),
               "conversion error with another text");
  }
}

}  // namespace

int FuzzDefinitionFile(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ResetScratch();
  const std::string path = ScratchFolder() + definitions::kDefinitionFileName;
  WriteScratchFile(definitions::kDefinitionFileName, text);

  std::vector<std::string> lines;
  try {
    lines = schema::LoadTextLines(path);
  } catch (const definitions::EFileError& e) {
    Finding(__FILE__, __LINE__, std::string("a readable file failed to load: ") + e.what());
  }
  FUZZ_CHECK(lines == ModelLines(text), "loaded lines differ from the line rules");
  FUZZ_CHECK(lines == definitions::SplitLines(text), "LoadTextLines and SplitLines disagree");

  for (const std::string& line : lines) {
    FUZZ_CHECK(definitions::IsDefinitionLine(line) == (!line.empty() && line[0] == 't'),
               "IsDefinitionLine");
    const definitions::FieldDefinition got = definitions::ParseDefinition(line);
    const definitions::FieldDefinition want = ModelParse(line);
    FUZZ_CHECK(got.table_name == want.table_name && got.field_name == want.field_name &&
                   got.type_text == want.type_text && got.size_text == want.size_text,
               "ParseDefinition splits differently from the column rules");
    (void)definitions::TypeCodeOf(got.type_text);
    (void)definitions::IsTableOnlyType(got.type_text);
    CheckSize(got.size_text);
  }
  // The whole input as one size text reaches texts no line can hold.
  if (size <= 64) CheckSize(text);
  return 0;
}

}  // namespace fuzz
