// Encryption of password-protected tables. The header stores a 32-bit
// checksum of the password; its low two bytes key a reversible scrambling
// of every 256-byte chunk of the data blocks (not the header) of the .DB and
// of the whole .MB. The scrambling needs only the stored value, so the
// engine checks the password itself before it reads or writes a protected
// table (the protection is the owner's; it is respected, not enforced).
//
// Index files (.PX, .Xnn/.XGn, .Ynn/.YGn) of an encrypted table. Published
// descriptions of the format say that .PX and Y files keep the checksum at
// 0x25 and X files (which carry the level-4 header) at 0x5C, and that
// Paradox software does not always encrypt index files: an encrypted table
// often has index files holding 0 there, and a recipe for encrypting such
// files afterwards (empty the index, copy the table's checksum into it)
// circulates with the format notes. The independent reader pxlib decrypts a
// file exactly when its own header value is non-zero. So tables written by
// Paradox software hold index files in either form, and it reads both. The
// engine does the same when reading: every index file is decrypted or not
// according to its own header value, never the table's. When writing, every
// index file of an encrypted table is encrypted with the table's checksum,
// block by block as .DB data blocks are, because index entries hold key
// values, which are the table's data; an unencrypted table's index files
// hold 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine {

// The checksum Paradox stores for `password`.
std::uint32_t PasswordChecksum(std::string_view password);

// Decrypts / encrypts data block `block_number` (1-based) of a .DB file or
// of an index file in place. `size` is the block size, a multiple of 256. `checksum` is the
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
