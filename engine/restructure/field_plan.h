// Checking a restructure's new field list against the table and deciding,
// field by field, what the rewrite does.
#pragma once

#include <vector>

#include "engine/format/header.h"
#include "engine/restructure/restructure.h"
#include "engine/result.h"

namespace engine::restructure {

enum class FieldAction {
  kCopy,     // same type and size: the bytes are copied (blobs: rewritten as they are)
  kConvert,  // type or size changed: converted value by value
  kBlank,    // added: blank in every record
};

struct FieldPlan {
  std::vector<FieldDesc> fields;     // the new field list
  std::vector<FieldAction> actions;  // one per new field
  bool changes_nothing = false;      // same names, types and sizes, nothing added
  bool key_changes = false;          // a key field is converted
};

// Checks `fields` against the table's current `header` and fills *plan.
// The first old_fields entries must be the old fields in their order
// (kNoop or kModify with old_number 1..n), the rest kAdd: anything else is
// kInvalidRestructOp. Other failures: kFieldLimit (none or more than 255),
// kInvalidFieldName (empty, longer than 25 characters, leading blank),
// kNameNotUnique (two names equal without regard to case), kInvalidFieldType
// (unknown type code), kInvalidFieldDesc (size not valid for the type, blob
// in the key), kInvalidFieldXform (a field of a table with records made
// Autoincrement from another type). Other changes between types with no
// conversion are left to the record pass, where only blank values survive.
// Every message names the table (`table_path`) and the field.
Result PlanFields(const TableHeader& header, const std::string& table_path,
                  const std::vector<RestructureField>& fields, FieldPlan* plan);

}  // namespace engine::restructure
