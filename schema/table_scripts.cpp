#include "schema/table_scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "definitions/errors.h"
#include "schema/engine_interface.h"
#include "schema/messages.h"

namespace schema {
namespace {

constexpr char kScriptFolder[] = "tabelas";

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNameAnyCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// The name of the entry of `folder` that is `name` whatever its letter case:
// `name` itself when it exists, else the first matching entry in byte order.
// Only folders count when `folders` is set, only regular files otherwise.
// Empty when there is none (or the folder cannot be listed).
std::string FindEntry(const std::string& folder, const std::string& name, bool folders) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto wanted_kind = [&](const fs::path& path) {
    std::error_code ignored;
    return folders ? fs::is_directory(path, ignored) : fs::is_regular_file(path, ignored);
  };
  if (wanted_kind(fs::path(folder + name))) return name;
  std::string found;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (SameNameAnyCase(entry, name) && wanted_kind(it->path()) && (found.empty() || entry < found))
      found = entry;
  }
  return found;
}

// The path of script `name` in `folder`, whatever the case of its name;
// empty when there is no such file.
std::string FindScript(const std::string& folder, const std::string& name) {
  const std::string entry = FindEntry(folder, name, /*folders=*/false);
  return entry.empty() ? std::string() : folder + entry;
}

// Loads the file at `path` into `lines`, one string per line: a line ends
// at CR, LF or CR LF, and a NUL byte ends the text.
void LoadLines(const std::string& path, std::vector<std::string>& lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw definitions::EFileError::CannotOpen(path, errno);
  std::string text;
  struct stat info = {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else {
    char buffer[8192];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (error != 0) throw definitions::EFileError::CannotOpen(path, error);

  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      result.push_back(text.substr(start));
      break;
    }
    result.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  lines = std::move(result);
}

// The list's text: every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

void RunScript(const std::string& path, std::vector<std::string>& lines, TQuery& query) {
  LoadLines(path, lines);
  query.SetSQL(JoinLines(lines));
  query.ExecSQL();
}

}  // namespace

void CreateTableFromScript(const std::string& table) {
  TQuery query;
  std::vector<std::string> lines;
  const std::string& program_folder = ProgramFolder();
  const std::string scripts = FindEntry(program_folder, kScriptFolder, /*folders=*/true);
  const std::string folder = program_folder + (scripts.empty() ? kScriptFolder : scripts) + "/";

  const std::string name = "." + table + ".txt";
  const std::string path = FindScript(folder, name);
  if (path.empty()) {
    ShowMessage("Tabela " + name + " n\xE3o existe. Copiar a tabela !!");
    return;
  }
  RunScript(path, lines, query);
  for (int k = 1; k <= 4; ++k)
    RunIndexScript(folder, "." + table + "-idx" + std::to_string(k) + ".txt", lines, query);
}

void RunIndexScript(const std::string& folder, const std::string& name,
                    std::vector<std::string>& lines, TQuery& query) {
  const std::string path = FindScript(folder, name);
  if (path.empty()) return;
  RunScript(path, lines, query);
  ShowMessage("Indice criado : " + name);
}

}  // namespace schema
