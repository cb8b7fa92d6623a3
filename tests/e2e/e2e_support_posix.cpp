#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/e2e/e2e_support.h"

namespace e2e {

Outcome Atualiza(const std::string& args, const std::filesystem::path& cwd) {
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

LockHolder::LockHolder(const std::filesystem::path& file, const std::string& offset,
                       const std::string& length) {
  const std::string command =
      "'" AM_LOCK_HOLDER_EXE "' '" + file.string() + "' " + offset + " " + length;
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  child_ = pid;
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

LockHolder::~LockHolder() {
  if (input_ >= 0) close(static_cast<int>(input_));
  if (child_ > 0) {
    int status = 0;
    waitpid(static_cast<pid_t>(child_), &status, 0);
  }
}

}  // namespace e2e
