// What the end-to-end tests share: running the terminal program in a
// working folder and reading back what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/test_support.h"

namespace e2e {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The bytes of `file`, empty when there is none.
inline std::string ReadText(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return {};
  const auto bytes = testing_support::ReadBytes(file);
  return std::string(bytes.begin(), bytes.end());
}

// Runs `atualiza ARGS` in `cwd` with no standard input.
inline Outcome Atualiza(const std::string& args, const std::filesystem::path& cwd) {
  const std::filesystem::path out = cwd / "out.txt";
  const std::filesystem::path err = cwd / "err.txt";
  const std::string command = "cd '" + cwd.string() + "' && '" AM_ATUALIZA_EXE "' " + args + " >'" +
                              out.string() + "' 2>'" + err.string() + "' </dev/null";
  const int raw = std::system(command.c_str());
  Outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(out), ReadText(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return o;
}

}  // namespace e2e
