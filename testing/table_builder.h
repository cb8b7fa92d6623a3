// Writes small Paradox tables with given fields and rows, for tests and for
// the demo database. Values are given as text and converted per field type:
//
//   Alpha, memo kinds, Bytes   the text itself ("" is blank)
//   Short, Long, Autoinc       decimal integer
//   Number, Money              decimal number ("12.5")
//   Date                       "YYYY-MM-DD"
//   Logical                    "true" / "false"
//
// An empty text is a blank value for every type.
#pragma once

#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/result.h"

namespace testing_support {

struct TableSpec {
  std::string name;  // file stem, e.g. "CLIENTES"
  std::vector<engine::FieldDesc> fields;
  int key_fields = 0;  // rows must then come in key order
  std::vector<std::vector<std::string>> rows;
  std::uint8_t file_version = 0x0C;  // level 7 unless told
  std::uint8_t block_kb = 2;
  // Level 4 and later: the code page of the names and values (given in it)
  // and the sort order.
  std::uint16_t code_page = 1252;
  std::uint8_t sort_order = 0x4C;
  std::string sort_order_name = "DBWINUS0";
  std::string password = {};  // encrypts the table when not empty
  // Rows come in the key order of the sort order (a national one orders
  // Alpha keys otherwise than their bytes) and are taken as they come.
  bool sort_order_keys = false;
};

// Writes the table family into `folder` (ending in "/"), replacing files of
// the same names. Fails with the engine's error (a value that does not fit,
// a key out of order, an I/O error).
engine::Result WriteTable(const std::string& folder, const TableSpec& layout);

}  // namespace testing_support
