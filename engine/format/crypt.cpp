#include "engine/format/crypt.h"

namespace engine {

std::uint32_t PasswordChecksum(std::string_view) { return 0; }
void DecryptDbBlock(std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t) {}
void EncryptDbBlock(std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t) {}
void DecryptMbData(std::uint8_t*, std::size_t, std::uint32_t) {}
void EncryptMbData(std::uint8_t*, std::size_t, std::uint32_t) {}

}  // namespace engine
