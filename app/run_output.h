// How the terminal program writes a run and a plan: outcome words and
// sentences for each definition line, text lines that keep their prefix, and
// one JSON object a line. Input texts are Windows-1252; everything returned
// is UTF-8. Pure functions, any thread.
//
// JSON objects have the members kind ("status", "message", "line", "error",
// "end", "warning", and the other commands' kinds, app/commands.h), and
// where they apply line (1-based line of the definition file), table,
// field, type, size (as written), outcome, message; "line" objects add
// old_type/old_size, new_type/new_size and scripts. Every JSON output ends
// with one "end" object, after an error too.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "app/update_run.h"

namespace app {

// The outcome in words, for a plan: "unchanged", "add EMAIL A 60",
// "change NOME A 30 -> A 40", "create CLIENTES from .CLIENTES.txt,
// .CLIENTES-idx1.txt; add ...", "missing script .X.txt", "would fail: WHY",
// "ends the run: WHY" (`ended_error` set: the error that ended the run).
std::string OutcomeSentence(const LineResult& result, const std::string* ended_error);

// "T.F" (or "T" for a table-only line) as shown in a plan.
std::string LineName(const definitions::FieldDefinition& definition);

// Writes `text` as lines, each starting with `prefix`: a line feed in the
// text starts a new prefixed line, a CR becomes the two characters "\r".
void WritePrefixed(std::ostream& out, const std::string& prefix, const std::string& text);
// The same lines appended to `shown`.
void AppendPrefixed(std::string& shown, const std::string& prefix, const std::string& text);

// One JSON object of the output; members keep the order they were set in.
using Json = nlohmann::ordered_json;

// Windows-1252 `text` as a JSON string (UTF-8).
Json JsonText(const std::string& text);

// `object` as one line of compact JSON: non-ASCII characters as UTF-8,
// quotes, backslashes and every control byte escaped.
std::string JsonDump(const Json& object);

// Writes JsonDump(object) and a line feed on `out`, and flushes it.
void WriteJson(std::ostream& out, const Json& object);

// The object of a definition line: kind, line, table, field, type, size.
Json JsonLineObject(const std::string& kind, const LineResult& result);

// The "line" object of a finished (or ended) line: JsonLineObject's members,
// then outcome, message, old_type/old_size (a change), new_type/new_size
// (an add or a change), scripts (a missing table), silent (a failure the
// run does not show). The outcome is one word: "unchanged", "add",
// "change", "create" (a table-only line whose table was created), "table"
// (a table-only line, the table there), "missing-script", "fail", and "end"
// for the line an error ended the run in (`ended_error` set).
Json JsonOutcomeObject(const LineResult& result, const std::string* ended_error);
std::string JsonOutcome(const LineResult& result, const std::string* ended_error);

// An object with only a kind and a (Windows-1252) message.
Json JsonMessage(const std::string& kind, const std::string& message);

// The closing object {"kind":"end","status":STATUS}.
Json JsonEnd(int status);

// The error that ended a run or plan: "error: " lines on `err` after
// flushing `out` (text), or on `out` the "line" object of `line` (when it
// has a line number) and an "error" object (`json`).
void ReportEnd(const std::string& error, const LineResult& line, bool json, std::ostream& out,
               std::ostream& err);

// Writes "error: " + the display text of `message` on `err`, after flushing
// `out`; returns 1, the exit status of a command an error stopped.
int ReportError(const std::string& message, std::ostream& out, std::ostream& err);

}  // namespace app
