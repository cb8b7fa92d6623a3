#include "engine/restructure/field_plan.h"

#include "engine/format/collation.h"
#include "engine/format/text.h"

namespace engine::restructure {

namespace {

constexpr std::size_t kMaxFieldNameLength = 25;

Result FieldError(Code code, const std::string& table_path, const std::string& field) {
  return Result::Error(code, "Table: " + table_path, "Field: " + field);
}

// The new descriptor of a kAdd or kModify entry; `old` is null for kAdd.
Result NewDescriptor(const RestructureField& f, const FieldDesc* old, const std::string& table_path,
                     FieldDesc* out) {
  FieldDesc d;
  d.name = f.name.empty() && old != nullptr ? old->name : f.name;
  if (d.name.empty() || d.name.size() > kMaxFieldNameLength || d.name.front() == ' ' ||
      d.name.find('\0') != std::string::npos)
    return FieldError(Code::kInvalidFieldName, table_path, d.name);
  if (f.physical_type == 0 && old != nullptr) {
    d.type = old->type;
  } else if (!FieldTypeFromPhysical(f.physical_type, &d.type)) {
    return FieldError(Code::kInvalidFieldType, table_path, d.name);
  }
  // A modify that gives no units keeps the size of a field whose type stays.
  if (old != nullptr && d.type == old->type && f.units1 == 0 && f.units2 == 0) {
    d.size = old->size;
  } else if (!SizeFromUnits(d.type, f.units1, f.units2, &d.size)) {
    return FieldError(Code::kInvalidFieldDesc, table_path, d.name);
  }
  *out = d;
  return Result::Ok();
}

}  // namespace

Result PlanFields(const TableHeader& header, const std::string& table_path,
                  const std::vector<RestructureField>& fields, FieldPlan* plan) {
  const std::size_t old_n = header.fields.size();
  if (fields.empty() || fields.size() > static_cast<std::size_t>(kMaxFields))
    return Result::Error(Code::kFieldLimit, "Table: " + table_path);
  FieldPlan p;
  p.changes_nothing = fields.size() == old_n;
  // Two names are one when the table's sort order folds them alike.
  const Collation fold = Collation::For(header);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const RestructureField& f = fields[i];
    FieldDesc d;
    FieldAction action = FieldAction::kBlank;
    if (i < old_n) {
      // Fields keep their places: their numbers name the .Xnn index files.
      if (f.op == FieldOp::kAdd || f.old_number != static_cast<int>(i) + 1)
        return FieldError(Code::kInvalidRestructOp, table_path, f.name);
      const FieldDesc& old = header.fields[i];
      if (f.op == FieldOp::kNoop) {
        d = old;
      } else {
        ENGINE_RETURN_IF_ERROR(NewDescriptor(f, &old, table_path, &d));
        // Between types with no conversion only blanks survive, which the
        // record pass checks; an Autoincrement field cannot start blank.
        if (d.type == FieldType::kAutoInc && old.type != d.type && header.num_records > 0)
          return FieldError(Code::kInvalidFieldXform, table_path, old.name + " -> " + d.name);
      }
      const bool same_shape = d.type == old.type && d.size == old.size;
      action = same_shape ? FieldAction::kCopy : FieldAction::kConvert;
      if (!same_shape || d.name != old.name) p.changes_nothing = false;
      if (!same_shape && static_cast<int>(i) < header.key_fields) p.key_changes = true;
    } else {
      if (f.op != FieldOp::kAdd) return FieldError(Code::kInvalidRestructOp, table_path, f.name);
      ENGINE_RETURN_IF_ERROR(NewDescriptor(f, nullptr, table_path, &d));
    }
    for (const FieldDesc& earlier : p.fields)
      if (fold.SameIgnoringCase(earlier.name, d.name))
        return FieldError(Code::kNameNotUnique, table_path, d.name);
    if (static_cast<int>(i) < header.key_fields && IsBlob(d.type))
      return FieldError(Code::kInvalidFieldDesc, table_path, d.name);
    p.fields.push_back(d);
    p.actions.push_back(action);
  }
  *plan = std::move(p);
  return Result::Ok();
}

}  // namespace engine::restructure
