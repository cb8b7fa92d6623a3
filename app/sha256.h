// SHA-256 of a stream of bytes, from the platform's own crypto library
// (libgcrypt on Linux, CNG on Windows). Construction fails only when that
// library does, with a std::runtime_error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace app {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const void* data, std::size_t n);
  // The digest of everything added, in lower-case hexadecimal. Call once.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace app
