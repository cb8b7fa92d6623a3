#include "app/run_output.h"

#include <cstdio>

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

std::string FieldSentence(const LineResult& result) {
  const LineOutcome& o = result.outcome;
  const std::string& field = result.definition.field_name;
  switch (o.field) {
    case LineOutcome::Field::kUnchanged:
      return "unchanged";
    case LineOutcome::Field::kAdd:
      return "add " + field + " " + o.new_type + " " + o.new_size;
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
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out << prefix << Cp1252ToUtf8(line) << '\n';
      line.clear();
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  out << prefix << Cp1252ToUtf8(line) << '\n';
}

std::string JsonString(const std::string& text) {
  const std::string utf8 = Cp1252ToUtf8(text);
  std::string quoted = "\"";
  for (char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
          quoted += escape;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

std::string JsonLineObject(const std::string& kind, const LineResult& result,
                           const std::string& extra) {
  const definitions::FieldDefinition& d = result.definition;
  return "{\"kind\":" + JsonString(kind) + ",\"line\":" + std::to_string(result.line_number) +
         ",\"table\":" + JsonString(d.table_name) + ",\"field\":" + JsonString(d.field_name) +
         ",\"type\":" + JsonString(d.type_text) + ",\"size\":" + JsonString(d.size_text) + extra +
         "}";
}

std::string JsonOutcome(const LineResult& result, const std::string* ended_error) {
  const LineOutcome& o = result.outcome;
  std::string extra = ",\"outcome\":" + JsonString(OutcomeWord(o, ended_error != nullptr));
  std::string message;
  if (ended_error != nullptr)
    message = *ended_error;
  else if (o.failed)
    message = o.error;
  else if (o.script_missing)
    message = schema::MissingScriptMessage("." + result.definition.table_name + ".txt");
  extra += ",\"message\":" + JsonString(message);
  if (o.field == LineOutcome::Field::kChange)
    extra += ",\"old_type\":" + JsonString(o.old_type) + ",\"old_size\":" + JsonString(o.old_size);
  if (o.field == LineOutcome::Field::kAdd || o.field == LineOutcome::Field::kChange)
    extra += ",\"new_type\":" + JsonString(o.new_type) + ",\"new_size\":" + JsonString(o.new_size);
  if (o.table_missing) {
    std::string scripts;
    for (const std::string& s : o.scripts) {
      if (!scripts.empty()) scripts += ',';
      scripts += JsonString(s);
    }
    extra += ",\"scripts\":[" + scripts + "]";
  }
  if (o.silent) extra += ",\"silent\":true";
  return JsonLineObject("line", result, extra);
}

std::string JsonMessage(const std::string& kind, const std::string& message) {
  return "{\"kind\":" + JsonString(kind) + ",\"message\":" + JsonString(message) + "}";
}

void ReportEnd(const std::string& error, const LineResult& line, bool json, std::ostream& out,
               std::ostream& err) {
  const std::string text = ErrorDisplayText(error);
  if (json) {
    if (line.line_number > 0) out << JsonOutcome(line, &text) << '\n';
    out << JsonMessage("error", text) << '\n' << std::flush;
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
