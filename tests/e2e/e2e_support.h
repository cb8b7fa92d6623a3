// What the end-to-end tests share: running the terminal program in a
// working folder and reading back what it printed.
#pragma once

#include <cstdint>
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

// Runs `atualiza ARGS` in `cwd` with no standard input. ARGS are split as
// a POSIX shell splits them (single quotes included); on Windows a
// single-quoted argument is passed in double quotes.
Outcome Atualiza(const std::string& args, const std::filesystem::path& cwd);

// Folder links, as the system makes them. Wine makes no Windows links
// (CreateSymbolicLinkW is not implemented in Wine 8) and removes none:
// there these make and remove a Linux link with ln(1) and rm(1), and Wine
// shows such a link to Windows programs as a reparse point, as Windows shows
// a link. std::filesystem in the Windows build sees no links at all: the
// tests ask IsLink.
//
// Makes `link` a link to the folder `target` (a relative target is taken
// from the link's folder). False, with the reason in *why, where the system
// makes none.
bool MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link,
                    std::string* why);
// Whether `path` itself is a link; *target is what it leads to where the
// system says (empty under Wine).
bool IsLink(const std::filesystem::path& path, std::string* target);
// Removes the link `link` itself, never what it leads to.
void RemoveLink(const std::filesystem::path& link);

// A Paradox program's lock, held by testing/paradox_lock_holder in a child
// process for as long as this object lives.
class LockHolder {
 public:
  // Locks `length` bytes from `offset` of `file` (0: the whole file);
  // held() tells whether the child got the lock.
  LockHolder(const std::filesystem::path& file, const std::string& offset,
             const std::string& length);
  // Ends the child's input: it lets go and ends.
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  std::intptr_t child_ = -1;  // the process: its id (a handle on Windows)
  std::intptr_t input_ = -1;  // the write end of its standard input
  bool held_ = false;
};

}  // namespace e2e
