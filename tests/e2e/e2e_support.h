// What the end-to-end tests share: running the terminal program in a
// working folder and reading back what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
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

// A Paradox program's lock, held by testing/paradox_lock_holder in a child
// process for as long as this object lives.
class LockHolder {
 public:
  // Locks `length` bytes from `offset` of `file` (0: the whole file);
  // held() tells whether the child got the lock.
  LockHolder(const std::filesystem::path& file, const std::string& offset,
             const std::string& length) {
    const std::string command =
        "'" AM_LOCK_HOLDER_EXE "' '" + file.string() + "' " + offset + " " + length;
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    char line[256] = {};
    std::size_t got = 0;
    while (got + 1 < sizeof line && read(from_child[0], line + got, 1) == 1 && line[got] != '\n')
      ++got;
    close(from_child[0]);
    held_ = std::string(line, got) == "held";
  }
  ~LockHolder() {
    if (input_ >= 0) close(input_);  // the child lets go and ends
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool held_ = false;
};

}  // namespace e2e
