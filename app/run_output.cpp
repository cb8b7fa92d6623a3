#include "app/run_output.h"

#include <string_view>
#include <utility>

#include "app/cp1252.h"
#include "app/texts.h"
#include "definitions/definition_file.h"
#include "schema/texts.h"

namespace app {
namespace {

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// "F T S", or with a part missing (a line with fewer columns) each part
// named and quoted.
std::string FieldWords(const std::string& field, const std::string& type, const std::string& size) {
  if (!field.empty() && !type.empty() && !size.empty()) return field + " " + type + " " + size;
  return "field \"" + field + "\" of type \"" + type + "\" size \"" + size + "\"";
}

std::string FieldSentence(const LineResult& result) {
  const LineOutcome& o = result.outcome;
  const std::string& field = result.definition.field_name;
  switch (o.field) {
    case LineOutcome::Field::kUnchanged:
      return "unchanged";
    case LineOutcome::Field::kAdd:
      return "add " + FieldWords(field, o.new_type, o.new_size);
    case LineOutcome::Field::kChange:
      return "change " + field + " " + o.old_type + " " + o.old_size + " -> " + o.new_type + " " +
             o.new_size;
    case LineOutcome::Field::kNone:
      break;
  }
  return "unchanged";
}

// The outcome of a line as one word (see JsonOutcome).
std::string OutcomeWord(const LineOutcome& outcome, bool ended) {
  if (ended) return "end";
  if (outcome.failed) return "fail";
  if (outcome.script_missing) return "missing-script";
  switch (outcome.field) {
    case LineOutcome::Field::kAdd:
      return "add";
    case LineOutcome::Field::kChange:
      return "change";
    case LineOutcome::Field::kUnchanged:
      return "unchanged";
    case LineOutcome::Field::kNone:
      break;
  }
  return outcome.table_missing ? "create" : "table";
}

}  // namespace

std::string LineName(const definitions::FieldDefinition& definition) {
  if (definitions::IsTableOnlyType(definition.type_text) || definition.field_name.empty())
    return definition.table_name;
  return definition.table_name + "." + definition.field_name;
}

std::string OutcomeSentence(const LineResult& result, const std::string* ended_error) {
  const LineOutcome& o = result.outcome;
  std::vector<std::string> parts;
  if (o.table_missing && o.script_missing)
    parts.push_back("missing script ." + result.definition.table_name + ".txt");
  else if (o.table_missing && !o.scripts.empty())
    parts.push_back("create " + result.definition.table_name + " from " + Join(o.scripts, ", "));
  if (ended_error != nullptr) {
    parts.push_back("ends the run: " + *ended_error);
  } else if (o.failed) {
    std::string what = FieldSentence(result);
    parts.push_back("would fail to " + what + (o.silent ? " (not shown by the run)" : "") + ": " +
                    o.error);
  } else if (o.field != LineOutcome::Field::kNone) {
    parts.push_back(FieldSentence(result));
  } else if (parts.empty()) {
    parts.push_back("table there, nothing to do");
  }
  return Join(parts, "; ");
}

void WritePrefixed(std::ostream& out, const std::string& prefix, const std::string& text) {
  // Built whole and written at once.
  std::string shown;
  AppendPrefixed(shown, prefix, text);
  out << shown;
}

void AppendPrefixed(std::string& shown, const std::string& prefix, const std::string& text) {
  shown += prefix;
  std::string_view rest = text;
  for (;;) {
    std::size_t stop = 0;
    while (stop < rest.size() && rest[stop] != '\r' && rest[stop] != '\n') ++stop;
    if (stop == rest.size()) stop = std::string_view::npos;
    AppendCp1252AsUtf8(shown, rest.substr(0, stop));
    if (stop == std::string_view::npos) break;
    if (rest[stop] == '\r') {
      shown += "\\r";
    } else {
      shown += '\n';
      shown += prefix;
    }
    rest.remove_prefix(stop + 1);
  }
  shown += '\n';
}

Json JsonText(const std::string& text) { return Cp1252ToUtf8(text); }

std::string JsonDump(const Json& object) {
  // Every string is UTF-8 already; a stray byte still cannot break the line.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void WriteJson(std::ostream& out, const Json& object) {
  out << JsonDump(object) << '\n' << std::flush;
}

Json JsonLineObject(const std::string& kind, const LineResult& result) {
  const definitions::FieldDefinition& d = result.definition;
  Json object;
  object["kind"] = kind;
  object["line"] = result.line_number;
  object["table"] = JsonText(d.table_name);
  object["field"] = JsonText(d.field_name);
  object["type"] = JsonText(d.type_text);
  object["size"] = JsonText(d.size_text);
  return object;
}

Json JsonOutcomeObject(const LineResult& result, const std::string* ended_error) {
  const LineOutcome& o = result.outcome;
  Json object = JsonLineObject("line", result);
  object["outcome"] = OutcomeWord(o, ended_error != nullptr);
  std::string message;
  if (ended_error != nullptr)
    message = *ended_error;
  else if (o.failed)
    message = o.error;
  else if (o.script_missing)
    message = schema::MissingScriptMessage("." + result.definition.table_name + ".txt");
  object["message"] = JsonText(message);
  if (o.field == LineOutcome::Field::kChange) {
    object["old_type"] = JsonText(o.old_type);
    object["old_size"] = JsonText(o.old_size);
  }
  if (o.field == LineOutcome::Field::kAdd || o.field == LineOutcome::Field::kChange) {
    object["new_type"] = JsonText(o.new_type);
    object["new_size"] = JsonText(o.new_size);
  }
  if (o.table_missing) {
    Json scripts = Json::array();
    for (const std::string& script : o.scripts) scripts.push_back(JsonText(script));
    object["scripts"] = std::move(scripts);
  }
  if (o.silent) object["silent"] = true;
  return object;
}

std::string JsonOutcome(const LineResult& result, const std::string* ended_error) {
  return JsonDump(JsonOutcomeObject(result, ended_error));
}

Json JsonMessage(const std::string& kind, const std::string& message) {
  Json object;
  object["kind"] = kind;
  object["message"] = JsonText(message);
  return object;
}

Json JsonEnd(int status) {
  Json object;
  object["kind"] = "end";
  object["status"] = status;
  return object;
}

void ReportEnd(const std::string& error, const LineResult& line, bool json, std::ostream& out,
               std::ostream& err) {
  const std::string text = ErrorDisplayText(error);
  if (json) {
    if (line.line_number > 0) WriteJson(out, JsonOutcomeObject(line, &text));
    WriteJson(out, JsonMessage("error", text));
    return;
  }
  out << std::flush;
  WritePrefixed(err, "error: ", text);
  err << std::flush;
}

int ReportError(const std::string& message, std::ostream& out, std::ostream& err) {
  out << std::flush;
  WritePrefixed(err, "error: ", ErrorDisplayText(message));
  err << std::flush;
  return 1;
}

}  // namespace app
