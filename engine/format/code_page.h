// The single-byte code pages Paradox tables store their text in (field
// values, field names, the table name), and conversions between them,
// Unicode (as UTF-8) and Windows-1252, the code page of the definition file,
// the scripts and every text of the program.
//
// Known code pages: the DOS pages 437, 737, 850, 852, 857, 860, 861, 863,
// 865, 866 and 869, and the Windows pages 1250, 1251, 1252, 1253, 1254 and
// 1257. Bytes below 0x80 are ASCII in all of them. A byte a code page leaves
// undefined (Windows-1252 0x81, for example), and every byte from 0x80 in a
// code page not known here (936, a double-byte page), stands for no
// character: it is never guessed.
//
// None of these functions fails other than by its return value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

class Collation;
struct TableHeader;

inline constexpr std::uint16_t kWindows1252 = 1252;

bool IsKnownCodePage(std::uint16_t code_page);

// The character `byte` stands for in `code_page`; false when none.
bool DecodeByte(std::uint16_t code_page, unsigned char byte, char32_t* out);

// The byte of `code_page` that stands for `c`; false when the code page
// cannot hold it (*out is then unchanged).
bool EncodeChar(std::uint16_t code_page, char32_t c, unsigned char* out);

// Appends `c` to `out` as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// Reads one UTF-8 sequence from `text` at *pos (which must be before its
// end) into *out and moves *pos past it; false when malformed (overlong
// forms, surrogates and values past U+10FFFF included), *pos unchanged.
bool NextUtf8(std::string_view text, std::size_t* pos, char32_t* out);

// `text` (in `code_page`) as UTF-8. A byte that stands for no character
// becomes the four characters \xHH (upper-case hex).
std::string CodePageToUtf8(std::uint16_t code_page, std::string_view text);

// `utf8` in `code_page`. False when it is not well-formed UTF-8 or holds a
// character the code page cannot hold; *out is then unchanged and *unheld
// (when given) is that character (U+FFFD for malformed UTF-8).
bool Utf8ToCodePage(std::uint16_t code_page, std::string_view utf8, std::string* out,
                    char32_t* unheld = nullptr);

// `text` (Windows-1252) in `code_page`. False when a byte of `text` stands
// for no Windows-1252 character or for one `code_page` cannot hold; *out is
// then unchanged and *failed (when given) is that byte's position.
bool Cp1252ToCodePage(std::uint16_t code_page, std::string_view text, std::string* out,
                      std::size_t* failed = nullptr);

// `text` (in `code_page`) in Windows-1252, each byte that has no
// Windows-1252 counterpart replaced by `replacement`.
std::string CodePageToCp1252(std::uint16_t code_page, std::string_view text,
                             char replacement = '?');

// True when `stored` (in `code_page`, as a table holds a name) and `wanted`
// (Windows-1252, as the definition file and the scripts spell it) are the
// same characters, letter case of A to Z aside. A `wanted` that the code
// page cannot hold matches no stored name.
bool SameNameAsCp1252(std::uint16_t code_page, std::string_view stored, std::string_view wanted);
// The same, letter case folded as the table's sort order `fold` folds it
// (engine/format/collation.h): under a national sort order "OBSERVAÇÃO" and
// "Observação" are one name, under 'ascii' only A to Z fold.
bool SameNameAsCp1252(std::uint16_t code_page, const Collation& fold, std::string_view stored,
                      std::string_view wanted);

// A sort order of Paradox's DOS language drivers. A level 3.x table records
// only its byte (0x29); its text is in the driver's DOS code page, and a
// table raised to level 4 or later records that code page (0x6A) and the
// driver's name. Several drivers share a byte across families (8F is
// 'polish' among the DOS drivers and 'ancyrr' among the Windows ones); a
// level 3.x table can only have a DOS one.
struct DosSortOrder {
  std::uint8_t id;   // byte 0x29
  const char* name;  // "cyrr", as level 4 and later record it
  std::uint16_t code_page;
};

// The DOS sort order of byte `id`: 'ascii' (00, code page 437), 'intl' (B7,
// 437), 'intl850' (54, 850), 'nordan' (82, 865), 'nordan40' (E6, 865),
// 'swedfin' (F0, 437), 'SPANISH' (16, 437), 'thai' (A6, 437), 'cyrr' (C0,
// 866), 'czech' (0D, 852), 'polish' (8F, 852), 'hun852dc' (B1, 852),
// 'slovene' (FC, 852), 'cskamen' (E2, 867), 'grcp437' (4A, 737),
// 'hebrew' (7D, 862), 'iceland' (D0, 861), 'turk' (C6, 857). Null for any
// other byte: what such a table's text is in is not known.
const DosSortOrder* FindDosSortOrder(std::uint8_t id);

// The code page the text of a table with `header` is in. Level 4 and later
// record it (0x6A); a recorded 0 means no language driver code page, and
// the bytes are taken as the Windows program wrote them (Windows-1252).
// Level 3.x records none: the text is in the DOS code page of its sort
// order (FindDosSortOrder), or in none known (0: every byte from 0x80
// stands for no character) when the byte names no DOS sort order.
std::uint16_t TextCodePage(const TableHeader& header);

}  // namespace engine
