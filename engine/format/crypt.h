// Encryption of password-protected tables. The header stores a 32-bit
// checksum of the password; its low two bytes key a reversible scrambling
// of every 256-byte chunk of the data blocks (not the header) of the .DB and
// of the whole .MB. The scrambling needs only the stored value, so the
// engine checks the password itself before it reads or writes a protected
// table (the protection is the owner's; it is respected, not enforced).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine {

// The checksum Paradox stores for `password`.
std::uint32_t PasswordChecksum(std::string_view password);

// Decrypts / encrypts data block `block_number` (1-based) of a .DB/.X file
// in place. `size` is the block size, a multiple of 256. `checksum` is the
// stored value.
void DecryptDbBlock(std::uint8_t* block, std::size_t size, std::uint32_t checksum,
                    std::uint32_t block_number);
void EncryptDbBlock(std::uint8_t* block, std::size_t size, std::uint32_t checksum,
                    std::uint32_t block_number);

// Decrypts / encrypts `size` bytes (a multiple of 256) of a .MB file in place;
// every 256-byte chunk of the file is scrambled the same way, so any chunk
// aligned range can be handled on its own.
void DecryptMbData(std::uint8_t* data, std::size_t size, std::uint32_t checksum);
void EncryptMbData(std::uint8_t* data, std::size_t size, std::uint32_t checksum);

}  // namespace engine
