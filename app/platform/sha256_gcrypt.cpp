#include <gcrypt.h>

#include <stdexcept>

#include "app/sha256.h"

namespace app {

struct Sha256::State {
  gcry_md_hd_t handle = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The library wants its version check before first use; hashing needs
  // no secure memory.
  static const bool ready = [] {
    if (gcry_check_version(nullptr) == nullptr) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  if (!ready || gcry_md_open(&state_->handle, GCRY_MD_SHA256, 0) != 0)
    throw std::runtime_error("SHA-256 is not available (libgcrypt)");
}

Sha256::~Sha256() { gcry_md_close(state_->handle); }

void Sha256::Add(const void* data, std::size_t n) { gcry_md_write(state_->handle, data, n); }

std::string Sha256::HexDigest() {
  const unsigned char* digest = gcry_md_read(state_->handle, GCRY_MD_SHA256);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace app
