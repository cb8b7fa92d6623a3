#include "engine/sql/parser.h"

#include <cstddef>
#include <initializer_list>

namespace engine::sql {
namespace {

// Paradox field type bytes.
constexpr std::uint8_t kAlpha = 0x01, kDate = 0x02, kShort = 0x03, kLong = 0x04, kMoney = 0x05,
                       kNumber = 0x06, kLogical = 0x09, kMemo = 0x0C, kTime = 0x14,
                       kTimestamp = 0x15, kAutoInc = 0x16, kBcd = 0x17, kBytes = 0x18;
constexpr int kMaxFields = 255;
constexpr int kMaxKeyFields = 16;
constexpr std::size_t kMaxFieldName = 25;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsKeyword(const Token& token, const char* keyword) {
  if (token.kind != TokenKind::kWord) return false;
  std::size_t i = 0;
  for (; keyword[i] != '\0'; ++i)
    if (i >= token.text.size() || Upper(token.text[i]) != keyword[i]) return false;
  return i == token.text.size();
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result Parse(Statement* out) {
    if (Accept("CREATE")) {
      if (Accept("TABLE")) {
        CreateTableStatement statement;
        ENGINE_RETURN_IF_ERROR(ParseCreateTable(&statement));
        *out = std::move(statement);
      } else {
        CreateIndexStatement statement;
        ENGINE_RETURN_IF_ERROR(ParseCreateIndex(&statement));
        *out = std::move(statement);
      }
    } else if (Accept("DROP")) {
      if (Accept("TABLE")) {
        DropTableStatement statement;
        ENGINE_RETURN_IF_ERROR(ParseTableName(&statement.table));
        *out = std::move(statement);
      } else if (Accept("INDEX")) {
        DropIndexStatement statement;
        ENGINE_RETURN_IF_ERROR(ParseDropIndex(&statement));
        *out = std::move(statement);
      } else {
        return Expected("TABLE or INDEX");
      }
    } else {
      return Expected("CREATE or DROP");
    }
    if (Peek().kind == TokenKind::kSymbol && Peek().text == ";") Next();
    if (Peek().kind != TokenKind::kEnd) return Expected("the end of the statement");
    return Result::Ok();
  }

 private:
  const Token& Peek(std::size_t ahead = 0) const {
    const std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  const Token& Next() {
    const Token& token = Peek();
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return token;
  }
  bool Accept(const char* keyword) {
    if (!IsKeyword(Peek(), keyword)) return false;
    Next();
    return true;
  }
  bool AcceptSymbol(char symbol) {
    if (Peek().kind != TokenKind::kSymbol || Peek().text[0] != symbol) return false;
    Next();
    return true;
  }
  Result Expected(const std::string& what) const {
    return Result::Error(Code::kSqlSyntax,
                         Where(Peek()) + "expected " + what + ", found " + Describe(Peek()) + ".");
  }
  Result ExpectKeyword(const char* keyword) {
    if (Accept(keyword)) return Result::Ok();
    return Expected(keyword);
  }
  Result ExpectSymbol(char symbol) {
    if (AcceptSymbol(symbol)) return Result::Ok();
    return Expected(std::string("'") + symbol + "'");
  }

  // A word or quoted text.
  Result ParseName(const char* what, Name* out) {
    const Token& token = Peek();
    if (token.kind != TokenKind::kWord && token.kind != TokenKind::kQuoted) return Expected(what);
    out->text = token.text;
    out->where = token;
    Next();
    return Result::Ok();
  }

  // A quoted name, or a word optionally followed by ".extension".
  Result ParseTableName(Name* out) {
    ENGINE_RETURN_IF_ERROR(ParseName("a table name", out));
    if (out->where.kind == TokenKind::kWord && Peek().kind == TokenKind::kSymbol &&
        Peek().text == "." && IsKeyword(Peek(1), "DB")) {
      Next();
      out->text += "." + Next().text;
    }
    return CheckNotPath();
  }

  // A table name followed by a path separator or an alias colon: tell the
  // author plainly that folders cannot be named.
  Result CheckNotPath() const {
    const Token& token = Peek();
    if (token.kind == TokenKind::kSymbol &&
        (token.text == "/" || token.text == "\\" || token.text == ":"))
      return Result::Error(
          Code::kSqlSyntax,
          Where(token) + "a table name cannot name a folder or an alias ('" + token.text + "').");
    return Result::Ok();
  }

  Result ParseNumber(const char* what, int* out) {
    const Token& token = Peek();
    if (token.kind != TokenKind::kNumber) return Expected(what);
    int value = 0;
    for (char c : token.text) {
      value = value * 10 + (c - '0');
      if (value > 100000) value = 100000;  // far beyond every limit; keeps the text's meaning
    }
    *out = value;
    Next();
    return Result::Ok();
  }

  // "(" a [ "," b ] ")" when present; *present tells whether it was.
  Result ParseSizes(bool* present, int* a, bool* has_b, int* b) {
    *present = false;
    *has_b = false;
    if (!AcceptSymbol('(')) return Result::Ok();
    *present = true;
    ENGINE_RETURN_IF_ERROR(ParseNumber("a size", a));
    if (AcceptSymbol(',')) {
      *has_b = true;
      ENGINE_RETURN_IF_ERROR(ParseNumber("a size", b));
    }
    return ExpectSymbol(')');
  }

  static Result BadSize(const Token& where, const std::string& what) {
    return Result::Error(Code::kInvalidFieldDesc, Where(where) + what);
  }

  Result ParseColumnType(ColumnDef* column) {
    const Token type_token = Peek();
    if (type_token.kind != TokenKind::kWord) return Expected("a column type");
    Next();
    const auto is = [&](std::initializer_list<const char*> names) {
      for (const char* name : names)
        if (IsKeyword(type_token, name)) return true;
      return false;
    };
    const auto fixed = [&](std::uint8_t type, std::uint8_t size) {
      column->type = type;
      column->size = size;
      return Result::Ok();
    };
    bool sized = false, has_b = false;
    int a = 0, b = 0;
    if (is({"CHAR", "CHARACTER", "VARCHAR", "BYTES"})) {
      ENGINE_RETURN_IF_ERROR(ParseSizes(&sized, &a, &has_b, &b));
      const std::string type = Upper(type_token.text[0]) == 'B' ? "BYTES" : "CHAR";
      if (!sized || has_b || a < 1 || a > 255)
        return BadSize(type_token,
                       type + " needs one length from 1 to 255, as in " + type + "(20).");
      return fixed(type == "BYTES" ? kBytes : kAlpha, static_cast<std::uint8_t>(a));
    }
    if (is({"SMALLINT"})) return fixed(kShort, 2);
    if (is({"INTEGER", "INT"})) return fixed(kLong, 4);
    if (is({"MONEY"})) return fixed(kMoney, 8);
    if (is({"DATE"})) return fixed(kDate, 4);
    if (is({"TIME"})) return fixed(kTime, 4);
    if (is({"TIMESTAMP"})) return fixed(kTimestamp, 8);
    if (is({"BOOLEAN"})) return fixed(kLogical, 1);
    if (is({"AUTOINC"})) return fixed(kAutoInc, 4);
    if (is({"NUMERIC", "FLOAT"})) {
      ENGINE_RETURN_IF_ERROR(ParseSizes(&sized, &a, &has_b, &b));
      return fixed(kNumber, 8);
    }
    if (is({"DECIMAL", "DEC"})) {
      ENGINE_RETURN_IF_ERROR(ParseSizes(&sized, &a, &has_b, &b));
      if (!sized) return BadSize(type_token, "DECIMAL needs a precision, as in DECIMAL(15,2).");
      if (a < 1 || a > 32 || (has_b && (b < 0 || b > a)))
        return BadSize(type_token,
                       "DECIMAL(p,s) needs a precision p from 1 to 32 and a scale s from 0 to p.");
      return fixed(kBcd, static_cast<std::uint8_t>(has_b ? b : 0));
    }
    if (is({"BLOB"})) {
      ENGINE_RETURN_IF_ERROR(ParseSizes(&sized, &a, &has_b, &b));
      const int sub_type = has_b ? b : 1;
      if (sub_type < 1 || sub_type > 5)
        return BadSize(type_token, "BLOB(n,s) needs a sub-type s from 1 to 5.");
      const int min_leader = sub_type == 1 ? 1 : 0;
      if (!sized || a < min_leader || a > 240)
        return BadSize(type_token, sub_type == 1 ? "BLOB(n,1) needs a memo size n from 1 to 240."
                                                 : "BLOB(n,s) needs a size n from 0 to 240.");
      return fixed(static_cast<std::uint8_t>(kMemo + sub_type - 1),
                   static_cast<std::uint8_t>(a + 10));
    }
    return Result::Error(Code::kInvalidFieldType,
                         Where(type_token) + "unknown column type " + Describe(type_token) + ".");
  }

  static Result CheckFieldName(const Name& name) {
    const std::string& text = name.text;
    std::string problem;
    if (text.empty()) {
      problem = "a field name cannot be empty.";
    } else if (text.size() > kMaxFieldName) {
      problem = "field name \"" + text + "\" is longer than 25 characters.";
    } else if (text[0] == ' ') {
      problem = "field name \"" + text + "\" starts with a space.";
    } else {
      for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20)
          problem = "field name \"" + text + "\" holds a control character.";
    }
    if (problem.empty()) return Result::Ok();
    return Result::Error(Code::kInvalidFieldName, Where(name.where) + problem);
  }

  static Result ConstraintNotSupported(const Token& token) {
    return Result::Error(Code::kNotSupported, Where(token) + "column constraint " +
                                                  Describe(token) +
                                                  " is not supported for Paradox tables.");
  }

  Result ParseCreateTable(CreateTableStatement* statement) {
    ENGINE_RETURN_IF_ERROR(ParseTableName(&statement->table));
    ENGINE_RETURN_IF_ERROR(ExpectSymbol('('));
    std::vector<Name> key;
    bool has_key = false;
    Token key_where;
    do {
      if (IsKeyword(Peek(), "PRIMARY") && IsKeyword(Peek(1), "KEY")) {
        if (has_key)
          return Result::Error(Code::kSqlSyntax,
                               Where(Peek()) + "a table has one PRIMARY KEY clause only.");
        key_where = Peek();
        Next();
        Next();
        has_key = true;
        ENGINE_RETURN_IF_ERROR(ParseNameList(&key));
        continue;
      }
      if (has_key) return Expected("')' after the PRIMARY KEY clause");
      ColumnDef column;
      ENGINE_RETURN_IF_ERROR(ParseName("a column name or PRIMARY KEY", &column.name));
      ENGINE_RETURN_IF_ERROR(ParseColumnType(&column));
      for (const char* word :
           {"NOT", "NULL", "DEFAULT", "CHECK", "UNIQUE", "PRIMARY", "CONSTRAINT", "REFERENCES"})
        if (IsKeyword(Peek(), word)) return ConstraintNotSupported(Peek());
      ENGINE_RETURN_IF_ERROR(CheckFieldName(column.name));
      for (const ColumnDef& other : statement->columns)
        if (SameName(other.name.text, column.name.text))
          return Result::Error(Code::kNameNotUnique, Where(column.name.where) + "field \"" +
                                                         column.name.text + "\" is named twice.");
      if (statement->columns.size() >= static_cast<std::size_t>(kMaxFields))
        return Result::Error(Code::kFieldLimit,
                             Where(column.name.where) + "a table holds at most 255 fields.");
      statement->columns.push_back(std::move(column));
    } while (AcceptSymbol(','));
    ENGINE_RETURN_IF_ERROR(ExpectSymbol(')'));
    if (has_key) ENGINE_RETURN_IF_ERROR(CheckKey(key, key_where, statement));
    return Result::Ok();
  }

  // A Paradox primary key is always the leading run of fields, in order.
  static Result CheckKey(const std::vector<Name>& key, const Token& where,
                         CreateTableStatement* statement) {
    if (key.size() > static_cast<std::size_t>(kMaxKeyFields))
      return Result::Error(Code::kNotSupported,
                           Where(where) + "a primary key holds at most 16 fields.");
    for (std::size_t i = 0; i < key.size(); ++i) {
      bool found = false;
      for (const ColumnDef& column : statement->columns)
        found = found || SameName(column.name.text, key[i].text);
      if (!found)
        return Result::Error(Code::kFieldNotFound, Where(key[i].where) + "key field \"" +
                                                       key[i].text +
                                                       "\" is not a column of the table.");
      if (!SameName(statement->columns[i].name.text, key[i].text))
        return Result::Error(Code::kNotSupported,
                             Where(key[i].where) +
                                 "the primary key must be the first columns of the table, in "
                                 "their order; key field " +
                                 std::to_string(i + 1) + " is \"" + key[i].text + "\" but column " +
                                 std::to_string(i + 1) + " is \"" +
                                 statement->columns[i].name.text + "\".");
    }
    statement->key_fields = static_cast<int>(key.size());
    return Result::Ok();
  }

  Result ParseNameList(std::vector<Name>* names) {
    ENGINE_RETURN_IF_ERROR(ExpectSymbol('('));
    do {
      Name name;
      ENGINE_RETURN_IF_ERROR(ParseName("a column name", &name));
      for (const Name& other : *names)
        if (SameName(other.text, name.text))
          return Result::Error(Code::kNameNotUnique,
                               Where(name.where) + "field \"" + name.text + "\" is listed twice.");
      names->push_back(std::move(name));
    } while (AcceptSymbol(','));
    return ExpectSymbol(')');
  }

  Result ParseCreateIndex(CreateIndexStatement* statement) {
    statement->unique = Accept("UNIQUE");
    if (Accept("DESC") || Accept("DESCENDING")) {
      statement->descending = true;
    } else if (!Accept("ASC")) {
      Accept("ASCENDING");
    }
    if (!Accept("INDEX")) {
      return Expected(statement->unique || statement->descending
                          ? "INDEX"
                          : "TABLE, INDEX, UNIQUE, ASC or DESC");
    }
    ENGINE_RETURN_IF_ERROR(ParseName("an index name", &statement->index));
    ENGINE_RETURN_IF_ERROR(ExpectKeyword("ON"));
    ENGINE_RETURN_IF_ERROR(ParseTableName(&statement->table));
    ENGINE_RETURN_IF_ERROR(ParseNameList(&statement->fields));
    if (statement->fields.size() > 16)
      return Result::Error(Code::kNotSupported, Where(statement->fields[16].where) +
                                                    "an index holds at most 16 fields.");
    return Result::Ok();
  }

  // table.index, table.DB.index, or index ON table.
  Result ParseDropIndex(DropIndexStatement* statement) {
    Name first;
    ENGINE_RETURN_IF_ERROR(ParseName("a table or index name", &first));
    if (Accept("ON")) {
      statement->index = std::move(first);
      return ParseTableName(&statement->table);
    }
    ENGINE_RETURN_IF_ERROR(CheckNotPath());
    ENGINE_RETURN_IF_ERROR(ExpectSymbol('.'));
    Name second;
    ENGINE_RETURN_IF_ERROR(ParseName("an index name", &second));
    if (first.where.kind == TokenKind::kWord && second.where.kind == TokenKind::kWord &&
        IsKeyword(second.where, "DB") && AcceptSymbol('.')) {
      first.text += ".DB";
      ENGINE_RETURN_IF_ERROR(ParseName("an index name", &second));
    }
    statement->table = std::move(first);
    statement->index = std::move(second);
    return Result::Ok();
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

}  // namespace

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

Result ParseStatement(const std::string& text, Statement* out) {
  std::vector<Token> tokens;
  ENGINE_RETURN_IF_ERROR(Tokenize(text, &tokens));
  Parser parser(std::move(tokens));
  Statement statement;
  ENGINE_RETURN_IF_ERROR(parser.Parse(&statement));
  *out = std::move(statement);
  return Result::Ok();
}

}  // namespace engine::sql
