// The tokenizer of the engine's SQL. Statements are 8-bit text; keywords
// and unquoted names are words, names with spaces or special characters are
// written between double or single quotes (a doubled quote stands for one
// quote), comments are /* ... */ and -- to the end of the line. Lines end
// with CR, LF or CR LF; positions are 1-based line and column (in bytes).
#pragma once

#include <string>
#include <vector>

#include "engine/result.h"

namespace engine::sql {

enum class TokenKind {
  kWord,    // keyword or unquoted name: letters, digits, '_', '$', '#', bytes 0x80-0xFF
  kQuoted,  // text between quotes, quotes removed
  kNumber,  // unsigned decimal integer
  kSymbol,  // one character of punctuation: ( ) , ; . and anything else
  kEnd,     // end of the text
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;  // the word, the unquoted text, the digits or the symbol
  int line = 1;
  int column = 1;
};

// Splits `text` into tokens, the last one kEnd. Fails with kSqlSyntax naming
// the line and column of an unterminated comment or quoted name; *out is
// untouched on failure.
Result Tokenize(const std::string& text, std::vector<Token>* out);

// How a token is shown in an error message: 'WORD', "the end of the
// statement", ...
std::string Describe(const Token& token);

// "Line L, column C: " for a token.
std::string Where(const Token& token);

// Parameter markers of the query component: a colon followed by a name
// (letters, digits, '_', bytes 0x80-0xFF) outside quoted text and comments,
// names in order of appearance. A doubled colon is a literal colon.
std::vector<std::string> ScanParameterMarkers(const std::string& text);

}  // namespace engine::sql
