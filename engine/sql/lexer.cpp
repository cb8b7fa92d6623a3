#include "engine/sql/lexer.h"

#include <cstddef>

namespace engine::sql {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c >= 0x80;
}

bool IsWordChar(unsigned char c) { return IsNameChar(c) || c == '$' || c == '#'; }

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Walks the text keeping the line and column of the current byte. A CR, a
// LF and a CR LF pair each end one line.
class Cursor {
 public:
  explicit Cursor(const std::string& text) : text_(text) {}
  bool AtEnd() const { return pos_ >= text_.size(); }
  unsigned char Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? static_cast<unsigned char>(text_[pos_ + ahead]) : 0;
  }
  void Advance() {
    const unsigned char c = Peek();
    ++pos_;
    if (c == '\n' || (c == '\r' && Peek() != '\n')) {
      ++line_;
      column_ = 1;
    } else if (c != '\r') {
      ++column_;
    }
  }
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  const std::string& text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

Result SyntaxError(int line, int column, const std::string& what) {
  return Result::Error(Code::kSqlSyntax, "Line " + std::to_string(line) + ", column " +
                                             std::to_string(column) + ": " + what);
}

// Skips a comment starting at the cursor, if any. Returns false when the
// cursor is not at a comment. An unterminated block comment sets *error.
bool SkipComment(Cursor& cur, Result* error) {
  if (cur.Peek() == '-' && cur.Peek(1) == '-') {
    while (!cur.AtEnd() && cur.Peek() != '\r' && cur.Peek() != '\n') cur.Advance();
    return true;
  }
  if (cur.Peek() == '/' && cur.Peek(1) == '*') {
    const int line = cur.line();
    const int column = cur.column();
    cur.Advance();
    cur.Advance();
    while (!cur.AtEnd() && !(cur.Peek() == '*' && cur.Peek(1) == '/')) cur.Advance();
    if (cur.AtEnd()) {
      *error = SyntaxError(line, column, "comment '/*' is not closed by '*/'.");
    } else {
      cur.Advance();
      cur.Advance();
    }
    return true;
  }
  return false;
}

}  // namespace

Result Tokenize(const std::string& text, std::vector<Token>* out) {
  std::vector<Token> tokens;
  Cursor cur(text);
  while (true) {
    while (!cur.AtEnd() && IsSpace(cur.Peek())) cur.Advance();
    if (cur.AtEnd()) break;
    Result error;
    if (SkipComment(cur, &error)) {
      if (!error.ok()) return error;
      continue;
    }
    Token token;
    token.line = cur.line();
    token.column = cur.column();
    const unsigned char c = cur.Peek();
    if (c == '"' || c == '\'') {
      token.kind = TokenKind::kQuoted;
      cur.Advance();
      while (true) {
        if (cur.AtEnd() || cur.Peek() == '\r' || cur.Peek() == '\n')
          return SyntaxError(token.line, token.column,
                             std::string("quoted name is not closed by ") + static_cast<char>(c) +
                                 " on its line.");
        if (cur.Peek() == c) {
          cur.Advance();
          if (cur.Peek() != c) break;
        }
        token.text += static_cast<char>(cur.Peek());
        cur.Advance();
      }
    } else if (IsWordChar(c)) {
      bool digits_only = true;
      while (!cur.AtEnd() && IsWordChar(cur.Peek())) {
        digits_only = digits_only && IsDigit(cur.Peek());
        token.text += static_cast<char>(cur.Peek());
        cur.Advance();
      }
      token.kind = digits_only ? TokenKind::kNumber : TokenKind::kWord;
    } else {
      token.kind = TokenKind::kSymbol;
      token.text = std::string(1, static_cast<char>(c));
      cur.Advance();
    }
    tokens.push_back(std::move(token));
  }
  Token end;
  end.line = cur.line();
  end.column = cur.column();
  tokens.push_back(end);
  *out = std::move(tokens);
  return Result::Ok();
}

std::string Describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::kEnd:
      return "the end of the statement";
    case TokenKind::kQuoted:
      return "\"" + token.text + "\"";
    case TokenKind::kWord:
    case TokenKind::kNumber:
    case TokenKind::kSymbol:
      return "'" + token.text + "'";
  }
  return "'" + token.text + "'";
}

std::string Where(const Token& token) {
  return "Line " + std::to_string(token.line) + ", column " + std::to_string(token.column) + ": ";
}

std::vector<std::string> ScanParameterMarkers(const std::string& text) {
  std::vector<std::string> names;
  Cursor cur(text);
  while (!cur.AtEnd()) {
    Result ignored;
    if (SkipComment(cur, &ignored)) continue;
    const unsigned char c = cur.Peek();
    if (c == '"' || c == '\'') {
      // Quoted text runs to its closing quote; a doubled quote stays inside.
      cur.Advance();
      while (!cur.AtEnd()) {
        if (cur.Peek() == c) {
          cur.Advance();
          if (cur.Peek() != c) break;
        }
        cur.Advance();
      }
      continue;
    }
    if (c == ':') {
      cur.Advance();
      if (cur.Peek() == ':') {
        cur.Advance();
        continue;
      }
      std::string name;
      while (!cur.AtEnd() && IsNameChar(cur.Peek())) {
        name += static_cast<char>(cur.Peek());
        cur.Advance();
      }
      if (!name.empty()) names.push_back(std::move(name));
      continue;
    }
    cur.Advance();
  }
  return names;
}

}  // namespace engine::sql
