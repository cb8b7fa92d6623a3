// Exception types for failures that are not the database engine's: a text
// that is not an integer, and a file that cannot be opened or created. Both
// the update run and the table scripts raise them; what() is exactly the
// text the operator sees. Header only, so any layer may include it.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace definitions {

// A text that should be an integer and is not.
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

// A file that cannot be opened, read, created or written.
class EFileError : public std::runtime_error {
 public:
  explicit EFileError(const std::string& message) : std::runtime_error(message) {}

  // "Cannot open file "PATH". " + the system's text for `error_number`.
  static EFileError CannotOpen(const std::string& path, int error_number) {
    return EFileError("Cannot open file \"" + path + "\". " + std::strerror(error_number));
  }
  static EFileError CannotOpen(const std::string& path, const std::string& reason) {
    return EFileError("Cannot open file \"" + path + "\". " + reason);
  }
  // "Cannot create file "PATH". " + the system's text for `error_number`.
  static EFileError CannotCreate(const std::string& path, int error_number) {
    return CannotCreate(path, std::string(std::strerror(error_number)));
  }
  static EFileError CannotCreate(const std::string& path, const std::string& reason) {
    return EFileError("Cannot create file \"" + path + "\". " + reason);
  }
  // "Cannot write file "PATH". " + the system's text: a created file that
  // could not be written to the end.
  static EFileError CannotWrite(const std::string& path, int error_number) {
    return CannotWrite(path, std::string(std::strerror(error_number)));
  }
  static EFileError CannotWrite(const std::string& path, const std::string& reason) {
    return EFileError("Cannot write file \"" + path + "\". " + reason);
  }
};

}  // namespace definitions
