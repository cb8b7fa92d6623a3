#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <stdexcept>

#include "app/sha256.h"

namespace app {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
    throw std::runtime_error("SHA-256 is not available (CNG)");
  if (BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    BCryptCloseAlgorithmProvider(state_->algorithm, 0);
    throw std::runtime_error("SHA-256 is not available (CNG)");
  }
}

Sha256::~Sha256() {
  BCryptDestroyHash(state_->hash);
  BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::Add(const void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  while (n > 0) {
    const ULONG piece = static_cast<ULONG>(n > (1u << 30) ? (1u << 30) : n);
    BCryptHashData(state_->hash, p, piece, 0);
    p += piece;
    n -= piece;
  }
}

std::string Sha256::HexDigest() {
  unsigned char digest[32] = {};
  BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

}  // namespace app
