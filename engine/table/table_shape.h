// The level and block size of a table's data file: one policy for the
// tables CreateTable makes and the ones RestructureTable rewrites.
//
// A table keeps its level unless a change needs a higher one: a field type
// of a later level (MinLevelForType), a block size above 4 KiB that the
// table does not have yet (16 and 32 KiB are written at level 7; a table
// that Paradox software gave them at a lower level keeps that level with
// them), or a primary key too wide for three entries in a 4 KiB index
// block (the larger index blocks of level 7). The block size is the
// smallest one Paradox software writes (engine/format/block.h), no smaller
// than the table's own (2 KiB for a new table), that holds one record and
// keeps the data file within 65535 blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/field_type.h"
#include "engine/result.h"

namespace engine {

struct TableShape {
  std::uint8_t level = 0;     // .DB byte 0x39 (kLevel30 ... kLevel7)
  std::uint8_t block_kb = 0;  // one of kWrittenBlockKb
};

// The lowest level, at least `floor`, that holds every type of `fields`.
std::uint8_t LevelForFields(const std::vector<FieldDesc>& fields, std::uint8_t floor);

// What a table with `fields` (the first `key_fields` of them its primary
// key) and `records` records is written as. `current` is the table's
// shape, its level already raised as far as the caller needs
// (LevelForFields, a wanted level); current.block_kb 0 is a new table.
// Fails with kRecordTooBig naming `table_path` and the record's size when
// no block size holds the records; *out is then untouched.
Result ChooseTableShape(const std::vector<FieldDesc>& fields, int key_fields, std::uint64_t records,
                        TableShape current, const std::string& table_path, TableShape* out);

}  // namespace engine
