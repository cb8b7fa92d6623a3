#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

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

bool MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link,
                    std::string* why) {
  std::error_code error;
  std::filesystem::create_directory_symlink(target, link, error);
  if (error) *why = error.message();
  return !error;
}

bool IsLink(const std::filesystem::path& path, std::string* target) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return false;
  *target = std::filesystem::read_symlink(path, error).string();
  return true;
}

void RemoveLink(const std::filesystem::path& link) {
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, error)))
    std::filesystem::remove(link, error);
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
