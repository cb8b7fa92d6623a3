#include "app/password_file.h"

#include <algorithm>
#include <utility>

#include "app/cp1252.h"
#include "app/secrets.h"
#include "schema/text_file.h"

namespace app {
namespace {

// `line` in Windows-1252 when it is UTF-8 with characters beyond ASCII that
// the code page holds; empty otherwise.
std::string Cp1252FormOfUtf8(const std::string& line) {
  if (std::all_of(line.begin(), line.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return {};
  std::string converted;
  if (!Utf8ToCp1252(line, &converted)) return {};
  return converted;
}

}  // namespace

std::vector<std::string> ReadPasswordFile(const std::string& path) {
  std::vector<std::string> passwords;
  // A password file is a few lines; a larger one is a wrong file, and would
  // only take memory.
  schema::TextFileLimits limits;
  limits.max_bytes = kMaxPasswordFileBytes;
  limits.max_lines = kMaxPasswordFileLines;
  limits.secret = true;
  std::vector<std::string> lines = schema::LoadTextLines(path, limits);
  const WipeOnExit wipe_lines(lines);
  // A file saved by an editor as UTF-8 may start with a byte-order mark,
  // which is no part of the first password.
  if (!lines.empty() && lines.front().rfind("\xEF\xBB\xBF", 0) == 0) lines.front().erase(0, 3);
  for (std::string& line : lines) {
    if (line.empty()) continue;
    std::string converted = Cp1252FormOfUtf8(line);
    passwords.push_back(std::move(line));
    if (!converted.empty()) passwords.push_back(std::move(converted));
  }
  return passwords;
}

schema::PasswordHandler PasswordsInOrder(std::vector<std::string> passwords) {
  return [passwords = std::move(passwords)](const std::string&,
                                            int attempt) -> std::optional<std::string> {
    if (attempt < 0 || static_cast<std::size_t>(attempt) >= passwords.size()) return std::nullopt;
    return passwords[static_cast<std::size_t>(attempt)];
  };
}

PasswordScope::PasswordScope(schema::PasswordHandler handler) {
  schema::SetPasswordHandler(std::move(handler));
}

PasswordScope::~PasswordScope() { schema::SetPasswordHandler({}); }

engine::Result TryPasswords(const std::vector<std::string>& passwords,
                            const std::function<engine::Result(const std::string&)>& attempt,
                            std::string* fitting) {
  const std::vector<std::string> none{std::string()};
  engine::Result result = engine::Result::Ok();
  for (const std::string& password : passwords.empty() ? none : passwords) {
    result = attempt(password);
    if (fitting) *fitting = password;
    if (result.code() != engine::Code::kPasswordRequired &&
        result.code() != engine::Code::kInvalidPassword)
      break;
  }
  return result;
}

}  // namespace app
