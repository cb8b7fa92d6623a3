// The field definition file: a text file of 8-bit (Windows-1252) lines, one
// wanted field of one table per definition line:
//
//     Tabela;Campo;Tipo;Tamanho        <- header, ignored (upper-case T)
//     tbCLIENTES;NOME;A;40             <- definition line (starts with "t")
//     tbCLIENTES;OBS;M;10
//     tbPEDIDOS;;0;                    <- type "0": only make sure the table exists
//
// Columns are split at the first three semicolons; the fourth column is the
// rest of the line. Nothing is trimmed when parsing. All functions are pure
// and keep no state; any thread may call them. The file itself is read by
// schema::LoadTextLines (schema/text_file.h), through the engine's file layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace definitions {

// The file's name in the program's folder.
inline constexpr char kDefinitionFileName[] = "_CamposAtualizacaoMerkalo.csv";

// Paradox physical field type codes named by the type letters.
inline constexpr std::uint16_t kTypeAlpha = 0x101;
inline constexpr std::uint16_t kTypeNumber = 0x102;
inline constexpr std::uint16_t kTypeMoney = 0x103;
inline constexpr std::uint16_t kTypeDate = 0x104;
inline constexpr std::uint16_t kTypeMemo = 0x106;
inline constexpr std::uint16_t kTypeLongInt = 0x10B;

// One parsed definition line; every member exactly as it stands in the line.
struct FieldDefinition {
  std::string table_name;  // column 1 with its first "tb" removed
  std::string field_name;  // column 2
  std::string type_text;   // column 3: a type letter, "0", or anything else
  std::string size_text;   // column 4: the rest of the line, semicolons included
};

// Splits `text` into lines. A line ends at CR, LF or CR LF; a last line
// without an end is still a line; an end at the very end adds no empty line;
// a NUL byte ends the text.
std::vector<std::string> SplitLines(std::string_view text);

// True when the line's first byte is a lower-case "t".
bool IsDefinitionLine(std::string_view line);

// Splits a line into its columns and removes the first "tb" (case exact)
// from the table token. Lines with fewer than three semicolons give empty
// leading columns and the rest of the line as the size text: "tbA;X" gives
// table "A", empty field and type, size "X".
FieldDefinition ParseDefinition(std::string_view line);

// The code of a type letter ("A", "N", "I", "$", "D", "M", compared exactly),
// or nothing for any other text.
std::optional<std::uint16_t> TypeCodeOf(std::string_view type_text);

// `text` without the bytes 0 to 32 at either end.
std::string_view TrimBlanks(std::string_view text);

// True when the type text asks for no field work: "0" once trimmed.
bool IsTableOnlyType(std::string_view type_text);

// Converts a size text to a signed 32-bit integer: leading spaces (code 32
// only), an optional sign, then decimal digits within the signed 32-bit
// range, or hexadecimal digits up to FFFFFFFF after "$", "x", "X", "0x" or
// "0X", read as a 32-bit pattern (a "-" negates the pattern).
// Throws EConvertError "'TEXT' is not a valid integer value" otherwise.
std::int32_t SizeValue(std::string_view size_text);

}  // namespace definitions
