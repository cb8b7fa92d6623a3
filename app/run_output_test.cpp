#include "app/run_output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "testing/test_support.h"

namespace app {
namespace {

LineResult Line(int number, const std::string& table, const std::string& field,
                const std::string& type, const std::string& size) {
  LineResult line;
  line.line_number = number;
  line.definition = {table, field, type, size};
  return line;
}

// The field part of an outcome (strings passed whole: GCC 12 at -O3 warns
// falsely about assigning short literals to members).
void SetField(LineOutcome& o, LineOutcome::Field field, std::string old_type, std::string old_size,
              std::string new_type, std::string new_size) {
  o.field = field;
  o.old_type = std::move(old_type);
  o.old_size = std::move(old_size);
  o.new_type = std::move(new_type);
  o.new_size = std::move(new_size);
}

// Each outcome as its whole object: a member taken from the wrong place
// (the new size as the old one, say) changes the line.
TEST(JsonOutput, EveryOutcomeAsItsWholeObject) {
  LineResult change = Line(3, "CLIENTES", "NOME", "A", "40");
  SetField(change.outcome, LineOutcome::Field::kChange, "A", "30", "A", "40");
  LineResult add = Line(4, "CLIENTES", "EMAIL", "A", "60");
  SetField(add.outcome, LineOutcome::Field::kAdd, "", "", "A", "60");
  LineResult create = Line(5, "NOVA", "", "0", "");
  create.outcome.table_missing = true;
  create.outcome.scripts = {".NOVA.txt", ".NOVA-idx1.txt"};
  LineResult failed = Line(6, "T", "F", "A", "3");
  SetField(failed.outcome, LineOutcome::Field::kChange, "A", "10", "A", "3");
  failed.outcome.failed = true;
  failed.outcome.silent = true;
  failed.outcome.error = std::string("unique");
  const std::string ended_error = "Disco cheio.";
  const struct {
    const LineResult& line;
    const std::string* ended;
    std::string json;
  } cases[] = {
      {change, nullptr,
       R"({"kind":"line","line":3,"table":"CLIENTES","field":"NOME","type":"A","size":"40",)"
       R"("outcome":"change","message":"","old_type":"A","old_size":"30","new_type":"A",)"
       R"("new_size":"40"})"},
      {add, nullptr,
       R"({"kind":"line","line":4,"table":"CLIENTES","field":"EMAIL","type":"A","size":"60",)"
       R"("outcome":"add","message":"","new_type":"A","new_size":"60"})"},
      {create, nullptr,
       R"({"kind":"line","line":5,"table":"NOVA","field":"","type":"0","size":"",)"
       R"("outcome":"create","message":"","scripts":[".NOVA.txt",".NOVA-idx1.txt"]})"},
      {failed, nullptr,
       R"({"kind":"line","line":6,"table":"T","field":"F","type":"A","size":"3",)"
       R"("outcome":"fail","message":"unique","old_type":"A","old_size":"10","new_type":"A",)"
       R"("new_size":"3","silent":true})"},
      {add, &ended_error,
       R"({"kind":"line","line":4,"table":"CLIENTES","field":"EMAIL","type":"A","size":"60",)"
       R"("outcome":"end","message":"Disco cheio.","new_type":"A","new_size":"60"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonOutcome(c.line, c.ended), c.json);
  }
}

// Windows-1252 text arrives as UTF-8; quotes, backslashes and every control
// byte are escaped, so each object stays one line.
TEST(JsonOutput, TextIsUtf8AndEveryControlByteEscaped) {
  EXPECT_EQ(JsonDump(JsonText("Descri\xE7\xE3o \"x\" \\ \x80")),
            "\"Descri\xC3\xA7\xC3\xA3o \\\"x\\\" \\\\ \xE2\x82\xAC\"");
  for (int byte = 1; byte < 0x20; ++byte) {
    const std::string text = JsonDump(JsonMessage("message", std::string(1, char(byte))));
    SCOPED_TRACE(byte);
    for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    EXPECT_EQ(text.find('\\'), text.find("\"message\":\"") + 11);
  }
  EXPECT_EQ(JsonDump(JsonMessage("error", std::string("a\0b", 3))),
            R"({"kind":"error","message":"a\u0000b"})");
}

// A JSON output ends with its "end" object, after an error as well.
TEST(JsonOutput, AnErrorIsFollowedByTheEndObject) {
  testing_support::TempDir nowhere;
  const std::string out_folder = nowhere.folder();  // outlives the arguments that point into it
  for (const char* command : {"run", "plan", "verify", "export"}) {
    SCOPED_TRACE(command);
    std::vector<const char*> args = {"atualiza", command, "--json", "--database", "missing"};
    if (std::string(command) == "export") {
      args.push_back("--out");
      args.push_back(out_folder.c_str());
    }
    std::ostringstream out, err;
    const int status =
        RunCommandLine(static_cast<int>(args.size()), args.data(), out, err, nowhere.folder());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.str(), "");
    const std::string text = out.str();
    ASSERT_FALSE(text.empty());
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last, "{\"kind\":\"end\",\"status\":1}\n") << text;
    EXPECT_NE(text.find("{\"kind\":\"error\""), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace app
