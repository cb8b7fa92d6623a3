// Passwords of encrypted tables for the terminal program, read from a file
// so that none ever stands on a command line, where every user of the
// machine can read it (ps, /proc). Any subcommand that opens tables can use
// them: the update run through schema::SetPasswordHandler, a listing by
// trying them in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/result.h"
#include "schema/messages.h"

namespace app {

// The passwords in file `path`, in file order: one a line (a line ends at
// CR, LF or CR LF), empty lines skipped, nothing else trimmed. The file is
// 8-bit text like the definition file; a line that is UTF-8 holding
// characters of Windows-1252 is also offered in Windows-1252, right after
// itself; a UTF-8 byte-order mark at the start of the file is dropped.
// Throws definitions::EFileError "Cannot open file "PATH". <reason>" when
// the file cannot be read, or is larger than kMaxPasswordFileBytes or has
// more than kMaxPasswordFileLines lines (refused before it is read whole).
// The passwords are never printed; the bytes read are overwritten once the
// passwords are taken out of them, and the caller keeps core dumps off and
// wipes the passwords (app/secrets.h).
inline constexpr std::uint64_t kMaxPasswordFileBytes = 1 << 20;
inline constexpr std::size_t kMaxPasswordFileLines = 4096;
std::vector<std::string> ReadPasswordFile(const std::string& path);

// A password handler that, for every table that asks, offers `passwords` in
// order and then gives up.
schema::PasswordHandler PasswordsInOrder(std::vector<std::string> passwords);

// Installs a password handler for its lifetime and removes it again however
// the scope ends.
class PasswordScope {
 public:
  explicit PasswordScope(schema::PasswordHandler handler);
  ~PasswordScope();
  PasswordScope(const PasswordScope&) = delete;
  PasswordScope& operator=(const PasswordScope&) = delete;
};

// Calls `attempt` with each of `passwords` in turn (with the empty password
// when there are none) until one gives a result that is not a password
// error (kPasswordRequired, kInvalidPassword), and returns the last result.
// `fitting`, when given, receives the password of that last attempt.
engine::Result TryPasswords(const std::vector<std::string>& passwords,
                            const std::function<engine::Result(const std::string&)>& attempt,
                            std::string* fitting = nullptr);

}  // namespace app
