// The parser of the engine's SQL: one data-definition statement per text.
//
//   CREATE TABLE table ( column type { , column type } [ , PRIMARY KEY ( column { , column } ) ] )
//   CREATE [UNIQUE] [ASC | DESC] INDEX name ON table ( column { , column } )
//   DROP TABLE table
//   DROP INDEX table.name | DROP INDEX table.PRIMARY | DROP INDEX name ON table
//
// A trailing ';' is allowed. Keywords are matched without regard to case;
// names are words or quoted text; a table name may carry the ".DB"
// extension (quoted, or unquoted as table.DB). Column types and the Paradox
// field each one becomes:
//
//   CHAR(n), CHARACTER(n), VARCHAR(n)   Alpha, n = 1..255
//   SMALLINT                            Short
//   INTEGER, INT                        Long integer
//   DECIMAL(p[,s]), DEC(p[,s])          BCD with s decimals, p = 1..32, s <= p
//   NUMERIC[(p[,s])], FLOAT[(p[,s])]    Number (p and s are ignored)
//   MONEY                               Money
//   DATE, TIME, TIMESTAMP               Date, Time, Timestamp
//   BOOLEAN                             Logical
//   BLOB(n[,s])                         s = 1 memo (n = 1..240), 2 binary, 3 formatted memo,
//                                       4 OLE, 5 graphic (n = 0..240); n is the leader
//   BYTES(n)                            Bytes, n = 1..255
//   AUTOINC                             Autoincrement
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/result.h"
#include "engine/sql/lexer.h"

namespace engine::sql {

// A name as written in the statement, with where it was written.
struct Name {
  std::string text;
  Token where;
};

struct ColumnDef {
  Name name;
  std::uint8_t type = 0;  // Paradox field type byte (0x01 Alpha, 0x02 Date, ...)
  std::uint8_t size = 0;  // field descriptor size byte (length, leader + 10, decimals, width)
};

struct CreateTableStatement {
  Name table;  // as written, possibly with ".DB"
  std::vector<ColumnDef> columns;
  int key_fields = 0;  // the first key_fields columns form the primary key
};

struct CreateIndexStatement {
  bool unique = false;
  bool descending = false;
  Name index;
  Name table;
  std::vector<Name> fields;
};

struct DropTableStatement {
  Name table;
};

struct DropIndexStatement {
  Name table;
  Name index;  // "PRIMARY" (any case) names the primary index
};

using Statement = std::variant<CreateTableStatement, CreateIndexStatement, DropTableStatement,
                               DropIndexStatement>;

// Parses the one statement of `text`. Fails with kSqlSyntax ("Line L,
// column C: expected X, found Y."), kInvalidFieldType (unknown column
// type), kInvalidFieldDesc (a size out of range), kInvalidFieldName,
// kNameNotUnique, kFieldLimit or kNotSupported (column constraints, a key
// that is not the leading columns); each message gives the position.
Result ParseStatement(const std::string& text, Statement* out);

// Compares names as the engine does: letters A-Z without regard to case.
bool SameName(const std::string& a, const std::string& b);

}  // namespace engine::sql
